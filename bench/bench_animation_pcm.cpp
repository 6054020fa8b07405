// The page's pattern through the dispatcher: 1024-sample slices of 24000 Hz speech pushed with
// animation_pcm_push_pose on a stream of the real pack, each push's wall time set against the
// worker's own time for the same packet (the worker's dispatcher run in this process on the same
// slices). The difference is what the client adds: dispatch, gate, channels, pipes, batch building.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "animation_pcm/pcm_port.h"
#include "build_paths.h"
#include "common/json_reader.h"
#include "context/app_context.h"
#include "dispatch/worker_dispatcher.h"
#include "headless_app.h"
#include "in_process_worker.h"
#include "lib/app.h"
#include "lib/run.h"
#include "pipeline/session_factory.h"
#include "platform/shell/headless_shell.h"
#include "protocol/packet_codec.h"
#include "protocol/packet_decoder.h"

namespace {

namespace fs = std::filesystem;
using bench_worker::Clock;
using bench_worker::control;
using bench_worker::InProcessWorker;
using bench_worker::ms_since;
using bench_worker::read_f32le;
using morvek::Packet;

constexpr std::uint32_t kRate = 24000;
constexpr std::size_t kSlice = 1024;
constexpr std::size_t kSpeechSamples = 10 * kRate;  // 10 s
// How long one command may take to answer.
constexpr std::chrono::seconds kPatience{60};
constexpr const char* kConfig =
    R"({"bodySteps":4,"faceSteps":4,"bodyStyle":8,"faceStyle":23,"seed":7})";

std::vector<float> speech() {
  return read_f32le(resources() + "/fixtures/recorded-audio/original-audio.f32le", kSpeechSamples);
}

// ---- the worker's side, in this process ----

// The worker's time for each slice, in order; empty when the worker could not be run.
std::vector<double> worker_times(const std::vector<float>& samples) {
  const std::string program = resources() + "/animation-pack/morvek";
  static const morvek::OrtRuntime runtime =
      morvek::OrtRuntime::open((fs::path(program).parent_path() / "libonnxruntime.so").string());
  if (!runtime.available()) {
    return {};
  }
  InProcessWorker worker([&](std::unique_ptr<morvek::SpeechSession>& slot) {
    return morvek::create_speech_session(
        runtime, [&] { return std::optional(program); }, slot);
  });
  constexpr std::uint32_t kContext = 1;
  std::uint64_t sequence = 1;
  if (!worker.feed(control(R"({"op":"ping"})", 0, 1, 1)) ||
      !worker.feed(control(
          R"({"op":"create","profileId":"tovik-speech-v1","bindingId":"00000000-0000-4000-8000-000000000001"})",
          kContext, 1, sequence++)) ||
      !worker.feed(
          control(std::string(R"({"op":"configure",)") + (kConfig + 1), kContext, 1, sequence++))) {
    return {};
  }
  std::vector<double> times;
  for (std::size_t at = 0; at + kSlice <= samples.size(); at += kSlice) {
    const Packet pcm = bench_worker::pcm(std::span(samples).subspan(at, kSlice), at, kRate,
                                         kContext, 1, sequence++);
    const Clock::time_point start = Clock::now();
    if (!worker.feed(pcm)) {
      return {};
    }
    times.push_back(ms_since(start));
  }
  return times;
}

// ---- the command's side, through the dispatcher ----

platform::shell::Payload json(const std::string& text) {
  return platform::shell::Payload(*common::parse_json(text));
}

void BM_PushPoseSlices(benchmark::State& state) {
  const std::vector<float> samples = speech();
  const std::vector<double> worker_ms = worker_times(samples);
  if (samples.empty() || worker_ms.empty()) {
    state.SkipWithError("no speech fixture or no runnable worker");
    return;
  }
  std::unique_ptr<client::App> app = headless_app(resources());
  if (!app) {
    state.SkipWithError("no application");
    return;
  }

  std::vector<double> command_ms;
  std::vector<double> split_ms;
  for (auto _ : state) {
    const std::string start =
        R"({"inputRate":24000,"generationConfig":)" + std::string(kConfig) + "}";
    if (invoke(*app, "animation_pcm_start", json(start), kPatience).kind !=
        platform::shell::Reply::Kind::value) {
      state.SkipWithError("the start failed");
      return;
    }
    std::size_t i = 0;
    for (std::size_t at = 0; at + kSlice <= samples.size(); at += kSlice, ++i) {
      platform::shell::Bytes body(4 * kSlice);
      std::memcpy(body.data(), samples.data() + at, body.size());
      const Clock::time_point t0 = Clock::now();
      const auto reply =
          invoke(*app, "animation_pcm_push_pose", platform::shell::Payload(body), kPatience);
      const double ms = ms_since(t0);
      if (reply.kind != platform::shell::Reply::Kind::bytes) {
        state.SkipWithError("a push failed");
        return;
      }
      command_ms.push_back(ms);
      split_ms.push_back(ms - worker_ms[i]);
    }
    invoke(*app, "animation_pcm_finish_pose", json("{}"), kPatience);
  }
  state.counters["pushes"] = static_cast<double>(worker_ms.size());
  state.counters["command_ms_median"] = median(command_ms);
  state.counters["worker_ms_median"] = median(worker_ms);
  state.counters["client_ms_median"] = median(split_ms);
  state.counters["command_ms_max"] = *std::max_element(command_ms.begin(), command_ms.end());
}
BENCHMARK(BM_PushPoseSlices)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace
