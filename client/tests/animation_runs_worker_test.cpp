// The fixture run through a worker: the test worker on the speech file and on the tone, the
// command bodies with their result and manifest line, a worker that fails the run and a stop asked
// for, the status codes from owner threads that answer as told, a taken worker slot, and the
// capture command's disk work.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "animation_fixture/fixture_files.h"
#include "animation_fixture/fixture_run.h"
#include "animation_fixture/manifest_store.h"
#include "animation_worker_test_support.h"
#include "client_test_support.h"
#include "common/little_endian.h"
#include "common/named_thread.h"
#include "common/sha256.h"
#include "kit/runtime.h"

namespace {

using namespace worker_test;
using anim::ClientStatus;
using animation_test::Bytes;
using animation_test::ScratchDir;
using platform::shell::Reply;

// Two worker threads, so one task can wait while another runs.
kit::RuntimeOptions runtime_options() {
  kit::RuntimeOptions options;
  options.worker_threads = 2;
  options.name = "runs-test";
  return options;
}

// Spawns the task and waits up to kSafetyNet for its completion; a timeout or a task error throws,
// so a hang fails the test instead of blocking it. The promise is owned through a shared_ptr by
// the completion callback, so it stays alive for a late completion even after run has thrown and
// dropped its future.
template <class T>
T run(kit::Runtime& rt, kit::Task<T> task) {
  auto done = std::make_shared<std::promise<kit::Expected<T, kit::TaskError>>>();
  auto outcome = done->get_future();
  rt.spawn(std::move(task),
           [done](kit::Expected<T, kit::TaskError> r) { done->set_value(std::move(r)); });
  if (outcome.wait_for(kSafetyNet) != std::future_status::ready) {
    throw std::runtime_error("task did not finish");
  }
  auto r = outcome.get();
  if (!r) {
    throw std::runtime_error("task failed");
  }
  return std::move(*r);
}

// The test worker as the verified pack, and a count of the pack checks.
struct TestWorkerDeps {
  TestWorkerFolder folder;
  // The counter sits behind a shared_ptr so the tests can reset and read it while copies of the
  // deps are in use.
  std::shared_ptr<std::atomic<int>> checks = std::make_shared<std::atomic<int>>(0);

  // The lambda captures this, so the TestWorkerDeps must outlive every use of the returned deps.
  // Each pack lookup ignores its path, bumps the check count and returns the test folder's pack.
  anim::FixtureRunDeps deps() const {
    return anim::FixtureRunDeps{
        [this](std::string_view) {
          ++*checks;
          return common::Expected<anim::VerifiedAnimationPack, anim::PackFailure>(folder.pack());
        },
        anim::worker_owner_loop()};
  }
};

// Writes samples floats of the pattern 0.1 × (i % 13) − 0.6 as little-endian at the speech fixture
// path, 4 bytes per sample.
void write_speech(const ScratchDir& dir, std::size_t samples) {
  Bytes bytes;
  for (std::size_t i = 0; i < samples; ++i) {
    common::append_le<float>(bytes, 0.1f * static_cast<float>(i % 13) - 0.6f);
  }
  animation_test::write_file(dir / std::string(anim::kSpeechFixturePath), bytes);
}

class FixtureRunTest : public ::testing::Test {
 protected:
  // After each test, nothing may be left running.
  void TearDown() override { expect_at_rest(); }
  kit::Runtime rt{runtime_options()};
};

TEST_F(FixtureRunTest, SpeechFileOrToneThroughTheTestWorker) {
  struct Case {
    std::size_t speech_samples;  // 0: no file
    std::uint32_t from_fixture;
    std::uint64_t input_samples;
    std::uint64_t chunks;
  };
  // With no file, the 41125-sample tone is used (from_fixture 0, 11 chunks); with a 20000-sample
  // file, that file is used (from_fixture 1, 5 chunks). Every sample must be pushed.
  for (const Case c : {Case{0, 0, 41125, 11}, Case{20000, 1, 20000, 5}}) {
    SCOPED_TRACE(c.speech_samples);
    ScratchDir resources;
    if (c.speech_samples != 0) {
      write_speech(resources, c.speech_samples);
    }
    TestWorkerDeps worker;
    auto result = run(rt, anim::run_fixture_through_worker(resources.path(), worker.deps()));
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(result->from_fixture, c.from_fixture);
    EXPECT_EQ(result->input_samples, c.input_samples);
    EXPECT_EQ(result->chunks, c.chunks);
    EXPECT_EQ(result->samples_pushed, c.input_samples);
    // The expected hash is recomputed from the samples themselves, re-encoded as little-endian
    // floats, so it does not depend on how the run read them.
    const std::vector<float> input = c.speech_samples != 0
                                         ? *anim::read_fixture_speech(resources.path())
                                         : anim::synthetic_tone();
    Bytes le;
    for (const float s : input) {
      common::append_le<float>(le, s);
    }
    EXPECT_EQ(result->input_sha256, common::sha256(le));
    ASSERT_FALSE(result->packets.empty());
    for (const auto& packet : result->packets) {
      // Every packet must carry 22992 bytes and epoch 1.
      EXPECT_EQ(packet.payload.size(), 22992u);
      EXPECT_EQ(packet.epoch, 1u);
    }
  }
}

TEST_F(FixtureRunTest, ToneIsTheSpecifiedSine) {
  const std::vector<float> tone = anim::synthetic_tone();
  // The exact size and exact float equality pin the tone down: sample 17 must equal the same float
  // expression bit for bit.
  ASSERT_EQ(tone.size(), 41125u);
  EXPECT_EQ(tone[0], 0.0f);
  EXPECT_EQ(tone[17], 0.2f * std::sin(17.0f * 0.092153385f));
}

TEST_F(FixtureRunTest, CommandAnswersTheResultAndWritesTheManifestLine) {
  for (const bool with_speech : {false, true}) {
    SCOPED_TRACE(with_speech);
    ScratchDir resources;
    if (with_speech) {
      write_speech(resources, 30000);
    }
    TestWorkerDeps worker;
    ::testing::internal::CaptureStderr();
    // Stderr is captured around the reply because the manifest line is written there.
    const Reply reply = run(rt, anim::fixture_run_reply(resources.path(), worker.deps(),
                                                        [] { return 1700000000000u; }));
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(reply.kind, Reply::Kind::bytes) << client_test::describe(reply);
    // The reply opens with three little-endian 32-bit words (12 bytes): the window count, the
    // frame count and the from-fixture flag, followed by 20496 bytes per window.
    const std::uint32_t windows = common::load_le<std::uint32_t>(reply.bytes.data());
    EXPECT_GT(windows, 0u);
    EXPECT_EQ(reply.bytes.size(), 12 + windows * 20496u);
    // Twelve frames per window; with three windows the frame word is 36.
    EXPECT_EQ(common::load_le<std::uint32_t>(reply.bytes.data() + 4), windows * 12);
    EXPECT_EQ(common::load_le<std::uint32_t>(reply.bytes.data() + 8), with_speech ? 1u : 0u);

    // The manifest is written as exactly one stderr line, prefixed by "p0l-manifest ".
    ASSERT_TRUE(err.starts_with("p0l-manifest {")) << err;
    ASSERT_TRUE(err.ends_with("}\n"));
    EXPECT_EQ(err.find('\n'), err.size() - 1);  // one line
    // Offset 13 skips "p0l-manifest " (12 characters and the space), leaving the JSON object and
    // its newline.
    const auto json = nlohmann::json::parse(err.substr(13));
    EXPECT_EQ(json["createdAtUnixMs"], 1700000000000u);
    EXPECT_EQ(json["layers"].size(), 4u);
    // Layer 1's frame count equals the reply's window count.
    EXPECT_EQ(json["layers"][1]["frames"], windows);
    EXPECT_EQ(json["epoch"]["generation"], 1);
  }
}

// A clock reading of 0 fails the run with animation_failed, and nothing is written to stderr.
TEST_F(FixtureRunTest, ClockBefore1970FailsTheRun) {
  ScratchDir resources;
  TestWorkerDeps worker;
  ::testing::internal::CaptureStderr();
  const Reply reply =
      run(rt, anim::fixture_run_reply(resources.path(), worker.deps(), [] { return 0u; }));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(client_test::describe(reply), "rejected \"animation_failed\"");
}

// A failed pack check answers animation_not_installed, and the test requires the owner loop not to
// have run. A missing resource directory is refused as resource_dir_unavailable.
TEST_F(FixtureRunTest, MissingPackStartsNoThread) {
  ScratchDir resources;
  auto loop_ran = std::make_shared<std::atomic<bool>>(false);
  anim::FixtureRunDeps deps{
      [](std::string_view) {
        return common::Expected<anim::VerifiedAnimationPack, anim::PackFailure>(
            common::fail(anim::PackFailure::invalid));
      },
      [loop_ran](anim::OwnerThreadArgs) { *loop_ran = true; }};
  auto result = run(rt, anim::run_fixture_through_worker(resources.path(), deps));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "animation_not_installed");
  EXPECT_FALSE(*loop_ran);
  EXPECT_EQ(client_test::describe(
                run(rt, anim::fixture_run_reply(std::nullopt, deps, [] { return 1u; }))),
            "rejected \"resource_dir_unavailable\"");
}

// ---- a worker that fails the run, and a stop asked for ----

// The real owner loop, with the caller's side asking for the stop as soon as the run's call is in
// flight.
anim::OwnerLoop stop_asked_during_the_call(std::shared_ptr<ScriptedOps> ops) {
  // The asker waits until a call is in flight (busy) or the session is already closed, then sets
  // closed; checking closed as well lets it end if the run finishes first. It is joined after the
  // owner loop returns, so no thread outlives the loop.
  return [ops](anim::OwnerThreadArgs args) {
    common::NamedThread asker("stop-asker", [closed = args.closed, busy = args.busy] {
      eventually([&] { return busy->load() || closed->load(); });
      closed->store(true);
    });
    anim::worker_owner_loop(ops)(std::move(args));
    asker.join();
  };
}

TEST_F(FixtureRunTest, AWorkerThatFailsTheRunIsAFailureOnlyAStopAskedForIsACancel) {
  struct Case {
    const char* name;
    const char* mode;  // of the test worker
    bool stop_asked;
    const char* answer;
  };
  // Each case sets the test worker's mode. Every failure of the worker must answer
  // animation_failed; only a stop asked for answers animation_cancelled.
  const Case cases[] = {
      {"it dies during a PCM request", "dies pcm", false, "rejected \"animation_failed\""},
      {"it answers a configure with a wrong kind", "wrong-kind configure", false,
       "rejected \"animation_failed\""},
      // The configure deadline (1 s) is the shortest a silent worker can run into.
      {"it stays silent past the configure deadline", "silent configure", false,
       "rejected \"animation_failed\""},
      {"it refuses a PCM request", "error-reply pcm", false, "rejected \"animation_failed\""},
      // Silent, the run could only end by its deadline: the stop decides it.
      {"the stop is asked for during the run", "silent pcm", true,
       "rejected \"animation_cancelled\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir resources;
    TestWorkerFolder folder(c.mode);
    auto ops = std::make_shared<ScriptedOps>();
    anim::FixtureRunDeps deps{
        [&folder](std::string_view) {
          return common::Expected<anim::VerifiedAnimationPack, anim::PackFailure>(folder.pack());
        },
        c.stop_asked ? stop_asked_during_the_call(ops) : anim::worker_owner_loop(ops)};
    const Reply reply =
        run(rt, anim::fixture_run_reply(resources.path(), std::move(deps), [] { return 1u; }));
    EXPECT_EQ(client_test::describe(reply), c.answer);
    // Exactly one worker must have been started, and it must be gone once the reply is in,
    // whatever the outcome.
    ASSERT_EQ(ops->pids().size(), 1u);
    EXPECT_TRUE(process_gone(ops->pids().front())) << "the worker is left behind";
    expect_at_rest();
  }
}

// ---- status codes, from an owner thread that answers as told ----

struct Script {
  // The statuses the scripted owner thread sends at each stage: ready for the open, reply for the
  // one call, exit for the close.
  ClientStatus ready = ClientStatus::ok;
  anim::WorkerReply reply = ClientStatus::ok;
  ClientStatus exit = ClientStatus::ok;
};

// A zero-filled packet of the given size with epoch 1; 22992 bytes is a full packet.
anim::PoseFramePacket packet(std::size_t bytes) {
  anim::PoseFramePacket p;
  p.payload.assign(bytes, 0);
  p.epoch = 1;
  return p;
}

anim::UtteranceResult utterance(std::vector<anim::PoseFramePacket> packets) {
  return anim::UtteranceResult{std::move(packets), 1, 41125};
}

// Sends the ready status; if it is not ok, sends it again as the exit status and ends without
// taking a call. Otherwise it takes at most one call within kSafetyNet, clears busy, answers it,
// then waits for the closed flag before sending the exit status.
anim::OwnerLoop scripted_loop(Script script) {
  return [script](anim::OwnerThreadArgs args) {
    args.ready.send(script.ready);
    if (script.ready != ClientStatus::ok) {
      args.exit.send(script.ready);
      return;
    }
    auto message = args.calls.recv_for(kSafetyNet);
    if (message) {
      // Busy is cleared before the reply is sent.
      args.busy->store(false);
      message->reply.send(script.reply);
    }
    // The exit status is sent only once the session has been closed.
    eventually([&] { return args.closed->load(); });
    args.exit.send(script.exit);
  };
}

TEST_F(FixtureRunTest, StatusesBecomeTheirCodes) {
  const std::vector<anim::PoseFramePacket> good = {packet(22992)};
  struct Case {
    const char* name;
    Script script;
    std::string code;  // "" for success
  };
  // Grouped by the stage that fails: open (ready), call (reply), close (exit). When the call fails
  // with pipe_closed and the close is cancelled, the call's failure decides: animation_failed. A
  // good utterance followed by a cancelled or closed close answers animation_cancelled. One packet
  // of 22991 bytes is an invalid reply, and three full packets succeed.
  const Case cases[] = {
      {"open: pack gone", {ClientStatus::product_binding_unavailable}, "animation_not_installed"},
      {"open: worker unavailable", {ClientStatus::worker_unavailable}, "animation_failed"},
      {"open: slot busy", {ClientStatus::busy}, "animation_failed"},
      {"open: cancelled", {ClientStatus::cancelled}, "animation_cancelled"},
      {"open: stale worker left", {ClientStatus::cleanup_incomplete}, "animation_failed"},
      {"call: timed out", {ClientStatus::ok, ClientStatus::timed_out}, "animation_failed"},
      {"call: closed", {ClientStatus::ok, ClientStatus::closed}, "animation_cancelled"},
      {"call: pack gone",
       {ClientStatus::ok, ClientStatus::product_binding_unavailable},
       "animation_not_installed"},
      {"call: another kind of reply", {ClientStatus::ok, anim::WorkerDone{}}, "animation_failed"},
      {"call: sequence exhausted",
       {ClientStatus::ok, ClientStatus::sequence_exhausted},
       "animation_failed"},
      {"call fails, close cancelled",
       {ClientStatus::ok, ClientStatus::pipe_closed, ClientStatus::cancelled},
       "animation_failed"},
      {"close: cancelled",
       {ClientStatus::ok, utterance(good), ClientStatus::cancelled},
       "animation_cancelled"},
      {"close: closed",
       {ClientStatus::ok, utterance(good), ClientStatus::closed},
       "animation_cancelled"},
      {"close: pack gone",
       {ClientStatus::ok, utterance(good), ClientStatus::product_binding_unavailable},
       "animation_not_installed"},
      {"close: cleanup incomplete",
       {ClientStatus::ok, utterance(good), ClientStatus::cleanup_incomplete},
       "animation_failed"},
      {"no packets", {ClientStatus::ok, utterance({})}, "animation_no_output"},
      {"a short packet",
       {ClientStatus::ok, utterance({packet(22992), packet(22991)})},
       "animation_invalid_reply"},
      {"three packets", {ClientStatus::ok, utterance({good[0], good[0], good[0]})}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir resources;
    anim::FixtureRunDeps deps{
        [](std::string_view) {
          return common::Expected<anim::VerifiedAnimationPack, anim::PackFailure>(
              anim::VerifiedAnimationPack{});
        },
        scripted_loop(c.script)};
    auto result = run(rt, anim::run_fixture_through_worker(resources.path(), deps));
    // An empty code means success, with all three packets passed through.
    if (c.code.empty()) {
      ASSERT_TRUE(result) << result.error().text();
      EXPECT_EQ(result->packets.size(), 3u);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().text(), c.code);
    }
  }
}

// Three full packets give 3 windows and 3 × 12 = 36 frames, and the reply holds 12 + 3 × 20496
// bytes.
TEST_F(FixtureRunTest, ThreePacketsGiveThirtySixFrames) {
  ScratchDir resources;
  const std::vector<anim::PoseFramePacket> three = {packet(22992), packet(22992), packet(22992)};
  anim::FixtureRunDeps deps{
      [](std::string_view) {
        return common::Expected<anim::VerifiedAnimationPack, anim::PackFailure>(
            anim::VerifiedAnimationPack{});
      },
      scripted_loop({ClientStatus::ok, utterance(three)})};
  ::testing::internal::CaptureStderr();
  // Stderr is captured only to keep the manifest line out of the test output.
  const Reply reply = run(rt, anim::fixture_run_reply(resources.path(), deps, [] { return 5u; }));
  ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(reply.kind, Reply::Kind::bytes) << client_test::describe(reply);
  EXPECT_EQ(reply.bytes.size(), 12u + 3u * 20496u);
  EXPECT_EQ(common::load_le<std::uint32_t>(reply.bytes.data()), 3u);
  EXPECT_EQ(common::load_le<std::uint32_t>(reply.bytes.data() + 4), 36u);
}

TEST_F(FixtureRunTest, TakenWorkerSlotFailsTheRunAndTheCapture) {
  TestWorkerFolder holder;
  auto closed = anim::make_shared_flag();
  // A held session, opened with epoch 3, occupies the worker slot for the rest of the test.
  auto held = run(rt, anim::open_worker_session(holder.pack(), closed, 3));
  ASSERT_TRUE(held);

  ScratchDir resources;
  ScratchDir data;
  TestWorkerDeps worker;
  auto result = run(rt, anim::run_fixture_through_worker(resources.path(), worker.deps()));
  ASSERT_FALSE(result);
  // The slot is taken, so the run fails with animation_failed.
  EXPECT_EQ(result.error().text(), "animation_failed");

  const Reply reply = run(rt, anim::manifest_capture_reply(resources.path(), data / "app",
                                                           worker.deps(), [] { return 7u; }));
  EXPECT_EQ(client_test::describe(reply), "rejected \"animation_failed\"");
  // A capture whose run fails creates nothing under the data folder.
  EXPECT_FALSE(std::filesystem::exists(data / "app"));

  // Closing the held session lets the teardown find everything at rest.
  EXPECT_EQ(run(rt, anim::close_worker_session(*held)), ClientStatus::ok);
}

// ---- the capture command's body ----

TEST_F(FixtureRunTest, CaptureWritesTheRunsManifest) {
  ScratchDir resources;
  ScratchDir data;
  write_speech(resources, 25000);
  TestWorkerDeps worker;
  const Reply reply = run(rt, anim::manifest_capture_reply(resources.path(), data / "app",
                                                           worker.deps(), [] { return 42u; }));
  // A successful capture answers with a JSON value, not bytes.
  ASSERT_EQ(reply.kind, Reply::Kind::value) << client_test::describe(reply);
  const auto answer = nlohmann::json::parse(reply.json);
  const Bytes file = animation_test::read_file(data / "app/p0l-manifest/manifest.json");
  EXPECT_EQ(answer["bytes"], file.size());
  EXPECT_EQ(answer["sha256"], common::sha256_hex(file));
  EXPECT_EQ(answer["layerCount"], 4);
  EXPECT_EQ(answer["schemaVersion"], 1);
  EXPECT_EQ(answer["termination"].dump(), R"({"chain-truncated":{"atLayer":"trace-capture"}})");
  const auto manifest = nlohmann::json::parse(file.begin(), file.end());
  // The creation time comes from the injected clock.
  EXPECT_EQ(manifest["createdAtUnixMs"], 42);
  // Layer 0 records the input size: 25000 samples × 4 bytes = 100000.
  EXPECT_EQ(manifest["layers"][0]["bytes"], 25000 * 4);
}

TEST_F(FixtureRunTest, CaptureRefusalsBeforeAndAfterTheRun) {
  ScratchDir resources;
  ScratchDir data;
  TestWorkerDeps worker;
  struct Case {
    const char* name;
    std::optional<std::string> resource_dir;
    std::optional<std::string> data_dir;
    std::function<std::uint64_t()> clock;
    std::string answer;
    int checks;  // pack checks made
  };
  // Missing resource or data folders are refused before any pack check (0 checks); the 1970 clock
  // is refused only after one (1 check).
  const Case cases[] = {
      {"no resource dir", std::nullopt, data / "app", [] { return 1u; },
       "rejected \"resource_dir_unavailable\"", 0},
      {"no data folder", resources.path(), std::nullopt, [] { return 1u; },
       "rejected \"animation_manifest_unavailable\"", 0},
      {"clock before 1970", resources.path(), data / "app", [] { return 0u; },
       "rejected \"animation_failed\"", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter is reset for each case, since the same deps are shared by all of them.
    worker.checks->store(0);
    const Reply reply =
        run(rt, anim::manifest_capture_reply(c.resource_dir, c.data_dir, worker.deps(), c.clock));
    EXPECT_EQ(client_test::describe(reply), c.answer);
    EXPECT_EQ(worker.checks->load(), c.checks);
    // No refusal may create the data folder.
    EXPECT_FALSE(std::filesystem::exists(data / "app"));
  }
}

}  // namespace
