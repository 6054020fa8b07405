// Loading the speech pipeline from in-memory images: the loaded state, and each way a load is
// refused with the reason that decides the protocol code.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "build_paths.h"
#include "common/little_endian.h"
#include "pipeline/speech_pipeline.h"
#include "runtime/ort_tensors.h"

namespace morvek {
namespace {

namespace fs = std::filesystem;

// Reads the whole named file into a buffer sized up front by file_size, which throws if the file
// is missing.
std::vector<std::uint8_t> read_generated(std::string_view name) {
  const fs::path path = fs::path(build_paths::kSpeechResourcesDir) / name;
  std::vector<std::uint8_t> bytes(fs::file_size(path));
  std::ifstream(path, std::ios::binary)
      .read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

// The generated files, read afresh (a load takes its resources by move).
SpeechResources generated_resources() {
  // Built anew on each call because load_pipeline takes its resources by move, so one set cannot
  // serve two loads.
  SpeechResources r;
  for (std::size_t i = 0; i < kSpeechModelCount; ++i) {
    r.models[i] = read_generated(kSpeechResourceTable[i].name);
  }
  r.stats = read_generated("raduvuza_stats.bin");
  r.codebook = read_generated("raduvuza_codebook.bin");
  return r;
}

// The generated tables with one-byte stand-ins for the model images: enough for every refusal
// that comes before the first session is made, without the cost of the real images.
SpeechResources light_resources() {
  // Each model image is one byte, so these pass the image-size limits and leave only the table
  // checks or the runtime to refuse a load.
  SpeechResources r;
  for (auto& model : r.models) {
    model.assign(1, 0x08);
  }
  r.stats = read_generated("raduvuza_stats.bin");
  r.codebook = read_generated("raduvuza_codebook.bin");
  return r;
}

const OrtRuntime& runtime() {
  static const OrtRuntime runtime =
      OrtRuntime::open(std::string(build_paths::kWorkerOutputDir) + "/libonnxruntime.so");
  return runtime;
}

// Each byte is (i * 131 + 7) truncated to eight bits: i = 0 gives 7, i = 1 gives 138, and i = 2
// gives 269 mod 256 = 13.
std::vector<std::uint8_t> garbage(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<std::uint8_t>(i * 131 + 7);
  }
  return bytes;
}

// The holder and the reason start out dirty, so the test shows that a successful load resets
// configuration, settings, command values and the reason.
TEST(PipelineLoad, GeneratedResourcesLoadIntoAReadyPipeline) {
  ASSERT_TRUE(runtime().available());
  PipelineHolder holder;
  holder.configured = true;
  holder.settings.seed = 7;
  holder.command_values[2] = 1.0f;
  std::string reason = "stale";
  SpeechResources resources = generated_resources();
  ASSERT_TRUE(load_pipeline(runtime(), holder, std::move(resources), reason)) << reason;

  EXPECT_TRUE(holder.loaded);
  EXPECT_FALSE(holder.configured);
  // The load puts the settings back to these defaults whatever seed was set before.
  EXPECT_EQ(holder.settings, (GenerationSettings{4, 4, 18, 28, -1}));
  EXPECT_EQ(holder.command_values, (std::array<float, kCommandValueCount>{}));
  EXPECT_EQ(reason, "");
  // The images and data files are released once the sessions and tables are made from them.
  for (const std::vector<std::uint8_t>& image : resources.models) {
    EXPECT_EQ(image.capacity(), 0u);
  }
  EXPECT_EQ(resources.stats.capacity(), 0u);
  EXPECT_EQ(resources.codebook.capacity(), 0u);

  ASSERT_NE(holder.pipeline, nullptr);
  const SpeechPipeline& p = *holder.pipeline;
  EXPECT_EQ(p.api, runtime().api());
  EXPECT_TRUE(p.env && p.options);
  for (std::size_t i = 0; i < kSpeechModelCount; ++i) {
    EXPECT_NE(p.sessions[i].get(), nullptr) << kSpeechResourceTable[i].name;
  }
  EXPECT_EQ(p.face_dimension, 52u);
  EXPECT_EQ(p.body_feature_dimension, 558u);
  EXPECT_EQ(p.body_mean.size(), 558u);
  EXPECT_EQ(p.body_std.size(), 558u);
  EXPECT_EQ(p.face_mean.size(), 52u);
  EXPECT_EQ(p.face_std.size(), 52u);
  EXPECT_EQ(p.body_mean[4], 1.0f);
  // 262400 floats is 1025 rows of 256 values, the same layout the codebook lookup test builds by
  // hand.
  EXPECT_EQ(p.hubert_codebook.size(), 262400u);
  const std::vector<std::uint8_t> codebook = read_generated("raduvuza_codebook.bin");
  // This offset is 20 bytes beyond the 1049600 bytes that the first table's 262400 floats take up.
  EXPECT_EQ(p.beats_codebook[0], common::load_le<float>(codebook.data() + 1049620));
  EXPECT_FALSE(p.seeded);

  // The sessions sit in table order: the first one is the audio front end.
  const std::vector<float> audio(18250, 0.25f);
  // 18250 samples is one window's length, and the front end must return a 1 x 80 x 72 float mel
  // tensor for it.
  const std::vector<std::int64_t> shape = {1, 18250};
  const TensorInput input{"audio", audio.data(), shape, TensorElement::kFloat};
  const std::vector<const char*> names = {"mel_spec"};
  auto run =
      run_ort_session(*p.api, p.session(SpeechModel::kAudioProc), std::span(&input, 1), names);
  ASSERT_TRUE(run.has_value()) << run.error().message;
  std::vector<float> mel;
  EXPECT_EQ(read_float_tensor(*p.api, (*run)[0].get(), std::vector<std::int64_t>{1, 80, 72}, mel),
            true);
}

// Each case changes light resources in one way and names the reason the load must report.
struct RefusedLoad {
  const char* name;
  std::function<void(SpeechResources&)> arrange;
  std::string_view reason;
};

// The real first two model images, for the cases that fail at the runtime's second session.
std::vector<std::uint8_t> real_image(std::size_t index) {
  return read_generated(kSpeechResourceTable[index].name);
}

TEST(PipelineLoad, RefusedLoadsLeaveTheHolderEmptyWithTheirReason) {
  // The cases run in checking order: image limits, then tables, then sessions in the runtime.
  const RefusedLoad cases[] = {
      {"an empty model image", [](SpeechResources& r) { r.models[3].clear(); },
       load_reason::kInvalidResources},
      {"a model image over 64 MiB",
       [](SpeechResources& r) { r.models[5].assign(kMaxModelSize + 1, 0); },
       load_reason::kInvalidResources},
      {"model images over 160 MiB together",
       [](SpeechResources& r) {
         // Each of the three images stays one byte under the per-image limit, so only their
         // combined size can cause the refusal.
         for (std::size_t i : {5u, 6u, 7u}) {
           r.models[i].assign(kMaxModelSize - 1, 0);
         }
       },
       load_reason::kInvalidResources},
      {"image limits are checked before the tables",
       [](SpeechResources& r) {
         // Both the images and the tables are broken here, and kInvalidResources is expected,
         // which shows the images are checked first.
         r.models[0].clear();
         r.stats.clear();
       },
       load_reason::kInvalidResources},
      {"statistics with a zero deviation",
       [](SpeechResources& r) { common::store_le<float>(r.stats.data() + 2244, 0.0f); },
       load_reason::kInvalidTables},
      {"codebook with a wrong magic", [](SpeechResources& r) { r.codebook[1] = 'b'; },
       load_reason::kInvalidTables},
      {"codebook version 2",
       [](SpeechResources& r) { common::store_le<std::uint32_t>(r.codebook.data() + 4, 2); },
       load_reason::kInvalidTables},
      {"a model image the runtime cannot parse",
       [](SpeechResources& r) { r.models[0] = garbage(1086378); }, load_reason::kModelLoadFailed},
      {"a model image cut in half after a session was made",
       [](SpeechResources& r) {
         // The real images 0 and 1 let the first session be made and the second fail, so a load
         // that fails partway through still leaves no pipeline.
         r.models[0] = real_image(0);
         r.models[1] = real_image(1);
         r.models[1].resize(r.models[1].size() / 2);
       },
       load_reason::kModelLoadFailed},
  };
  for (const RefusedLoad& c : cases) {
    SCOPED_TRACE(c.name);
    SpeechResources resources = light_resources();
    c.arrange(resources);
    PipelineHolder holder;
    // The holder is new, so a null pipeline after the failure is what this holder started with.
    holder.loaded = true;  // cleared first, whatever happens next
    std::string reason;
    EXPECT_FALSE(load_pipeline(runtime(), holder, std::move(resources), reason));
    EXPECT_EQ(reason, c.reason);
    EXPECT_FALSE(holder.loaded);
    EXPECT_EQ(holder.pipeline, nullptr);
  }
}

// A default-made OrtRuntime has no library loaded, so load_pipeline cannot create any session.
TEST(PipelineLoad, WithoutTheRuntimeTheLoadIsWorkerUnavailable) {
  const OrtRuntime none;
  PipelineHolder holder;
  std::string reason;
  EXPECT_FALSE(load_pipeline(none, holder, light_resources(), reason));
  EXPECT_EQ(reason, load_reason::kWorkerUnavailable);
  EXPECT_FALSE(holder.loaded);

  // Broken tables are still told apart first.
  SpeechResources broken = light_resources();
  // A bad codebook gives kInvalidTables rather than kWorkerUnavailable, so the tables are checked
  // before the runtime's availability.
  broken.codebook[0] = 'X';
  EXPECT_FALSE(load_pipeline(none, holder, std::move(broken), reason));
  EXPECT_EQ(reason, load_reason::kInvalidTables);
}

// This differs from the refused-load cases: here a pipeline already exists before the failed load.
TEST(PipelineLoad, AFailedReloadKeepsThePreviousPipelineButNotLoaded) {
  PipelineHolder holder;
  std::string reason;
  ASSERT_TRUE(load_pipeline(runtime(), holder, generated_resources(), reason));
  const SpeechPipeline* previous = holder.pipeline.get();

  SpeechResources resources = light_resources();
  // 4096 bytes of garbage pass the image limits and the table checks and fail only when the
  // runtime parses them.
  resources.models[0] = garbage(4096);
  EXPECT_FALSE(load_pipeline(runtime(), holder, std::move(resources), reason));
  EXPECT_EQ(reason, load_reason::kModelLoadFailed);
  EXPECT_FALSE(holder.loaded);
  // The old pipeline object stays in place, but loaded is false, and that flag is what marks the
  // holder as unusable.
  EXPECT_EQ(holder.pipeline.get(), previous);
}

}  // namespace
}  // namespace morvek
