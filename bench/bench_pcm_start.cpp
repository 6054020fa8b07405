// What a conversation waits for before its first answer can move the character: animation_pcm_start
// of a realtime stream through the dispatcher, from the command to a ready port (the worker
// started, its session created, configured and given its history), median over several starts on
// the real pack. Beside it, where that time goes, each part timed on its own: the client's pack
// verification, the worker process's start (to its first reply), the worker's create request as a
// whole, and inside it the speech resource verification, the runtime environment and each model's
// session creation.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "animation_pcm/pcm_port.h"
#include "build_paths.h"
#include "common/json_reader.h"
#include "context/app_context.h"
#include "headless_app.h"
#include "lib/app.h"
#include "lib/run.h"
#include "morvek/animation_pack.h"
#include "pipeline/speech_pipeline.h"
#include "platform/shell/headless_shell.h"
#include "resources/speech_resource_table.h"
#include "resources/speech_resources.h"
#include "runtime/ort_runtime.h"
#include "worker_process.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kStarts = 7;

std::string pack() {
  return resources() + "/animation-pack";
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// ---- the command, through the dispatcher ----

platform::shell::Reply invoke(client::App& app, std::string command, const std::string& json) {
  return ::invoke(app, std::move(command), platform::shell::Payload(*common::parse_json(json)),
                  std::chrono::seconds(120));
}

// A realtime start as the conversation sends it: its rate, the character's settings, an owner and
// a history of five rest frames (unit rotations) and a neutral face.
std::string realtime_start() {
  std::string source;
  for (int frame = 0; frame < 5; ++frame) {
    for (int value = 0; value < 427; ++value) {
      const bool one = value == 1 || (value >= 183 && (value - 183) % 4 == 0);
      source += (source.empty() ? "" : ",") + std::string(one ? "1" : "0");
    }
  }
  std::string face;
  for (int value = 0; value < 208; ++value) {
    face += (face.empty() ? "" : ",") + std::string("0.25");
  }
  return R"({"inputRate":24000,"ownerId":1,"streamKind":"realtime",)"
         R"("generationConfig":{"bodySteps":4,"faceSteps":4,"bodyStyle":8,"faceStyle":23,"seed":-1},)"
         R"("initialHistory":{"source":[)" + source + R"(],"face":[)" + face + "]}}";
}

void BM_PcmStartToReady(benchmark::State& state) {
  std::unique_ptr<client::App> app = headless_app(resources());
  if (!app) {
    state.SkipWithError("no application");
    return;
  }
  const std::string start = realtime_start();
  std::vector<double> starts;
  for (auto _ : state) {
    for (int i = 0; i < kStarts; ++i) {
      const Clock::time_point t0 = Clock::now();
      const auto reply = invoke(*app, "animation_pcm_start", start);
      const double ms = ms_since(t0);
      if (reply.kind != platform::shell::Reply::Kind::value) {
        state.SkipWithError("the start failed");
        return;
      }
      starts.push_back(ms);
      // Released as a conversation releases it, untimed: the worker shut down before the next.
      invoke(*app, "animation_pcm_cancel", R"({"ownerId":1})");
      invoke(*app, "animation_pcm_finish_pose", "{}");
    }
  }
  state.counters["starts"] = static_cast<double>(starts.size());
  state.counters["start_ms_median"] = median(starts);
  state.counters["start_ms_min"] = *std::min_element(starts.begin(), starts.end());
  state.counters["start_ms_max"] = *std::max_element(starts.begin(), starts.end());
}
BENCHMARK(BM_PcmStartToReady)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// ---- its parts ----

// The median of `kStarts` runs of `part`, which answers false when it failed.
std::optional<double> median_of(const std::function<bool()>& part) {
  std::vector<double> times;
  for (int i = 0; i < kStarts; ++i) {
    const Clock::time_point t0 = Clock::now();
    if (!part()) {
      return std::nullopt;
    }
    times.push_back(ms_since(t0));
  }
  return median(times);
}

const std::string kCreate =
    R"({"op":"create","profileId":"tovik-speech-v1","bindingId":"00000000-0000-4000-8000-000000000001"})";

void BM_PcmStartParts(benchmark::State& state) {
  const std::string worker = fs::canonical(pack() + "/morvek").string();
  const morvek::OrtRuntime runtime =
      morvek::OrtRuntime::open((fs::path(worker).parent_path() / "libonnxruntime.so").string());
  if (!runtime.available()) {
    state.SkipWithError("the runtime library of the pack cannot be used");
    return;
  }
  const OrtApi& api = *runtime.api();
  const std::string folder = (fs::path(worker).parent_path() / "speech-resources/v1").string();
  for (auto _ : state) {
    // The client's side.
    const auto verified = median_of([] { return client::animation::verify_animation_pack(resources()).has_value(); });
    // The worker process, to the reply of its first request.
    const auto process = median_of([&] {
      bench_worker::WorkerProcess process(worker);
      return process.started() && process.control(R"({"op":"ping"})", 0, 1, 0);
    });
    // The create request as the worker answers it, in a started process.
    std::vector<double> creates;
    for (int i = 0; i < kStarts; ++i) {
      bench_worker::WorkerProcess process(worker);
      if (!process.started() || !process.control(R"({"op":"ping"})", 0, 1, 0)) {
        state.SkipWithError("the worker did not start");
        return;
      }
      const Clock::time_point t0 = Clock::now();
      if (!process.control(kCreate, 1, 1, 1)) {
        state.SkipWithError("the create failed");
        return;
      }
      creates.push_back(ms_since(t0));
    }
    // Inside the create: the resource check, then the runtime and each model's session.
    morvek::SpeechResources images;
    const auto checked = median_of([&] {
      images = {};
      return morvek::verify_speech_resources(folder, images) == morvek::ResourceCheck::ok;
    });
    std::vector<double> environment;
    std::array<std::vector<double>, morvek::kSpeechModelCount> sessions;
    for (int i = 0; i < kStarts; ++i) {
      Clock::time_point t0 = Clock::now();
      auto env = morvek::make_handle<morvek::OrtEnvHandle, OrtEnv>(api, [&](OrtEnv** out) {
        return api.CreateEnv(ORT_LOGGING_LEVEL_WARNING, morvek::kRuntimeLogId, out);
      });
      auto options = morvek::make_handle<morvek::OrtSessionOptionsHandle, OrtSessionOptions>(
          api, [&](OrtSessionOptions** out) { return api.CreateSessionOptions(out); });
      if (!env || !options ||
          !morvek::take_status(api, api.SetIntraOpNumThreads(options->get(), morvek::kIntraOpThreads)) ||
          !morvek::take_status(api, api.SetSessionLogSeverityLevel(options->get(),
                                                                   morvek::kSessionLogSeverityFatal)) ||
          !morvek::take_status(api, api.SetSessionGraphOptimizationLevel(options->get(), ORT_ENABLE_ALL)) ||
          !morvek::take_status(api, api.AddSessionConfigEntry(options->get(), morvek::kIntraOpSpinningKey,
                                                              morvek::kIntraOpSpinningOff))) {
        state.SkipWithError("the runtime environment could not be made");
        return;
      }
      environment.push_back(ms_since(t0));
      for (std::size_t m = 0; m < morvek::kSpeechModelCount; ++m) {
        const std::vector<std::uint8_t>& image = images.models[m];
        t0 = Clock::now();
        auto session = morvek::make_handle<morvek::OrtSessionHandle, OrtSession>(api, [&](OrtSession** out) {
          return api.CreateSessionFromArray(env->get(), image.data(), image.size(), options->get(), out);
        });
        if (!session) {
          state.SkipWithError("a session could not be made");
          return;
        }
        sessions[m].push_back(ms_since(t0));
      }
    }
    if (!verified || !process || !checked) {
      state.SkipWithError("a part failed");
      return;
    }
    state.counters["pack_verify_ms"] = *verified;
    state.counters["process_start_ms"] = *process;
    state.counters["worker_create_ms"] = median(creates);
    state.counters["create_resource_check_ms"] = *checked;
    state.counters["create_runtime_env_ms"] = median(environment);
    for (std::size_t m = 0; m < morvek::kSpeechModelCount; ++m) {
      std::string name(morvek::kSpeechResourceTable[m].name);
      name = name.substr(0, name.find('.'));
      state.counters["session_" + name + "_ms"] = median(sessions[m]);
    }
  }
}
BENCHMARK(BM_PcmStartParts)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
