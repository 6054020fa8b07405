// The worker's process entry and its read, dispatch and write loop.
#include "dispatch/worker_process.h"

#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "common/stderr_line.h"
#include "dispatch/worker_dispatcher.h"
#include "protocol/packet_codec.h"
#include "protocol/packet_decoder.h"

namespace morvek {
namespace {

constexpr std::size_t kReadChunkSize = 4096;

// Unbuffered writes until every byte is out; a refused or empty write is an output failure.
void write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      throw OutputFailure{};
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
}

// Dispatches one request and writes its replies, each a whole frame before the next is encoded.
void on_packet(Packet&& request, WorkerDispatcher& dispatcher, ReplyList& replies, int out_fd) {
  const Packet packet = std::move(request);
  if (!dispatcher.dispatch_packet(packet, replies)) {
    throw RejectedRequest{};
  }
  for (Reply& reply : replies) {
    auto frame = encode_frame(reply.packet);
    if (!frame) {
      throw OutputFailure{};
    }
    write_all(out_fd, *frame);
    if (reply.terminal) {
      throw RejectedRequest{};
    }
  }
  replies.clear();
}

}  // namespace

int run_packet_loop(int in_fd, int out_fd, SessionFactory factory) {
  try {
    ReplyList replies;
    PacketDecoder decoder;
    WorkerDispatcher dispatcher;
    dispatcher.bind_session_factory(std::move(factory));
    const PacketDecoder::PacketHandler handler = [&](Packet&& packet) {
      on_packet(std::move(packet), dispatcher, replies, out_fd);
    };
    std::array<std::uint8_t, kReadChunkSize> buffer;
    for (;;) {
      const ssize_t n = ::read(in_fd, buffer.data(), buffer.size());
      if (n < 0) {
        if (errno == EINTR) {
          continue;
        }
        return kExitFailure;
      }
      if (n == 0) {
        return decoder.finish_stream() ? kExitRejected : kExitEndOfInput;
      }
      if (decoder.feed(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)),
                       handler)) {
        return kExitRejected;  // a framing fault: nothing is written for it
      }
    }
  } catch (const RejectedRequest&) {
    return kExitRejected;
  } catch (...) {
    common::write_stderr_line(error_name(Error::kWorkerUnavailable));
    return kExitFailure;
  }
}

int worker_main(int argc, char** /*argv*/, SessionFactory factory) {
  if (argc != 1) {
    return kExitFailure;
  }
  if (::isatty(STDIN_FILENO) == 1 || ::isatty(STDOUT_FILENO) == 1) {
    return kExitFailure;
  }
  // Streams are already binary here. What needs setting up instead is the closed pipe: a client
  // that closes its end must turn the next write into an error value (exit 3 with the diagnostic
  // line), not into death by signal.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  if (::sigaction(SIGPIPE, &ignore, nullptr) != 0) {
    return kExitFailure;
  }
  return run_packet_loop(STDIN_FILENO, STDOUT_FILENO, std::move(factory));
}

}  // namespace morvek
