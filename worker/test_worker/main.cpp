// The test worker: the worker's real entry, packet loop, codec and dispatcher over a deterministic
// session, with its output passed through a filter that misbehaves on request.
//
// It takes no arguments and no environment (the client gives it none); what it does comes from the
// file "test-worker-mode" beside the program. No file, or only "normal", is a well-behaved worker.
// Otherwise every line is one rule "<behaviour> <op> [<count>]", where <op> names the ok reply
// ("ping", "create", "configure", "pcm", "end_stream", "initialize_history", "tail", "close") whose
// answer the rule acts on:
//   silent <op>           that answer and everything after it are never written
//   stale-reply <op>      each such reply carries its sequence plus 1
//   wrong-kind <op>       each such reply goes out as kind 1, a kind the worker never sends
//   error-reply <op>      the reply becomes the error reply "inference_failed"; then exit 2
//   dies <op>             half a frame header is written, then the process ends (exit 3)
//   extra-packets <op> N  N more pose-frame packets for the request go out before each such reply
// Lines that are empty or start with "#" are skipped; anything else stops the worker (exit 3).
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "common/little_endian.h"
#include "common/named_thread.h"
#include "dispatch/worker_process.h"
#include "protocol/ani2_frame.h"
#include "protocol/control_reply.h"
#include "runtime/executable_location.h"
#include "test_session.h"

namespace {

using namespace morvek;

constexpr const char* kModeFileName = "test-worker-mode";

enum class Behaviour { silent, stale_reply, wrong_kind, error_reply, dies, extra_packets };

struct Rule {
  Behaviour behaviour;
  std::string op;
  unsigned count = 0;
};

std::optional<Behaviour> behaviour_named(const std::string& name) {
  if (name == "silent")
    return Behaviour::silent;
  if (name == "stale-reply")
    return Behaviour::stale_reply;
  if (name == "wrong-kind")
    return Behaviour::wrong_kind;
  if (name == "error-reply")
    return Behaviour::error_reply;
  if (name == "dies")
    return Behaviour::dies;
  if (name == "extra-packets")
    return Behaviour::extra_packets;
  return std::nullopt;
}

// The rules of the mode file beside the program; empty for a normal worker, nothing when the file
// cannot be understood.
std::optional<std::vector<Rule>> read_rules() {
  const auto program = read_executable_path();
  if (!program) {
    return std::nullopt;
  }
  std::ifstream file(join_path(parent_folder(*program), kModeFileName));
  std::vector<Rule> rules;
  std::string line;
  while (std::getline(file, line)) {
    std::istringstream words(line);
    std::string name;
    if (!(words >> name) || name.front() == '#' || name == "normal") {
      continue;
    }
    const auto behaviour = behaviour_named(name);
    Rule rule{Behaviour::silent, {}, 0};
    if (!behaviour || !(words >> rule.op)) {
      return std::nullopt;
    }
    rule.behaviour = *behaviour;
    if (rule.behaviour == Behaviour::extra_packets && !(words >> rule.count)) {
      return std::nullopt;
    }
    rules.push_back(rule);
  }
  return rules;
}

struct Frame {
  WorkerFrameHeader header;
  std::vector<std::uint8_t> payload;
};

// Ends the whole process at once, from any thread, running nothing on the way out (a sanitizer's
// exit hooks included): a worker that dies does not tidy up.
[[noreturn]] void end_process(int code) {
  ::syscall(SYS_exit_group, code);
  __builtin_unreachable();
}

bool read_exact(int fd, std::span<std::uint8_t> into) {
  while (!into.empty()) {
    const ssize_t n = ::read(fd, into.data(), into.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    into = into.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<Frame> read_frame(int fd) {
  std::array<std::uint8_t, kFrameHeaderSize> header;
  if (!read_exact(fd, header)) {
    return std::nullopt;
  }
  Frame frame{read_frame_header_fields(header), {}};
  frame.payload.resize(frame.header.payload_length);
  if (!read_exact(fd, frame.payload)) {
    return std::nullopt;
  }
  return frame;
}

std::vector<std::uint8_t> frame_bytes(const Frame& frame) {
  std::vector<std::uint8_t> bytes(kFrameHeaderSize + frame.payload.size());
  write_frame_header_fields(
      std::span<std::uint8_t, kFrameHeaderSize>(bytes.data(), kFrameHeaderSize), frame.header);
  std::copy(frame.payload.begin(), frame.payload.end(),
            bytes.begin() + static_cast<std::ptrdiff_t>(kFrameHeaderSize));
  return bytes;
}

void write_or_die(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      end_process(kExitFailure);
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
}

// The operation an ok reply names; empty for any other frame.
std::string reply_op(const Frame& frame) {
  if (frame.header.kind != to_wire(PacketKind::kOkReply)) {
    return {};
  }
  const std::string text(frame.payload.begin(), frame.payload.end());
  const std::string key = "\"op\":\"";
  const auto start = text.find(key);
  if (start == std::string::npos) {
    return {};
  }
  const auto from = start + key.size();
  const auto end = text.find('"', from);
  return end == std::string::npos ? std::string() : text.substr(from, end - from);
}

// A pose-frame packet for the same request as `reply`, as the dispatcher would have built it.
Frame extra_pose_packet(const Frame& reply, std::uint64_t n) {
  Frame frame;
  frame.header = reply.header;
  frame.header.kind = to_wire(PacketKind::kPoseFrames);
  frame.header.sample_offset = 0;
  frame.header.sample_rate = kPoseSampleRate;
  frame.header.channels = 0;
  frame.header.reserved = 0;
  frame.header.frame_count = kPoseFrameCount;
  frame.header.values_per_frame = kPoseValuesPerFrame;
  const FramesOut values = test_worker::window_frames(n);
  for (float v : values.face) {
    common::append_le<float>(frame.payload, v);
  }
  for (float v : values.body) {
    common::append_le<float>(frame.payload, v);
  }
  frame.header.payload_length = static_cast<std::uint32_t>(frame.payload.size());
  return frame;
}

// Passes the loop's output on, one request's answer (its frames up to the reply) at a time, and
// applies the rules to each answer.
void filter_output(int from_loop, int to_client, const std::vector<Rule>& rules) {
  std::vector<Frame> answer;
  bool silent = false;
  std::uint64_t extra_packets = 0;
  while (auto frame = read_frame(from_loop)) {
    const std::uint16_t kind = frame->header.kind;
    answer.push_back(std::move(*frame));
    if (kind != to_wire(PacketKind::kOkReply) && kind != to_wire(PacketKind::kErrorReply)) {
      continue;
    }
    const std::string op = reply_op(answer.back());
    bool exit_after = false;
    for (const Rule& rule : rules) {
      if (rule.op != op) {
        continue;
      }
      Frame& reply = answer.back();
      switch (rule.behaviour) {
        case Behaviour::silent:
          silent = true;
          break;
        case Behaviour::stale_reply:
          ++reply.header.sequence;
          break;
        case Behaviour::wrong_kind:
          reply.header.kind = to_wire(PacketKind::kControlRequest);
          break;
        case Behaviour::error_reply: {
          const std::string text = error_reply_text(Error::kInferenceFailed);
          reply.header.kind = to_wire(PacketKind::kErrorReply);
          reply.payload.assign(text.begin(), text.end());
          reply.header.payload_length = static_cast<std::uint32_t>(text.size());
          exit_after = true;
          break;
        }
        case Behaviour::dies: {
          const std::vector<std::uint8_t> bytes = frame_bytes(answer.front());
          write_or_die(to_client, std::span(bytes).first(kFrameHeaderSize / 2));
          end_process(kExitFailure);
        }
        case Behaviour::extra_packets:
          for (unsigned i = 0; i < rule.count; ++i) {
            answer.insert(answer.end() - 1,
                          extra_pose_packet(answer.back(), 1000 + extra_packets++));
          }
          break;
      }
    }
    if (!silent) {
      for (const Frame& out : answer) {
        write_or_die(to_client, frame_bytes(out));
      }
    }
    answer.clear();
    if (exit_after) {
      end_process(kExitRejected);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const auto rules = read_rules();
  if (!rules) {
    return kExitFailure;
  }
  if (rules->empty()) {
    return worker_main(argc, argv, test_worker::test_session_factory());
  }

  // The loop writes its replies into a pipe in place of standard output; the filter thread reads
  // them there and writes what the rules leave to the real standard output.
  signal(SIGPIPE, SIG_IGN);
  std::array<int, 2> loop_pipe{};
  if (::pipe2(loop_pipe.data(), O_CLOEXEC) != 0) {
    return kExitFailure;
  }
  const int client_out = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (client_out < 0 || ::dup2(loop_pipe[1], STDOUT_FILENO) < 0) {
    return kExitFailure;
  }
  ::close(loop_pipe[1]);
  common::NamedThread filter("output-filter", [&rules, from_loop = loop_pipe[0], client_out] {
    filter_output(from_loop, client_out, *rules);
  });
  const int code = worker_main(argc, argv, test_worker::test_session_factory());
  ::close(STDOUT_FILENO);  // the filter sees the loop's output end and returns
  filter.join();
  return code;
}
