// Whole streams through the worker's packet loop, byte for byte against the same streams computed
// the plain way: every model run straight on the runtime over freshly made arrays, one window at a
// time on one thread, from sessions made of the unmodified images. Two contexts with their packets
// interleaved, one resampled from 16000 Hz with the default histories and one at 15000 Hz carried
// from an explicit history, each for two streams with a reset between them: a working array that
// leaks from one window, stream or context into another shows as a changed byte.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio/sinc_resampler.h"
#include "dispatch/worker_process.h"
#include "dispatch_packets.h"
#include "inference_test_support.h"
#include "pipeline/flow_schedule.h"
#include "pipeline/generation_config.h"
#include "pipeline/speech_tables.h"
#include "pose/feature_decoder.h"
#include "pose/feature_frame.h"
#include "pose/history_normalizer.h"
#include "pose/root_state.h"
#include "protocol/packet_codec.h"
#include "protocol/packet_decoder.h"

namespace morvek {
namespace {

// PCM packet length in samples, for every stream.
constexpr std::size_t kPacketSamples = 4096;
constexpr std::uint32_t kDefaultContext = 1;
constexpr std::uint32_t kExplicitContext = 2;

// The nine models as sessions of their own, made from the images exactly as generated, with the
// worker's session settings.
class PlainModels {
 public:
  // The same runtime the worker uses, but with an environment, options and one session per model
  // created here.
  PlainModels() : api_(*testing::inference_runtime().api()) {
    env_ = make_handle<OrtEnvHandle, OrtEnv>(api_, [&](OrtEnv** out) {
             return api_.CreateEnv(ORT_LOGGING_LEVEL_WARNING, "plain-models", out);
           }).value();
    options_ =
        make_handle<OrtSessionOptionsHandle, OrtSessionOptions>(api_, [&](OrtSessionOptions** out) {
          return api_.CreateSessionOptions(out);
        }).value();
    OrtSessionOptions* o = options_.get();
    // Thread count, log level, full graph optimisation and no spinning follow the worker's
    // settings, because the comparison is byte for byte.
    EXPECT_TRUE(take_status(api_, api_.SetIntraOpNumThreads(o, kIntraOpThreads)));
    EXPECT_TRUE(take_status(api_, api_.SetSessionLogSeverityLevel(o, kSessionLogSeverityFatal)));
    EXPECT_TRUE(take_status(api_, api_.SetSessionGraphOptimizationLevel(o, ORT_ENABLE_ALL)));
    EXPECT_TRUE(
        take_status(api_, api_.AddSessionConfigEntry(o, kIntraOpSpinningKey, kIntraOpSpinningOff)));
    // The images exactly as generated, with no probe swapped in.
    const SpeechResources& resources = testing::generated_resources();
    for (std::size_t i = 0; i < kSpeechModelCount; ++i) {
      const std::vector<std::uint8_t>& image = resources.models[i];
      sessions_[i] =
          make_handle<OrtSessionHandle, OrtSession>(api_, [&](OrtSession** out) {
            return api_.CreateSessionFromArray(env_.get(), image.data(), image.size(), o, out);
          }).value();
    }
    // The mean/std statistics and the two codebooks, parsed as the worker parses them.
    tables_ = parse_speech_tables(resources.stats, resources.codebook).value();
  }

  const SpeechTables& tables() const { return tables_; }

  // `data` is borrowed and must outlive the run. `int64` marks 8-byte integer elements, and all
  // other inputs are 4-byte floats.
  struct Input {
    const char* name;
    const void* data;
    std::vector<std::int64_t> shape;
    bool int64 = false;
  };

  // Runs a model and copies out each named output as floats, or as indices for integer outputs.
  std::vector<std::vector<double>> run(SpeechModel model, std::initializer_list<Input> inputs,
                                       std::vector<const char*> names) {
    // The runtime wraps the caller's buffers in tensors without copying them. The byte length is
    // the product of the shape times 8 or 4.
    OrtMemoryInfo* memory = nullptr;
    EXPECT_TRUE(
        take_status(api_, api_.CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &memory)));
    std::vector<const char*> input_names;
    std::vector<OrtValue*> values;
    for (const Input& in : inputs) {
      std::size_t count = 1;
      for (const std::int64_t d : in.shape) {
        count *= static_cast<std::size_t>(d);
      }
      OrtValue* value = nullptr;
      EXPECT_TRUE(take_status(
          api_,
          api_.CreateTensorWithDataAsOrtValue(
              memory, const_cast<void*>(in.data), count * (in.int64 ? 8 : 4), in.shape.data(),
              in.shape.size(),
              in.int64 ? ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64 : ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT,
              &value)));
      input_names.push_back(in.name);
      values.push_back(value);
    }
    // Null entries let the runtime allocate each output. They are released once copied.
    std::vector<OrtValue*> outputs(names.size(), nullptr);
    EXPECT_TRUE(take_status(
        api_,
        api_.Run(sessions_[static_cast<std::size_t>(model)].get(), nullptr, input_names.data(),
                 values.data(), values.size(), names.data(), names.size(), outputs.data())));
    std::vector<std::vector<double>> results;
    for (OrtValue* output : outputs) {
      OrtTensorTypeAndShapeInfo* info = nullptr;
      ONNXTensorElementDataType type{};
      std::size_t count = 0;
      void* data = nullptr;
      EXPECT_TRUE(take_status(api_, api_.GetTensorTypeAndShape(output, &info)));
      EXPECT_TRUE(take_status(api_, api_.GetTensorElementType(info, &type)));
      EXPECT_TRUE(take_status(api_, api_.GetTensorShapeElementCount(info, &count)));
      EXPECT_TRUE(take_status(api_, api_.GetTensorMutableData(output, &data)));
      std::vector<double> copy(count);
      for (std::size_t i = 0; i < count; ++i) {
        // Doubles hold the float values and integer indices of these models exactly, so one result
        // type serves both.
        switch (type) {
          case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64:
            copy[i] = static_cast<double>(static_cast<const std::int64_t*>(data)[i]);
            break;
          case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32:
            copy[i] = static_cast<const std::int32_t*>(data)[i];
            break;
          default:
            copy[i] = static_cast<const float*>(data)[i];
            break;
        }
      }
      results.push_back(std::move(copy));
      api_.ReleaseTensorTypeAndShapeInfo(info);
      api_.ReleaseValue(output);
    }
    for (OrtValue* value : values) {
      api_.ReleaseValue(value);
    }
    api_.ReleaseMemoryInfo(memory);
    return results;
  }

  // The single named output narrowed back to float. This is lossless because the doubles came from
  // floats or small integers.
  std::vector<float> run_float(SpeechModel model, std::initializer_list<Input> inputs,
                               const char* output) {
    const std::vector<double> values = run(model, inputs, {output}).front();
    return std::vector<float>(values.begin(), values.end());
  }

 private:
  const OrtApi& api_;
  OrtEnvHandle env_;
  OrtSessionOptionsHandle options_;
  std::array<OrtSessionHandle, kSpeechModelCount> sessions_;
  SpeechTables tables_;
};

// One window the plain way: 12 face frames, and either 12 body frames from the origin or the 12
// denormalised feature frames.
struct PlainFrames {
  std::vector<float> face;
  std::vector<float> body;
};

// Mirrors one worker window. The audio is turned into a mel spectrogram, then codebook indices,
// then quantised tokens. Face noise is drawn and integrated, then body noise is drawn, integrated
// and decoded. Each generator is drawn only for its own part, face before body, so the draws line
// up with the worker's.
PlainFrames plain_window(PlainModels& models, NoiseGenerator& face_noise,
                         NoiseGenerator& body_noise, std::span<const float> window,
                         std::span<const float> body_features, std::span<const float> face_history,
                         bool raw_body) {
  const SpeechTables& t = models.tables();
  const std::vector<float> mel =
      models.run_float(SpeechModel::kAudioProc, {{"audio", window.data(), {1, 18250}}}, "mel_spec");
  const auto encoded = models.run(SpeechModel::kAudioEnc, {{"mel_spec", mel.data(), {1, 80, 72}}},
                                  {"q_hubert", "q_beats", "idx_hubert", "idx_beats"});
  std::vector<float> q_hubert;
  std::vector<float> q_beats;
  for (std::size_t token = 0; token < 18; ++token) {
    // Index i picks row i + 1 of the 256-wide codebook. For example, index 0 reads elements 256 to
    // 511.
    const auto row = [&](const std::vector<float>& codebook, double index) {
      const auto first = codebook.begin() + static_cast<std::ptrdiff_t>((index + 1) * 256);
      return std::vector<float>(first, first + 256);
    };
    // Only the index outputs (third and fourth) feed the tokens: 18 rows per codebook, giving 18 ×
    // 256 values each.
    const std::vector<float> h = row(t.hubert_codebook, encoded[2][token]);
    const std::vector<float> b = row(t.beats_codebook, encoded[3][token]);
    q_hubert.insert(q_hubert.end(), h.begin(), h.end());
    q_beats.insert(q_beats.end(), b.begin(), b.end());
  }
  // The 4 × 558 history features give the embedding, and the pooler turns it into 8 × 256 prefix
  // tokens shared by the body denoiser and decoder.
  const std::vector<float> embed =
      models.run_float(SpeechModel::kBodyEmbedding,
                       {{"body_pose_vec", body_features.data(), {1, 4, 558}}}, "history_embed");
  const std::vector<float> prefix =
      models.run_float(SpeechModel::kBodyPrefixPooler,
                       {{"history_embed", embed.data(), {1, 4, 8, 256}}}, "prefix_tokens");
  const std::int64_t face_style = 28;
  const std::int64_t body_style = 18;
  // Zeros serve all three command inputs. The shape {1, 1} reads only the first element of this
  // array.
  const std::array<float, 2> zeros{};

  PlainFrames frames;
  // 624 = 12 frames × 52 face values, drawn before any body noise.
  std::vector<float> x(624);
  for (float& v : x) {
    v = draw_standard_normal(face_noise);
  }
  for (int u = 0; u < 4; ++u) {
    const float time = flow_time(u, 4);
    const std::vector<float> velocity =
        models.run_float(SpeechModel::kFaceDenoiser,
                         {{"x_t", x.data(), {1, 12, 52}},
                          {"t", &time, {1}},
                          {"history_feats", face_history.data(), {1, 4, 52}},
                          {"q_hubert", q_hubert.data(), {1, 18, 256}},
                          {"q_beats", q_beats.data(), {1, 18, 256}},
                          {"style_ids", &face_style, {1}, true}},
                         "velocity");
    // Each Euler step spans the gap between consecutive schedule times, so the four steps cover
    // the schedule from flow_time(0, 4) to flow_time(4, 4).
    const float dt = flow_time(u + 1, 4) - time;
    for (std::size_t i = 0; i < x.size(); ++i) {
      x[i] = x[i] + dt * velocity[i];
    }
  }
  for (std::size_t j = 0; j < x.size(); ++j) {
    // Denormalisation uses channel j % 52. Values outside 0 to 1 are then clamped to the nearest
    // bound.
    const float v = t.face_std[j % 52] * x[j] + t.face_mean[j % 52];
    frames.face.push_back(v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v));
  }

  // 288 = a 9 × 32 latent for the body, from the body generator.
  std::vector<float> z(288);
  for (float& v : z) {
    v = draw_standard_normal(body_noise);
  }
  for (int u = 0; u < 4; ++u) {
    const float time = flow_time(u, 4);
    const std::vector<float> velocity =
        models.run_float(SpeechModel::kBodyDenoiser,
                         {{"x_t", z.data(), {1, 9, 32}},
                          {"t", &time, {1}},
                          {"prefix_tokens", prefix.data(), {1, 8, 256}},
                          {"q_hubert", q_hubert.data(), {1, 18, 256}},
                          {"q_beats", q_beats.data(), {1, 18, 256}},
                          {"style_ids", &body_style, {1}, true},
                          {"cmd_root_xz", zeros.data(), {1, 2}},
                          {"cmd_root_yaw", zeros.data(), {1, 1}},
                          {"cmd_strength", zeros.data(), {1, 2}}},
                         "velocity");
    const float dt = flow_time(u + 1, 4) - time;
    for (std::size_t i = 0; i < z.size(); ++i) {
      z[i] = z[i] + dt * velocity[i];
    }
  }
  std::vector<float> decoded = models.run_float(
      SpeechModel::kBodyDec,
      {{"z", z.data(), {1, 9, 32}}, {"prefix_tokens", prefix.data(), {1, 8, 256}}}, "decoded_body");
  for (std::size_t i = 0; i < decoded.size(); ++i) {
    // Denormalisation runs per channel, i % 558, of the decoded feature frames.
    decoded[i] = t.body_std[i % 558] * decoded[i] + t.body_mean[i % 558];
  }
  if (raw_body) {
    // The explicit-history path keeps the features, which the caller turns into frames and new
    // histories.
    frames.body = std::move(decoded);
  } else {
    features_to_body_frames_from_origin(decoded, 12, frames.body);
  }
  return frames;
}

// A body history whose root walks and turns, with bone offsets: five frames of 427 values.
std::vector<float> moving_body_history() {
  // Five frames with the root stepping 0.1 in x and −0.05 in z per frame. The bone offsets repeat
  // the ramp 0.001 × (i % 40).
  std::vector<float> body = testing::default_body_history();
  for (std::size_t f = 0; f < 5; ++f) {
    float* frame = body.data() + f * BodyFrame::kValues;
    frame[BodyFrame::kRootX] = 0.1f * static_cast<float>(f);
    frame[BodyFrame::kRootZ] = -0.05f * static_cast<float>(f);
    for (std::size_t i = 0; i < BodyFrame::kBoneOffsetValues; ++i) {
      frame[BodyFrame::kBoneOffsets + i] = 0.001f * static_cast<float>(i % 40);
    }
    // Joint 0 rotates by 0.3 + 0.02f radians, so frame 0 gets cos 0.15 and sin 0.15 in components
    // 0 and 2. The identity quaternion checked above is (1, 0, 0, 0).
    const double half = 0.5 * (0.3 + 0.02 * static_cast<double>(f));
    frame[BodyFrame::quaternion(0)] = static_cast<float>(std::cos(half));
    frame[BodyFrame::quaternion(0) + 2] = static_cast<float>(std::sin(half));
  }
  return body;
}

std::vector<float> face_history_values() {
  std::vector<float> face(kHistoryFaceValues);
  for (std::size_t i = 0; i < face.size(); ++i) {
    // A rising ramp from 0.2 in steps of 0.003, normalised later per channel.
    face[i] = 0.2f + 0.003f * static_cast<float>(i);
  }
  return face;
}

// One stream of one context as the client sends it, and the windows it should come back with.
struct StreamPlan {
  std::uint32_t context;
  std::uint32_t epoch;
  std::uint32_t rate;
  std::size_t first_sample;  // of the speech fixture
  std::size_t packets;
  std::uint64_t sequence;  // of its first PCM packet
};

Packet pcm_packet(const StreamPlan& plan, std::size_t index) {
  const std::vector<float>& speech = testing::speech_fixture();
  const auto first =
      speech.begin() + static_cast<std::ptrdiff_t>(plan.first_sample + index * kPacketSamples);
  const std::vector<float> samples(first, first + kPacketSamples);
  Packet p = testing::valid_packet(PacketKind::kPcm, "", kPacketSamples);
  p.payload = testing::float_payload(samples);
  p.header.sample_rate = plan.rate;
  // The offset counts from the start of this stream, not from `first_sample` in the fixture.
  p.header.sample_offset = index * kPacketSamples;
  return testing::on_context(std::move(p), plan.context, plan.epoch, plan.sequence + index);
}

Packet end_packet(const StreamPlan& plan) {
  return testing::end_of_stream(plan.context, plan.epoch, plan.sequence + plan.packets,
                                plan.packets * kPacketSamples);
}

Packet history_packet(std::uint32_t context, std::uint32_t epoch, std::uint64_t sequence) {
  // Same body-then-face order and values as plain_start normalises for the expected run.
  std::vector<float> values = moving_body_history();
  const std::vector<float> face = face_history_values();
  values.insert(values.end(), face.begin(), face.end());
  Packet p = testing::valid_packet(PacketKind::kHistory);
  p.payload = testing::float_payload(values);
  return testing::on_context(std::move(p), context, epoch, sequence);
}

// What a context carries from window to window when it streams from an explicit history.
struct PlainStream {
  std::vector<float> body_history;
  std::vector<float> face_history;
  RootState root;
};

PlainStream plain_start(const SpeechTables& t) {
  const std::vector<float> body = moving_body_history();
  PlainStream stream;
  // The root state comes from the raw body frames before they are encoded.
  stream.root = *root_state_from_history(body);
  EXPECT_EQ(body_frames_to_features(encode_mode::kHistory, body, t.body_mean, t.body_std,
                                    stream.body_history),
            EncodeResult::kOk);
  for (const float v : face_history_values()) {
    // The channel is taken from the count pushed so far, so it cycles through 0 to 51 across the
    // frames.
    const std::size_t i = stream.face_history.size() % 52;
    stream.face_history.push_back((v - t.face_mean[i]) / t.face_std[i]);
  }
  return stream;
}

// The pose-frame packets of one stream the plain way: its 15 kHz audio cut into windows, each run
// against the default histories or the carried one, each sent with the request that completed it.
std::vector<std::vector<std::uint8_t>> plain_stream_frames(PlainModels& models,
                                                           NoiseGenerator& face_noise,
                                                           NoiseGenerator& body_noise,
                                                           const StreamPlan& plan,
                                                           PlainStream* carried) {
  const SpeechTables& t = models.tables();
  // The 15 kHz samples each request adds, through a resampler of its own for the 16 kHz stream.
  std::vector<float> audio;
  // One entry per PCM packet plus a final one for the end of stream, which also holds the
  // resampler's flushed tail. At 15 kHz the last two entries are equal.
  std::vector<std::size_t> total_after;  // after request i (the last one the end of stream)
  SincResampler resampler;
  // Streams already at the intake rate skip the resampler, and their samples are copied straight
  // through.
  if (plan.rate != kIntakeSampleRate) {
    EXPECT_EQ(resampler.set_input_rate(plan.rate), std::nullopt);
  }
  const std::vector<float>& speech = testing::speech_fixture();
  for (std::size_t i = 0; i < plan.packets; ++i) {
    const std::span<const float> samples(speech.data() + plan.first_sample + i * kPacketSamples,
                                         kPacketSamples);
    if (plan.rate == kIntakeSampleRate) {
      audio.insert(audio.end(), samples.begin(), samples.end());
    } else {
      EXPECT_EQ(resampler.resample_to_15k(samples, audio), std::nullopt);
    }
    total_after.push_back(audio.size());
  }
  if (plan.rate != kIntakeSampleRate) {
    EXPECT_EQ(resampler.finish_resampling(audio), std::nullopt);
  }
  total_after.push_back(audio.size());

  // Computed once per stream and reused for every window when there is no carried history.
  std::vector<float> default_features;
  if (carried == nullptr) {
    EXPECT_EQ(body_frames_to_features(encode_mode::kHistory, testing::default_body_history(),
                                      t.body_mean, t.body_std, default_features),
              EncodeResult::kOk);
  }
  std::vector<std::vector<std::uint8_t>> frames;
  // Window k needs 6000(k + 1) samples. For example, 24 packets at 15 kHz give 98304 samples and
  // windows 0 to 15.
  for (std::size_t k = 0; 6000 * k + 6000 <= audio.size(); ++k) {
    std::vector<float> window(18250, 0.0f);
    for (std::size_t j = 0; j < window.size(); ++j) {
      // The window starts 7125 samples before 6000k. Positions outside the audio stay zero, so
      // window 0 opens with 7125 zeros.
      const auto s = static_cast<std::int64_t>(6000 * k + j) - 7125;
      if (s >= 0 && static_cast<std::size_t>(s) < audio.size()) {
        window[j] = audio[static_cast<std::size_t>(s)];
      }
    }
    // The request during which the window fell due: the first whose total reaches its end, or
    // the end of the stream.
    std::size_t request = 0;
    // Window k is due when the total reaches 6000k + 11125, its last sample plus one. At 15 kHz
    // window 0 falls to request 2 (12288 samples), and window 15 (101125) to the end of stream.
    while (request + 1 < total_after.size() && total_after[request] < 6000 * k + 11125) {
      ++request;
    }
    PlainFrames out;
    if (carried == nullptr) {
      out = plain_window(models, face_noise, body_noise, window, default_features,
                         testing::default_face_history(), false);
    } else {
      out = plain_window(models, face_noise, body_noise, window, carried->body_history,
                         carried->face_history, true);
      // The carried root turns the raw features into body frames. The same raw features,
      // normalised, become the next window's body history.
      std::vector<float> body;
      EXPECT_TRUE(feature_chunk_to_body_frames(out.body, carried->root, body));
      EXPECT_TRUE(normalize_body_history(out.body, t.body_mean, t.body_std, carried->body_history));
      EXPECT_TRUE(normalize_face_history(out.face, t.face_mean, t.face_std, carried->face_history));
      // Replaced only after both histories have read the raw features.
      out.body = std::move(body);
    }
    const Packet completing =
        request + 1 < total_after.size() ? pcm_packet(plan, request) : end_packet(plan);
    Packet pose;
    // Copying the completing request's header keeps its context, sequence and request id. The
    // fields below then make it a pose-frame header.
    pose.header = completing.header;
    pose.header.kind = to_wire(PacketKind::kPoseFrames);
    pose.header.sample_offset = 0;
    pose.header.sample_rate = kPoseSampleRate;
    pose.header.channels = 0;
    pose.header.frame_count = kPoseFrameCount;
    pose.header.values_per_frame = kPoseValuesPerFrame;
    // The payload is the face weights followed by the body frames, as in the worker's pose
    // packets.
    out.face.insert(out.face.end(), out.body.begin(), out.body.end());
    pose.payload = testing::float_payload(out.face);
    pose.header.payload_length = static_cast<std::uint32_t>(pose.payload.size());
    frames.push_back(testing::raw_frame(pose));
  }
  return frames;
}

// Every frame the packet loop writes for the requests, with its exit code.
struct LoopRun {
  std::vector<Packet> replies;
  int exit_code = -1;
};

LoopRun run_loop(const std::vector<Packet>& requests) {
  // Temporary files stand in for the loop's input and output descriptors. All requests are written
  // first and rewound, so the loop reads them to end of input.
  std::FILE* in = std::tmpfile();
  std::FILE* out = std::tmpfile();
  for (const Packet& request : requests) {
    const std::vector<std::uint8_t> frame = testing::raw_frame(request);
    std::fwrite(frame.data(), 1, frame.size(), in);
  }
  std::fflush(in);
  std::rewind(in);
  LoopRun run;
  // Each create gets a session loaded from the resources with no swaps.
  run.exit_code = run_packet_loop(
      fileno(in), fileno(out), [](std::unique_ptr<SpeechSession>& slot) -> MaybeError {
        auto session = std::make_unique<OrtSpeechSession>();
        std::string reason;
        if (!load_pipeline(testing::inference_runtime(), session->holder(),
                           testing::resources_with(), reason)) {
          return Error::kModelLoadFailed;
        }
        slot = std::move(session);
        return std::nullopt;
      });
  // The loop has written its frames at the end of the file, so reading must start again from the
  // beginning.
  std::rewind(out);
  std::vector<std::uint8_t> bytes;
  std::array<std::uint8_t, 65536> chunk;
  for (std::size_t n; (n = std::fread(chunk.data(), 1, chunk.size(), out)) > 0;) {
    bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
  }
  PacketDecoder decoder;
  // The whole output must decode as complete packets.
  EXPECT_EQ(decoder.feed(bytes, [&](Packet&& p) { run.replies.push_back(std::move(p)); }),
            std::nullopt);
  std::fclose(in);
  std::fclose(out);
  return run;
}

TEST(InferenceStreamBytes, PosePacketsMatchThePlainComputationByteForByte) {
  // Two streams per context, their requests interleaved packet by packet.
  const std::array<StreamPlan, 4> plans = {
      StreamPlan{kDefaultContext, 3, 16000, 0, 24, 3},
      StreamPlan{kExplicitContext, 5, kIntakeSampleRate, 40000, 24, 4},
      StreamPlan{kDefaultContext, 4, 16000, 150000, 10, 2},
      StreamPlan{kExplicitContext, 6, kIntakeSampleRate, 200000, 10, 3},
  };
  // Both contexts are configured once, with seeds 7 and 11. Nothing configures them again after
  // the resets, so their generators carry on into the second streams.
  std::vector<Packet> requests = {
      testing::ping(1, 1),
      testing::create(kDefaultContext, 3, 1),
      testing::create(kExplicitContext, 5, 1),
      testing::configure(kDefaultContext, 3, 2, 7),
      testing::configure(kExplicitContext, 5, 2, 11),
      history_packet(kExplicitContext, 5, 3),
  };
  // Packet i of stream a, then packet i of stream b, until both run out. Only then come the two
  // ends of stream, a's first.
  const auto interleave = [&](const StreamPlan& a, const StreamPlan& b) {
    for (std::size_t i = 0; i < std::max(a.packets, b.packets); ++i) {
      for (const StreamPlan* plan : {&a, &b}) {
        if (i < plan->packets) {
          requests.push_back(pcm_packet(*plan, i));
        }
      }
    }
    requests.push_back(end_packet(a));
    requests.push_back(end_packet(b));
  };
  interleave(plans[0], plans[1]);
  // Each reset moves its context to a new epoch and restarts its sequences at 1. Context 2 resends
  // the same history at sequence 2, so its second stream's PCM starts at 3.
  requests.push_back(testing::reset(kDefaultContext, 4, 1));
  requests.push_back(testing::reset(kExplicitContext, 6, 1));
  requests.push_back(history_packet(kExplicitContext, 6, 2));
  interleave(plans[2], plans[3]);

  const LoopRun run = run_loop(requests);
  EXPECT_EQ(run.exit_code, kExitEndOfInput);
  std::map<std::uint32_t, std::vector<std::vector<std::uint8_t>>> produced;
  for (const Packet& reply : run.replies) {
    // Any error reply stops the test and prints its text.
    ASSERT_NE(reply.header.kind, to_wire(PacketKind::kErrorReply))
        << std::string(reply.payload.begin(), reply.payload.end());
    if (reply.header.kind == to_wire(PacketKind::kPoseFrames)) {
      // Pose packets are grouped by context in the order the loop wrote them.
      produced[reply.header.context_id].push_back(testing::raw_frame(reply));
    }
  }

  // The plain way, context by context; each context's generators run on across its streams.
  PlainModels models;
  std::map<std::uint32_t, std::vector<std::vector<std::uint8_t>>> expected;
  for (const auto& [context, seed] :
       {std::pair{kDefaultContext, 7u}, std::pair{kExplicitContext, 11u}}) {
    NoiseGenerator face_noise;
    NoiseGenerator body_noise;
    // Both generators of a context start from its configure seed. They persist across that
    // context's two plans, while the carried history restarts for each plan from the resent
    // history.
    seed_rng(face_noise, seed);
    seed_rng(body_noise, seed);
    for (const StreamPlan& plan : plans) {
      if (plan.context != context) {
        continue;
      }
      std::optional<PlainStream> carried;
      if (context == kExplicitContext) {
        carried = plain_start(models.tables());
      }
      const auto frames =
          plain_stream_frames(models, face_noise, body_noise, plan, carried ? &*carried : nullptr);
      expected[context].insert(expected[context].end(), frames.begin(), frames.end());
    }
  }

  for (const std::uint32_t context : {kDefaultContext, kExplicitContext}) {
    SCOPED_TRACE("context " + std::to_string(context));
    ASSERT_EQ(produced[context].size(), expected[context].size());
    // Context 2 alone gives 16 + 6 windows from its 24- and 10-packet streams.
    EXPECT_GT(produced[context].size(), 20u);
    for (std::size_t i = 0; i < expected[context].size(); ++i) {
      // Fatal, so only the first differing packet is reported, with its index within the context.
      ASSERT_EQ(produced[context][i], expected[context][i]) << "pose packet " << i;
    }
  }
}

}  // namespace
}  // namespace morvek
