// The pipe thread "animation-pipe": the only code that writes to a worker's standard input and
// reads its standard output, one request at a time.
#pragma once

#include <atomic>
#include <cstddef>
#include <limits>
#include <memory>
#include <vector>

#include "common/blocking_channel.h"
#include "common/named_thread.h"
#include "morvek/client_status.h"
#include "morvek/morvek_request.h"
#include "platform/files/unique_fd.h"

namespace client::animation {

inline constexpr const char* kPipeThreadName = "animation-pipe";

// The client writes every frame as one chunk.
inline constexpr std::size_t kWholeFrameChunk = std::numeric_limits<std::size_t>::max();

// Everything the pipe thread holds. When it ends, all of it is released: the worker sees the end
// of its input, and the client sees the channels close.
struct PipeThreadEnds {
  common::BlockingReceiver<MorvekRequest> requests;
  common::BlockingSender<std::vector<float>> tail;
  common::BlockingSender<PoseFramePacket> frames;
  common::BlockingSender<ClientStatus> replies;
  std::size_t chunk_size = kWholeFrameChunk;  // never 0
  platform::files::UniqueFd worker_stdin;
  platform::files::UniqueFd worker_stdout;
};

// The body of the pipe thread: for each request, encode it, write it, read the worker's answer
// (pose-frame packets to the frame channel, tail frames to the tail channel) and send the outcome
// on the reply channel. Ends when the request channel closes, or after the first outcome that is
// not ok (or that cannot be delivered).
void worker_pipe_thread(PipeThreadEnds ends);

// How a pipe thread ended, readable without joining it.
struct PipeThreadEnd {
  std::atomic<bool> finished{false};
  std::atomic<bool> abnormal{false};  // its body ended by an exception
};

// The join handle of a pipe thread. Dropping it without join() lets the thread run on by itself
// (the stale-worker records need exactly that: their thread may still be blocked on a worker).
class PipeThreadHandle {
 public:
  PipeThreadHandle(common::NamedThread thread, std::shared_ptr<const PipeThreadEnd> end)
      : thread_(std::move(thread)), end_(std::move(end)) {}
  PipeThreadHandle(PipeThreadHandle&&) noexcept = default;
  PipeThreadHandle& operator=(PipeThreadHandle&& other) noexcept;
  ~PipeThreadHandle() { thread_.detach(); }

  // True once the body has returned and released everything it held.
  bool finished() const { return end_->finished.load(std::memory_order_acquire); }
  // Waits for the thread; true when its body ended normally.
  bool join();

 private:
  common::NamedThread thread_;
  std::shared_ptr<const PipeThreadEnd> end_;
};

// Starts "animation-pipe" with the given ends. Throws std::system_error when no thread can be
// started. An exception inside the body is caught there: the thread ends as after a failed
// outcome (its channel ends are dropped) and is marked abnormal.
PipeThreadHandle start_pipe_thread(PipeThreadEnds ends);

}  // namespace client::animation
