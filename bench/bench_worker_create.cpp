// Cost of one speech session create (verify about 142 MB, make nine runtime sessions) and the
// worker's memory per context: its peak and its steady resident memory after one and after three
// creates.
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
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "pipeline/session_factory.h"
#include "pipeline/speech_pipeline.h"
#include "protocol/packet_codec.h"
#include "protocol/packet_decoder.h"
#include "resources/speech_resources.h"

namespace {

namespace fs = std::filesystem;
using morvek::Packet;

// The real paths of the built worker and its folder: verification refuses links on the way.
std::string worker_path() {
  return fs::canonical(MORVEK_PATH).string();
}

const morvek::OrtRuntime& runtime() {
  static const morvek::OrtRuntime runtime = morvek::OrtRuntime::open(
      (fs::path(worker_path()).parent_path() / "libonnxruntime.so").string());
  return runtime;
}

// A whole create as the factory runs it: program path, verification, loading.
void BM_CreateSpeechSession(benchmark::State& state) {
  if (!runtime().available()) {
    state.SkipWithError("the runtime library beside morvek cannot be used");
    return;
  }
  const std::string program = worker_path();
  const morvek::ExecutablePathReader read_path = [&] { return std::optional(program); };
  for (auto _ : state) {
    std::unique_ptr<morvek::SpeechSession> slot;
    if (morvek::create_speech_session(runtime(), read_path, slot)) {
      state.SkipWithError("create failed");
      return;
    }
    state.PauseTiming();
    slot.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_CreateSpeechSession)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The loading part alone, from images verified once.
void BM_LoadPipeline(benchmark::State& state) {
  morvek::SpeechResources verified;
  const std::string folder =
      (fs::path(worker_path()).parent_path() / "speech-resources/v1").string();
  if (!runtime().available() ||
      morvek::verify_speech_resources(folder, verified) != morvek::ResourceCheck::ok) {
    state.SkipWithError("no runtime or no verified resources");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    morvek::SpeechResources copy = verified;
    auto holder = std::make_unique<morvek::PipelineHolder>();
    state.ResumeTiming();
    std::string reason;
    if (!morvek::load_pipeline(runtime(), *holder, std::move(copy), reason)) {
      state.SkipWithError(reason.c_str());
      return;
    }
    state.PauseTiming();
    holder.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_LoadPipeline)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The worker program on two pipes, started the way the client starts it.
class WorkerProcess {
 public:
  explicit WorkerProcess(const std::string& path) {
    int to_worker[2];
    int from_worker[2];
    if (::pipe2(to_worker, O_CLOEXEC) != 0 || ::pipe2(from_worker, O_CLOEXEC) != 0) {
      return;
    }
    const std::string folder = fs::path(path).parent_path().string();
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
    Packet packet;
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
    std::optional<Packet> reply;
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
                        [&](Packet&& p) { reply = std::move(p); })) {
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

std::string create_request(int n) {
  return std::string(
             R"({"op":"create","profileId":"tovik-speech-v1","bindingId":"0f8fad5b-d9cb-469f-a165-70867728950)") +
         std::to_string(n) + "\"}";
}

// Memory per context: the peak while a create runs and what stays once it has answered, for the
// first context and for each further one.
void BM_WorkerPeakMemory(benchmark::State& state) {
  for (auto _ : state) {
    WorkerProcess worker(worker_path());
    if (!worker.started() || !worker.control(R"({"op":"ping"})", 0, 1, 0)) {
      state.SkipWithError("the worker did not answer the ping");
      return;
    }
    const double started = worker.resident_memory_mib();
    state.counters["peak_MiB_started"] = worker.peak_memory_mib();
    if (!worker.control(create_request(1), 1, 1, 1)) {
      state.SkipWithError("create 1 failed");
      return;
    }
    const double peak_one = worker.peak_memory_mib();
    const double steady_one = worker.resident_memory_mib();
    for (std::uint32_t context = 2; context <= 3; ++context) {
      if (!worker.control(create_request(static_cast<int>(context)), context, 1, context)) {
        state.SkipWithError("a further create failed");
        return;
      }
    }
    const double peak_three = worker.peak_memory_mib();
    const double steady_three = worker.resident_memory_mib();
    state.counters["peak_MiB_after_1_create"] = peak_one;
    state.counters["peak_MiB_after_3_creates"] = peak_three;
    state.counters["steady_MiB_after_1_create"] = steady_one;
    state.counters["steady_MiB_after_3_creates"] = steady_three;
    state.counters["peak_MiB_first_context"] = peak_one - started;
    state.counters["steady_MiB_first_context"] = steady_one - started;
    state.counters["peak_MiB_per_further_context"] = (peak_three - peak_one) / 2.0;
    state.counters["steady_MiB_per_further_context"] = (steady_three - steady_one) / 2.0;
  }
}
BENCHMARK(BM_WorkerPeakMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
