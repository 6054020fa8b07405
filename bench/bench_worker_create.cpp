// Cost of one speech session create (verify about 142 MB, make nine runtime sessions) and the
// worker's memory per context: its peak and its steady resident memory after one and after three
// creates.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>

#include "build_paths.h"
#include "pipeline/session_factory.h"
#include "pipeline/speech_pipeline.h"
#include "resources/speech_resources.h"
#include "worker_process.h"

namespace {

namespace fs = std::filesystem;
using bench_worker::WorkerProcess;

// The real paths of the built worker and its folder: verification refuses links on the way.
std::string worker_path() {
  return fs::canonical(build_paths::kMorvekPath).string();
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
