// Cost of one analysis window: 20 s of speech pushed through the worker in 4096-sample packets
// (decoding, dispatch, resampling, the window inference with its two branch threads, pose
// assembly, encoding, writing), against the bare ONNX Runtime time of the same thirteen model runs
// per window, measured in the same process. The difference is the worker's own work per window.
// The same split is also taken within the worker's own streams: the time of its model runs on each
// window's critical path is measured through its runtime table, the resampler's kernel by each
// packet through a resampler of the benchmark's right before the worker gets it, and the rest is
// everything else the worker does. Run
// once with the speech at 16000 Hz and once at 15000 Hz, where nothing is resampled. The worker's
// own heap allocations per window are counted on a stream after a first one has settled every
// buffer.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "audio/chunk_assembler.h"
#include "audio/sinc_resampler.h"
#include "build_paths.h"
#include "dispatch/worker_dispatcher.h"
#include "in_process_worker.h"
#include "pipeline/audio_chunk.h"
#include "pipeline/flow_schedule.h"
#include "pipeline/generation_config.h"
#include "pipeline/model_run.h"
#include "pipeline/ort_speech_session.h"
#include "pipeline/session_factory.h"
#include "pipeline/speech_pipeline.h"
#include "pose/default_history.h"
#include "pose/feature_encoder.h"
#include "protocol/packet_codec.h"
#include "protocol/packet_decoder.h"
#include "resources/speech_resources.h"
#include "worker_runtime_calls.h"

namespace {

namespace fs = std::filesystem;
using morvek::Packet;
using morvek::PacketKind;
using bench_worker::Clock;
using bench_worker::control;
using bench_worker::InProcessWorker;
using bench_worker::ms_since;
using bench_worker::pcm;
using bench_worker::read_f32le;
using bench_worker::request;

constexpr std::uint32_t kSpeechRate = 16000;
constexpr std::uint32_t kWindowRate = morvek::kIntakeSampleRate;
constexpr std::size_t kPacketSamples = 4096;
constexpr std::uint32_t kContext = 1;

std::string worker_path() {
  return fs::canonical(build_paths::kMorvekPath).string();
}

const morvek::OrtRuntime& runtime() {
  static const morvek::OrtRuntime runtime = morvek::OrtRuntime::open(
      (fs::path(worker_path()).parent_path() / "libonnxruntime.so").string());
  return runtime;
}

std::vector<float> speech() {
  return read_f32le(build_paths::kSpeechFixturePath);
}

// The speech at 15 kHz, as the worker resamples it.
std::vector<float> speech_at_15k(const std::vector<float>& samples) {
  morvek::SincResampler resampler;
  std::vector<float> resampled;
  if (resampler.set_input_rate(kSpeechRate) || resampler.resample_to_15k(samples, resampled) ||
      resampler.finish_resampling(resampled)) {
    return {};
  }
  return resampled;
}

// The windows the worker cuts from the 15 kHz stream: every due window after the end.
std::vector<std::vector<float>> cut_windows(const std::vector<float>& resampled) {
  morvek::ChunkAssembler assembler;
  if (resampled.empty() || assembler.append_15k_samples(resampled)) {
    return {};
  }
  assembler.set_end_of_stream();
  std::vector<std::vector<float>> windows;
  for (;;) {
    std::vector<float> window(morvek::kAudioWindowSamples);
    bool produced = false;
    if (assembler.next_audio_window(window, produced) || !produced) {
      return windows;
    }
    windows.push_back(std::move(window));
  }
}

// Runs one model with wrapped inputs; only the runtime's Run call is timed, into `spent_ms`.
bool timed_run(const morvek::SpeechPipeline& p, morvek::SpeechModel model,
               std::initializer_list<morvek::TensorInput> inputs, const char* output,
               std::span<const std::int64_t> shape, std::vector<float>* floats,
               std::vector<std::int64_t>* indices, double& spent_ms) {
  const OrtApi& api = *p.api;
  OrtMemoryInfo* memory = nullptr;
  if (api.CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &memory) != nullptr) {
    return false;
  }
  std::vector<OrtValue*> values;
  std::vector<const char*> names;
  bool wrapped = true;
  for (const morvek::TensorInput& in : inputs) {
    std::size_t count = 1;
    for (const std::int64_t d : in.shape) {
      count *= static_cast<std::size_t>(d);
    }
    const bool wide = in.element == morvek::TensorElement::kInt64;
    OrtValue* value = nullptr;
    if (OrtStatus* failed = api.CreateTensorWithDataAsOrtValue(
            memory, const_cast<void*>(in.data), count * (wide ? 8 : 4), in.shape.data(),
            in.shape.size(),
            wide ? ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64 : ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT,
            &value)) {
      api.ReleaseStatus(failed);
      wrapped = false;
      break;
    }
    values.push_back(value);
    names.push_back(in.name);
  }
  // The encoder's four outputs are all asked for, as the worker asks for them.
  const bool encoder = model == morvek::SpeechModel::kAudioEnc;
  std::vector<const char*> outputs =
      encoder ? std::vector<const char*>{"q_hubert", "q_beats", "idx_hubert", "idx_beats"}
              : std::vector<const char*>{output};
  std::vector<OrtValue*> results(outputs.size(), nullptr);
  bool ok = wrapped;
  if (ok) {
    const Clock::time_point start = Clock::now();
    OrtStatus* status = api.Run(p.session(model), nullptr, names.data(), values.data(),
                                values.size(), outputs.data(), outputs.size(), results.data());
    spent_ms += ms_since(start);
    ok = status == nullptr;
    if (status != nullptr) {
      api.ReleaseStatus(status);
    }
  }
  if (ok) {
    OrtValue* wanted = encoder ? results[2] : results[0];
    auto read = floats != nullptr ? morvek::read_float_tensor(api, wanted, shape, *floats)
                                  : morvek::read_index_tensor(api, wanted, shape, *indices);
    ok = read && *read;
  }
  for (OrtValue* v : results) {
    if (v != nullptr) {
      api.ReleaseValue(v);
    }
  }
  for (OrtValue* v : values) {
    api.ReleaseValue(v);
  }
  api.ReleaseMemoryInfo(memory);
  return ok;
}

// The thirteen runs of one window (front end, encoder, embedding, pooler; then four face and
// four body denoiser runs and the body decoder on two threads, as the worker runs them). Returns
// the runtime time on the window's critical path: the front runs plus the slower branch.
std::optional<double> bare_window(morvek::SpeechPipeline& p, const std::vector<float>& window,
                                  const std::vector<float>& history) {
  using morvek::SpeechModel;
  namespace shape = morvek::tensor_shape;
  double front = 0.0;
  std::vector<float> mel, embed, prefix;
  std::vector<std::int64_t> idx;
  bool ok = timed_run(p, SpeechModel::kAudioProc,
                      {morvek::float_input("audio", window.data(), shape::kAudio)}, "mel_spec",
                      shape::kMelSpec, &mel, nullptr, front) &&
            timed_run(p, SpeechModel::kAudioEnc,
                      {morvek::float_input("mel_spec", mel.data(), shape::kMelSpec)}, "",
                      shape::kTokenIndices, nullptr, &idx, front) &&
            timed_run(p, SpeechModel::kBodyEmbedding,
                      {morvek::float_input("body_pose_vec", history.data(), shape::kBodyPoseVec)},
                      "history_embed", shape::kHistoryEmbed, &embed, nullptr, front) &&
            timed_run(p, SpeechModel::kBodyPrefixPooler,
                      {morvek::float_input("history_embed", embed.data(), shape::kHistoryEmbed)},
                      "prefix_tokens", shape::kPrefixTokens, &prefix, nullptr, front);
  std::vector<float> tokens;
  if (!ok || !morvek::lookup_codebook_rows(p.hubert_codebook, idx, tokens)) {
    return std::nullopt;
  }
  const std::vector<float> face_history = [] {
    std::vector<float> f;
    morvek::fill_default_face_history(f);
    return f;
  }();
  const std::int64_t face_style = 28;
  const std::int64_t body_style = 18;
  const std::vector<float> zeros(2, 0.0f);

  double face_ms = 0.0;
  double body_ms = 0.0;
  bool face_ok = true;
  bool body_ok = true;
  std::thread face([&] {
    std::vector<float> x(morvek::kFaceLatentValues), v;
    for (float& value : x) {
      value = morvek::draw_standard_normal(p.face_noise);
    }
    for (int u = 0; u < 4 && face_ok; ++u) {
      const float t = morvek::flow_time(u, 4);
      face_ok =
          timed_run(p, SpeechModel::kFaceDenoiser,
                    {morvek::float_input("x_t", x.data(), shape::kFaceLatent),
                     morvek::float_input("t", &t, shape::kScalar),
                     morvek::float_input("history_feats", face_history.data(), shape::kFaceHistory),
                     morvek::float_input("q_hubert", tokens.data(), shape::kTokens),
                     morvek::float_input("q_beats", tokens.data(), shape::kTokens),
                     morvek::int64_input("style_ids", &face_style, shape::kScalar)},
                    "velocity", shape::kFaceLatent, &v, nullptr, face_ms);
      face_ok = face_ok && morvek::euler_step(x, v, morvek::flow_time(u + 1, 4) - t);
    }
  });
  std::thread body([&] {
    std::vector<float> x(morvek::kBodyLatentValues), v, decoded;
    for (float& value : x) {
      value = morvek::draw_standard_normal(p.body_noise);
    }
    for (int u = 0; u < 4 && body_ok; ++u) {
      const float t = morvek::flow_time(u, 4);
      body_ok =
          timed_run(p, SpeechModel::kBodyDenoiser,
                    {morvek::float_input("x_t", x.data(), shape::kBodyLatent),
                     morvek::float_input("t", &t, shape::kScalar),
                     morvek::float_input("prefix_tokens", prefix.data(), shape::kPrefixTokens),
                     morvek::float_input("q_hubert", tokens.data(), shape::kTokens),
                     morvek::float_input("q_beats", tokens.data(), shape::kTokens),
                     morvek::int64_input("style_ids", &body_style, shape::kScalar),
                     morvek::float_input("cmd_root_xz", zeros.data(), shape::kRootXz),
                     morvek::float_input("cmd_root_yaw", zeros.data(), shape::kRootYaw),
                     morvek::float_input("cmd_strength", zeros.data(), shape::kStrength)},
                    "velocity", shape::kBodyLatent, &v, nullptr, body_ms);
      body_ok = body_ok && morvek::euler_step(x, v, morvek::flow_time(u + 1, 4) - t);
    }
    body_ok = body_ok &&
              timed_run(p, SpeechModel::kBodyDec,
                        {morvek::float_input("z", x.data(), shape::kBodyLatent),
                         morvek::float_input("prefix_tokens", prefix.data(), shape::kPrefixTokens)},
                        "decoded_body", shape::kDecodedBody, &decoded, nullptr, body_ms);
  });
  face.join();
  body.join();
  if (!face_ok || !body_ok) {
    return std::nullopt;
  }
  return front + std::max(face_ms, body_ms);
}

// The request frames of one stream on the context: its PCM packets at `rate`, then its end.
std::vector<std::vector<std::uint8_t>> stream_frames(const std::vector<float>& samples,
                                                     std::uint32_t rate, std::uint32_t epoch,
                                                     std::uint64_t& sequence) {
  std::vector<std::vector<std::uint8_t>> frames;
  for (std::size_t at = 0; at < samples.size(); at += kPacketSamples) {
    const std::size_t n = std::min(kPacketSamples, samples.size() - at);
    frames.push_back(*morvek::encode_frame(
        pcm(std::span(samples).subspan(at, n), at, rate, kContext, epoch, sequence++)));
  }
  Packet end = request(PacketKind::kEndOfStream, kContext, epoch, sequence++);
  end.header.sample_offset = samples.size();
  frames.push_back(*morvek::encode_frame(end));
  return frames;
}

// One request of a stream through the worker. Kept apart, so that a profile can be limited to the
// worker's handling of the stream (valgrind --tool=callgrind --toggle-collect='*feed_stream_frame*'
// --toggle-collect='morvek::run_face_branch*' --toggle-collect='morvek::run_body_branch*').
[[gnu::noinline]] bool feed_stream_frame(InProcessWorker& worker,
                                         std::span<const std::uint8_t> frame) {
  return worker.feed_frame(frame);
}

// The resampler's kernel on its own: each packet of the stream goes through a resampler of the
// benchmark's right before the worker gets it, so that both run under the same conditions.
class KernelTimer {
 public:
  explicit KernelTimer(std::uint32_t rate) : resampling_(rate != kWindowRate) {
    out_.reserve(2 * kPacketSamples);
    if (resampling_ && resampler_.set_input_rate(rate)) {
      failed_ = true;
    }
  }

  // The packet's samples, or none for the end of the stream.
  void run(std::optional<std::span<const float>> samples) {
    if (!resampling_ || failed_) {
      return;
    }
    out_.clear();
    const Clock::time_point start = Clock::now();
    failed_ = samples ? resampler_.resample_to_15k(*samples, out_).has_value()
                      : resampler_.finish_resampling(out_).has_value();
    spent_ms_ += ms_since(start);
    benchmark::DoNotOptimize(out_.data());
  }

  bool failed() const { return failed_; }
  double spent_ms() const { return spent_ms_; }

 private:
  const bool resampling_;
  morvek::SincResampler resampler_;
  std::vector<float> out_;
  bool failed_ = false;
  double spent_ms_ = 0.0;
};

void BM_WorkerWindow(benchmark::State& state) {
  if (!runtime().available()) {
    state.SkipWithError("the runtime library beside morvek cannot be used");
    return;
  }
  const auto rate = static_cast<std::uint32_t>(state.range(0));
  const std::string program = worker_path();
  const std::vector<float> fixture = speech();
  const std::vector<float> fixture_15k = speech_at_15k(fixture);
  const std::vector<std::vector<float>> windows = cut_windows(fixture_15k);
  if (fixture.empty() || windows.empty()) {
    state.SkipWithError("no speech fixture");
    return;
  }
  // The same speech either way: at 15000 Hz the worker gets it as it would have resampled it.
  const std::vector<float>& samples = rate == kWindowRate ? fixture_15k : fixture;

  // The worker, created and configured once; each stream comes after a reset. Its runtime calls go
  // through a table that marks them, so that their allocations are told from the worker's and
  // its model runs are timed.
  InProcessWorker worker([&](std::unique_ptr<morvek::SpeechSession>& slot) {
    morvek::MaybeError error = morvek::create_speech_session(
        runtime(), [&] { return std::optional(program); }, slot);
    if (!error && slot) {
      static_cast<morvek::OrtSpeechSession&>(*slot).holder().pipeline->api =
          worker_runtime_calls::counted_api(*runtime().api());
    }
    return error;
  });
  const std::string configure =
      R"({"op":"configure","bodySteps":4,"faceSteps":4,"bodyStyle":18,"faceStyle":28,"seed":7})";
  if (!worker.feed(control(R"({"op":"ping"})", 0, 1, 1)) ||
      !worker.feed(control(
          R"({"op":"create","profileId":"tovik-speech-v1","bindingId":"0f8fad5b-d9cb-469f-a165-70867728950e"})",
          kContext, 1, 1))) {
    state.SkipWithError("create failed");
    return;
  }

  // The bare runs use a pipeline of their own, loaded from the same verified resources.
  morvek::SpeechResources resources;
  const std::string folder = morvek::speech_resource_folder(program);
  morvek::PipelineHolder bare;
  std::string reason;
  if (morvek::verify_speech_resources(folder, resources) != morvek::ResourceCheck::ok ||
      !morvek::load_pipeline(runtime(), bare, std::move(resources), reason)) {
    state.SkipWithError("no bare pipeline");
    return;
  }
  std::vector<float> body_history;
  morvek::fill_default_body_history(body_history);
  std::vector<float> history;
  morvek::body_frames_to_features(morvek::encode_mode::kHistory, body_history,
                                  bare.pipeline->body_mean, bare.pipeline->body_std, history);

  // One stream after a reset (from the second on) and a configure with seed 7, which are not part
  // of it: its wall time, the time of its model runs on the windows' critical path, the time of
  // the resampler's kernel on its packets, and the allocations of the worker while it handles the
  // stream's requests.
  struct StreamTimes {
    double wall_ms = 0.0;
    double runs_ms = 0.0;
    double kernel_ms = 0.0;
  };
  std::uint32_t epoch = 1;
  double slowest_packet_ms = 0.0;
  const auto run_stream = [&](bool count_allocations) -> std::optional<StreamTimes> {
    std::uint64_t sequence = 2;
    if (epoch > 1 && !worker.feed(control(R"({"op":"reset"})", kContext, epoch, sequence++))) {
      return std::nullopt;
    }
    if (!worker.feed(control(configure, kContext, epoch, sequence++))) {
      return std::nullopt;
    }
    const std::vector<std::vector<std::uint8_t>> frames =
        stream_frames(samples, rate, epoch, sequence);
    ++epoch;
    const std::size_t poses_before = worker.pose_packets();
    StreamTimes times;
    KernelTimer kernel(rate);
    worker_runtime_calls::begin_stream();
    for (std::size_t i = 0; i < frames.size(); ++i) {
      const std::size_t at = i * kPacketSamples;
      kernel.run(at < samples.size() ? std::optional(std::span(samples).subspan(
                                           at, std::min(kPacketSamples, samples.size() - at)))
                                     : std::nullopt);
      const std::vector<std::uint8_t>& frame = frames[i];
      const Clock::time_point start = Clock::now();
      if (count_allocations) {
        worker_runtime_calls::resume();
      }
      const bool ok = feed_stream_frame(worker, frame);
      worker_runtime_calls::pause();
      const double packet_ms = ms_since(start);
      if (!ok) {
        return std::nullopt;
      }
      times.wall_ms += packet_ms;
      slowest_packet_ms = std::max(slowest_packet_ms, packet_ms);
    }
    times.runs_ms = worker_runtime_calls::end_stream();
    times.kernel_ms = kernel.spent_ms();
    if (kernel.failed() || worker.pose_packets() - poses_before != windows.size()) {
      return std::nullopt;  // the resampler refused, or another number of windows than were cut
    }
    return times;
  };

  // The first stream settles the worker's buffers; the second is counted.
  if (!run_stream(false)) {
    state.SkipWithError("the first stream failed");
    return;
  }
  worker_runtime_calls::reset_counts();
  if (!run_stream(true)) {
    state.SkipWithError("the counted stream failed");
    return;
  }
  const worker_runtime_calls::Counts allocations = worker_runtime_calls::counts();
  slowest_packet_ms = 0.0;

  double worker_ms = 0.0;
  double runs_ms = 0.0;
  double ort_ms = 0.0;
  double kernel_ms = 0.0;
  std::size_t windows_run = 0;
  for (auto _ : state) {
    const std::optional<StreamTimes> spent = run_stream(false);
    if (!spent) {
      state.SkipWithError("a stream failed");
      return;
    }
    worker_ms += spent->wall_ms;
    runs_ms += spent->runs_ms;
    kernel_ms += spent->kernel_ms;
    windows_run += windows.size();

    state.PauseTiming();
    morvek::seed_rng(bare.pipeline->face_noise, 7);
    morvek::seed_rng(bare.pipeline->body_noise, 7);
    for (const std::vector<float>& window : windows) {
      const std::optional<double> bare_ms = bare_window(*bare.pipeline, window, history);
      if (!bare_ms) {
        state.SkipWithError("a bare run failed");
        return;
      }
      ort_ms += *bare_ms;
    }
    state.ResumeTiming();
  }
  const auto per_window = [&](double total) { return total / static_cast<double>(windows_run); };
  const double windows_counted = static_cast<double>(windows.size());
  state.counters["windows_per_stream"] = windows_counted;
  state.counters["worker_ms_per_window"] = per_window(worker_ms);
  state.counters["ort_ms_per_window"] = per_window(ort_ms);
  state.counters["own_ms_per_window"] = per_window(worker_ms - ort_ms);
  // The same split from the worker's own model runs, in the same streams.
  state.counters["runs_ms_per_window"] = per_window(runs_ms);
  state.counters["kernel_ms_per_window"] = per_window(kernel_ms);
  state.counters["rest_ms_per_window"] = per_window(worker_ms - runs_ms - kernel_ms);
  state.counters["allocs_per_window"] = static_cast<double>(allocations.own) / windows_counted;
  state.counters["runtime_allocs_per_window"] =
      static_cast<double>(allocations.runtime) / windows_counted;
  state.counters["slowest_packet_ms"] = slowest_packet_ms;
}
BENCHMARK(BM_WorkerWindow)
    ->Arg(kSpeechRate)
    ->Arg(kWindowRate)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);

}  // namespace
