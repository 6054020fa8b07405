// The session factory's codes for each step it can fail at, and the session operations' argument
// checks, which answer before any inference runs.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "build_paths.h"
#include "pipeline/ort_speech_session.h"
#include "pipeline/session_factory.h"

namespace morvek {
namespace {

namespace fs = std::filesystem;

// Opens the runtime library from the build's output folder on the first call only, and every later
// call shares that one object; the creating test asserts it is available before relying on it.
const OrtRuntime& runtime() {
  static const OrtRuntime runtime =
      OrtRuntime::open(std::string(build_paths::kWorkerOutputDir) + "/libonnxruntime.so");
  return runtime;
}

// A session that only tells when it is destroyed.
class MarkerSession final : public SpeechSession {
 public:
  // Holds a reference, so the flag must outlive the session; each test declares its flag before
  // the slot, so the slot and its session are destroyed first and the write lands in a live bool.
  explicit MarkerSession(bool& destroyed) : destroyed_(destroyed) {}
  // The only observable effect of this class, letting a test tell whether the factory released the
  // session that was in the slot.
  ~MarkerSession() override { destroyed_ = true; }
  // Every operation succeeds without doing anything, so only the session's lifetime is under test.
  MaybeError configure(const GenerationSettings&) override { return std::nullopt; }
  void reset() override {}
  MaybeError initialize_history(std::span<const float>, std::span<const float>,
                                std::span<const float>, FramesOut&) override {
    return std::nullopt;
  }
  MaybeError start_stream(std::span<const float>, std::span<const float>) override {
    return std::nullopt;
  }
  MaybeError stream_step(std::span<const float>, FramesOut&) override { return std::nullopt; }
  MaybeError tail(std::span<const float>, std::span<const float>, std::vector<float>&) override {
    return std::nullopt;
  }

 private:
  bool& destroyed_;
};

// Captures the optional path by value, so the reader gives the same answer on each call;
// std::nullopt stands for a reader that could not get the program path.
ExecutablePathReader path_reader(std::optional<std::string> path) {
  return [path] { return path; };
}

// The real path of the build's morvek: /proc/self/exe gives real paths, and verification refuses
// a link anywhere on the way.
std::string built_worker_path() {
  // fs::canonical resolves every link on the way and throws if the path does not exist.
  return fs::canonical(build_paths::kMorvekPath).string();
}

// Each case fails at a different step of creation, and every failure must leave the slot's old
// session in place and alive.
TEST(SessionFactory, FailuresAnswerTheirCodesAndLeaveTheSlotAlone) {
  // Default-constructed, so no library is loaded; the last case uses it to reach the
  // missing-runtime code with an otherwise valid program path.
  const OrtRuntime no_runtime;
  const struct {
    const char* name;
    const OrtRuntime& runtime;
    std::optional<std::string> program;
    Error expected;
  } cases[] = {
      {"program path unreadable or cut", runtime(), std::nullopt, Error::kWorkerUnavailable},
      {"no resource folder", runtime(), "/nonexistent-morvek-pack/morvek", Error::kResourceMissing},
      {"a program path without a folder", runtime(), "morvek", Error::kInvalidBinding},
      {"a folder with a refused name", runtime(), "/tmp/pack./morvek", Error::kInvalidBinding},
      {"no runtime library", no_runtime, built_worker_path(), Error::kWorkerUnavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool destroyed = false;
    std::unique_ptr<SpeechSession> slot = std::make_unique<MarkerSession>(destroyed);
    const SpeechSession* before = slot.get();
    // The slot is passed by reference and is replaced only on success.
    EXPECT_EQ(create_speech_session(c.runtime, path_reader(c.program), slot), c.expected);
    // Same pointer and no destruction means the factory neither swapped nor reset the slot on
    // failure.
    EXPECT_EQ(slot.get(), before);
    EXPECT_FALSE(destroyed);
  }
}

TEST(SessionFactory, CreatesALoadedSessionInTheSlot) {
  // Without the library the factory answers kWorkerUnavailable, as the failure cases show, so the
  // rest of this test would be meaningless.
  ASSERT_TRUE(runtime().available());
  bool destroyed = false;
  std::unique_ptr<SpeechSession> slot = std::make_unique<MarkerSession>(destroyed);
  ASSERT_EQ(create_speech_session(runtime(), path_reader(built_worker_path()), slot), std::nullopt);
  EXPECT_TRUE(destroyed);  // the session that was there is replaced
  // The slot must now hold the concrete ONNX Runtime session, not the marker it started with.
  const auto* session = dynamic_cast<const OrtSpeechSession*>(slot.get());
  ASSERT_NE(session, nullptr);
  // A new session is loaded with a pipeline but not yet configured, and has no stream until
  // start_stream succeeds.
  EXPECT_TRUE(session->holder().loaded);
  EXPECT_FALSE(session->holder().configured);
  EXPECT_NE(session->holder().pipeline, nullptr);
  EXPECT_FALSE(session->stream_ready());
}

// A default-constructed session has no pipeline, so any request that passes the length checks ends
// in kInferenceFailed instead of running a model.
TEST(OrtSpeechSession, ArgumentChecksAnswerBeforeAnyInference) {
  OrtSpeechSession session;
  // Lengths one short and one long on each side of the exact window size.
  const std::vector<float> window(kWindowSamples), short_window(kWindowSamples - 1),
      long_window(kWindowSamples + 1);
  const std::vector<float> body(kHistoryBodyValues), face(kHistoryFaceValues);
  const std::vector<float> short_body(kHistoryBodyValues - 1), long_face(kHistoryFaceValues + 1);
  const std::vector<float> first(kTailFirstSourceValues), remaining(kTailRemainingSourceValues);
  FramesOut frames;
  // A marker value in the output, so the end of the test can show that no failing call wrote to
  // it.
  frames.face = {1.0f};
  std::vector<float> tail_out;

  // Each argument is checked on its own: one wrong length among otherwise right ones is enough for
  // kInvalidPacket.
  EXPECT_EQ(session.initialize_history(short_window, body, face, frames), Error::kInvalidPacket);
  EXPECT_EQ(session.initialize_history(long_window, body, face, frames), Error::kInvalidPacket);
  EXPECT_EQ(session.initialize_history(window, short_body, face, frames), Error::kInvalidPacket);
  EXPECT_EQ(session.initialize_history(window, body, long_face, frames), Error::kInvalidPacket);
  EXPECT_EQ(session.start_stream(short_body, face), Error::kInvalidPacket);
  EXPECT_EQ(session.start_stream(body, long_face), Error::kInvalidPacket);
  // Before a stream is started: stream_step and tail refuse whatever they are given.
  EXPECT_EQ(session.stream_step(window, frames), Error::kInvalidPacket);
  // tail answers kInvalidBinding rather than kInvalidPacket, even with inputs of the declared
  // sizes.
  EXPECT_EQ(session.tail(first, remaining, tail_out), Error::kInvalidBinding);

  // A session with no pipeline cannot serve well-formed requests either.
  EXPECT_EQ(session.initialize_history(window, body, face, frames), Error::kInferenceFailed);
  EXPECT_EQ(session.start_stream(body, face), Error::kInferenceFailed);
  // A failed start_stream does not mark the stream ready.
  EXPECT_FALSE(session.stream_ready());
  EXPECT_EQ(frames.face, std::vector<float>{1.0f});  // failures leave the outputs alone
  EXPECT_TRUE(frames.body.empty());
}

}  // namespace
}  // namespace morvek
