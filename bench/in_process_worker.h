// The worker's packet loop run inside a benchmark, without its pipes: request frames in through the
// decoder, the dispatcher, reply frames written out as the worker writes them; so that a benchmark
// can time the worker's own work.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "dispatch/worker_dispatcher.h"
#include "dispatch/worker_process.h"
#include "pipeline/session_factory.h"
#include "protocol/packet_codec.h"
#include "protocol/packet_decoder.h"

namespace bench_worker {

using Clock = std::chrono::steady_clock;

inline double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// At most max_samples little-endian 32-bit floats of a file; empty when it cannot be read.
inline std::vector<float> read_f32le(const std::string& path,
                                     std::size_t max_samples = static_cast<std::size_t>(-1)) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> samples(std::min(bytes.size() / 4, max_samples));
  std::memcpy(samples.data(), bytes.data(), samples.size() * 4);
  return samples;
}

// A request header as the client writes it; context 0 is the worker's own (ping) lane.
inline morvek::Packet request(morvek::PacketKind kind, std::uint32_t context, std::uint32_t epoch,
                              std::uint64_t sequence) {
  morvek::Packet p;
  p.header.version = morvek::kFrameVersion;
  p.header.kind = morvek::to_wire(kind);
  p.header.header_length = morvek::kFrameHeaderSize;
  p.header.context_id = context;
  p.header.epoch = epoch;
  p.header.sequence = sequence;
  p.header.request_id = context == 0 ? 0 : sequence;
  return p;
}

inline morvek::Packet control(const std::string& json, std::uint32_t context, std::uint32_t epoch,
                              std::uint64_t sequence) {
  morvek::Packet p = request(morvek::PacketKind::kControlRequest, context, epoch, sequence);
  p.payload.assign(json.begin(), json.end());
  p.header.payload_length = static_cast<std::uint32_t>(p.payload.size());
  return p;
}

// A PCM request of `samples`, the stream's samples from `offset` on, at `rate`.
inline morvek::Packet pcm(std::span<const float> samples, std::uint64_t offset, std::uint32_t rate,
                          std::uint32_t context, std::uint32_t epoch, std::uint64_t sequence) {
  morvek::Packet p = request(morvek::PacketKind::kPcm, context, epoch, sequence);
  p.header.sample_rate = rate;
  p.header.channels = 1;
  p.header.values_per_frame = 1;
  p.header.sample_offset = offset;
  p.header.frame_count = static_cast<std::uint32_t>(samples.size());
  p.payload.resize(4 * samples.size());
  std::memcpy(p.payload.data(), samples.data(), p.payload.size());
  p.header.payload_length = static_cast<std::uint32_t>(p.payload.size());
  return p;
}

class InProcessWorker {
 public:
  explicit InProcessWorker(morvek::SessionFactory factory)
      : out_fd_(::open("/dev/null", O_WRONLY | O_CLOEXEC)) {
    dispatcher_.bind_session_factory(std::move(factory));
  }
  ~InProcessWorker() {
    if (out_fd_ >= 0) {
      ::close(out_fd_);
    }
  }
  InProcessWorker(const InProcessWorker&) = delete;
  InProcessWorker& operator=(const InProcessWorker&) = delete;

  // Feeds one encoded request; false when it was refused or drew an error reply.
  bool feed(const morvek::Packet& packet) {
    auto frame = morvek::encode_frame(packet);
    return frame && feed_frame(*frame);
  }

  // Feeds the bytes of whole request frames as the worker reads them; its replies are written as
  // the worker writes them, to /dev/null.
  bool feed_frame(std::span<const std::uint8_t> bytes) {
    ok_ = out_fd_ >= 0;
    try {
      return !decoder_.feed(bytes, handler_) && ok_;
    } catch (const morvek::OutputFailure&) {
      return false;
    }
  }

  // Pose-frame packets written so far.
  std::size_t pose_packets() const { return pose_packets_; }

 private:
  void on_packet(const morvek::Packet& request) {
    if (!dispatcher_.dispatch_packet(request, replies_)) {
      ok_ = false;
      return;
    }
    for (const morvek::Reply& reply : replies_) {
      morvek::write_frame(out_fd_, reply.packet);
      ok_ = ok_ && !reply.terminal;
      if (reply.packet.header.kind == morvek::to_wire(morvek::PacketKind::kPoseFrames)) {
        ++pose_packets_;
      }
    }
  }

  int out_fd_;
  morvek::WorkerDispatcher dispatcher_;
  morvek::PacketDecoder decoder_;
  morvek::ReplyList replies_;
  const morvek::PacketDecoder::PacketHandler handler_ = [this](morvek::Packet&& request) {
    on_packet(request);
  };
  bool ok_ = true;
  std::size_t pose_packets_ = 0;
};

}  // namespace bench_worker
