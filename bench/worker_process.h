// The worker program on two pipes, started the way the client starts it (no arguments, an empty
// environment, its own folder as working directory, standard error discarded), for the
// benchmarks that talk to a real worker process.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "protocol/packet_codec.h"
#include "protocol/packet_decoder.h"

namespace bench_worker {

class WorkerProcess {
 public:
  explicit WorkerProcess(const std::string& path) {
    int to_worker[2];
    int from_worker[2];
    if (::pipe2(to_worker, O_CLOEXEC) != 0 || ::pipe2(from_worker, O_CLOEXEC) != 0) {
      return;
    }
    const std::string folder = std::filesystem::path(path).parent_path().string();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(to_worker[0], 0);
      ::dup2(from_worker[1], 1);
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 2);
      if (::chdir(folder.c_str()) != 0) {
        ::_exit(127);
      }
      char name[] = "morvek";
      char* argv[] = {name, nullptr};
      char* envp[] = {nullptr};
      ::execve(path.c_str(), argv, envp);
      ::_exit(127);
    }
    ::close(to_worker[0]);
    ::close(from_worker[1]);
    in_ = to_worker[1];
    out_ = from_worker[0];
  }

  ~WorkerProcess() {
    if (in_ >= 0) {
      ::close(in_);
    }
    if (out_ >= 0) {
      ::close(out_);
    }
    if (pid_ > 0) {
      // End of input ends the worker; it is killed if it has not gone within 5 s.
      for (int i = 0; i < 500; ++i) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  bool started() const { return pid_ > 0 && in_ >= 0; }

  // Sends a control request and waits up to 30 s for its one reply; true for an ok reply.
  bool control(const std::string& json, std::uint32_t context, std::uint64_t sequence,
               std::uint64_t request) {
    morvek::Packet packet;
    packet.header.version = morvek::kFrameVersion;
    packet.header.kind = morvek::to_wire(morvek::PacketKind::kControlRequest);
    packet.header.header_length = morvek::kFrameHeaderSize;
    packet.header.payload_length = static_cast<std::uint32_t>(json.size());
    packet.header.context_id = context;
    packet.header.epoch = 7;
    packet.header.sequence = sequence;
    packet.header.request_id = request;
    packet.payload.assign(json.begin(), json.end());
    auto frame = morvek::encode_frame(packet);
    if (!frame ||
        ::write(in_, frame->data(), frame->size()) != static_cast<ssize_t>(frame->size())) {
      return false;
    }
    std::optional<morvek::Packet> reply;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!reply) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd wait{out_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&wait, 1, static_cast<int>(left.count())) <= 0) {
        return false;
      }
      std::uint8_t buffer[4096];
      const ssize_t n = ::read(out_, buffer, sizeof buffer);
      if (n <= 0) {
        return false;
      }
      if (decoder_.feed(std::span(buffer, static_cast<std::size_t>(n)),
                        [&](morvek::Packet&& p) { reply = std::move(p); })) {
        return false;
      }
    }
    return reply->header.kind == morvek::to_wire(morvek::PacketKind::kOkReply);
  }

  // The worker's peak resident memory so far (VmHWM) and its resident memory now (VmRSS), in MiB.
  double peak_memory_mib() const { return status_mib("VmHWM:"); }
  double resident_memory_mib() const { return status_mib("VmRSS:"); }

 private:
  double status_mib(const std::string& field) const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind(field, 0) == 0) {
        return std::strtod(line.c_str() + field.size(), nullptr) / 1024.0;  // counted in kB
      }
    }
    return -1.0;
  }

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  morvek::PacketDecoder decoder_;
};

}  // namespace bench_worker
