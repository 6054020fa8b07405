// The worker's process entry and its read, dispatch and write loop.
#include "dispatch/worker_process.h"

#include <signal.h>
#include <sys/uio.h>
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

// Dispatches one request and writes its replies, each a whole frame before the next is written.
// The request stays the decoder's, so its payload buffer serves the next packet too.
void on_packet(const Packet& request, WorkerDispatcher& dispatcher, ReplyList& replies,
               int out_fd) {
  if (!dispatcher.dispatch_packet(request, replies)) {
    throw RejectedRequest{};
  }
  for (const Reply& reply : replies) {
    write_frame(out_fd, reply.packet);
    if (reply.terminal) {
      throw RejectedRequest{};
    }
  }
}

}  // namespace

void write_frame(int fd, const Packet& packet) {
  const auto header = encode_frame_header(packet);
  if (!header) {
    throw OutputFailure{};
  }
  // Header and payload go out in one call, without copying them into one buffer first.
  std::array<iovec, 2> parts{
      iovec{const_cast<std::uint8_t*>(header->data()), header->size()},
      iovec{const_cast<std::uint8_t*>(packet.payload.data()), packet.payload.size()}};
  std::size_t first = 0;
  while (first < parts.size()) {
    const ssize_t n = ::writev(fd, parts.data() + first, static_cast<int>(parts.size() - first));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      throw OutputFailure{};
    }
    // Skip what went out: whole parts, then the written start of the next one.
    auto left = static_cast<std::size_t>(n);
    while (first < parts.size() && left >= parts[first].iov_len) {
      left -= parts[first].iov_len;
      ++first;
    }
    if (first < parts.size()) {
      parts[first].iov_base = static_cast<std::uint8_t*>(parts[first].iov_base) + left;
      parts[first].iov_len -= left;
    }
  }
}

int run_packet_loop(int in_fd, int out_fd, SessionFactory factory) {
  try {
    ReplyList replies;
    PacketDecoder decoder;
    WorkerDispatcher dispatcher;
    dispatcher.bind_session_factory(std::move(factory));
    const PacketDecoder::PacketHandler handler = [&](Packet&& packet) {
      on_packet(packet, dispatcher, replies, out_fd);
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
