// The pipe thread: request frames out to the worker, its answers in, one outcome per request.
#include "animation_worker/worker_pipe_thread.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <span>
#include <utility>
#include <variant>

#include "morvek/protocol_codec.h"

namespace client::animation {
namespace {

// Writes the frame in chunks of `chunk_size`, each with repeated writes until all of its bytes are
// out. An interrupted write is repeated; a write that takes nothing or fails otherwise (EPIPE once
// the worker is gone: SIGPIPE is ignored) is pipe_closed.
ClientStatus write_frame(int fd, std::span<const std::uint8_t> frame, std::size_t chunk_size) {
  while (!frame.empty()) {
    std::span<const std::uint8_t> chunk = frame.first(std::min(chunk_size, frame.size()));
    frame = frame.subspan(chunk.size());
    while (!chunk.empty()) {
      const ssize_t n = ::write(fd, chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        return ClientStatus::pipe_closed;
      }
      chunk = chunk.subspan(static_cast<std::size_t>(n));
    }
  }
  return ClientStatus::ok;
}

ClientStatus serve_request(PipeThreadEnds& ends, FdWorkerOutput& output,
                           const MorvekRequest& request) {
  auto frame = encode_request_frame(request);
  if (!frame) {
    return frame.error();
  }
  if (ClientStatus written = write_frame(ends.worker_stdin.get(), *frame, ends.chunk_size);
      written != ClientStatus::ok) {
    return written;
  }
  if (std::holds_alternative<request::Tail>(request.request)) {
    auto frames = read_tail_reply(output, request);
    if (!frames) {
      return frames.error();
    }
    return ends.tail.send(std::move(*frames)) ? ClientStatus::ok : ClientStatus::invalid_reply;
  }
  // Waits while the frame channel is full; the client's shutdown drops the receiver, which ends
  // the wait.
  const PoseFrameSink sink = [&ends](PoseFramePacket&& packet) {
    return ends.frames.send(std::move(packet)) ? ClientStatus::ok : ClientStatus::pipe_closed;
  };
  return read_pose_frames(output, request, sink);
}

}  // namespace

void worker_pipe_thread(PipeThreadEnds ends) {
  if (ends.chunk_size == 0) {
    ends.chunk_size = kWholeFrameChunk;
  }
  FdWorkerOutput output(ends.worker_stdout.get());
  for (;;) {
    // No time limit: the client closing the request channel, or the worker's output ending when
    // the worker is killed, is what ends every wait of this thread.
    auto request = ends.requests.recv();
    if (!request) {
      return;
    }
    const ClientStatus outcome = serve_request(ends, output, *request);
    // The client takes each outcome before it sends the next request, so there is always room.
    const bool delivered = static_cast<bool>(ends.replies.try_send(outcome));
    if (outcome != ClientStatus::ok || !delivered) {
      return;
    }
  }
}

PipeThreadHandle& PipeThreadHandle::operator=(PipeThreadHandle&& other) noexcept {
  if (this != &other) {
    thread_.detach();
    thread_ = std::move(other.thread_);
    end_ = std::move(other.end_);
  }
  return *this;
}

bool PipeThreadHandle::join() {
  thread_.join();
  return !end_->abnormal.load(std::memory_order_acquire);
}

PipeThreadHandle start_pipe_thread(PipeThreadEnds ends) {
  auto end = std::make_shared<PipeThreadEnd>();
  auto held = std::make_shared<PipeThreadEnds>(std::move(ends));
  common::NamedThread thread(kPipeThreadName, [end, held]() mutable {
    try {
      // Moved out so that everything the thread holds is released before it reports finished.
      worker_pipe_thread(std::move(*held));
    } catch (...) {
      end->abnormal.store(true, std::memory_order_release);
    }
    held.reset();
    end->finished.store(true, std::memory_order_release);
  });
  return PipeThreadHandle(std::move(thread), std::move(end));
}

}  // namespace client::animation
