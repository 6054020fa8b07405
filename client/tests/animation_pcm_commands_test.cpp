// The PCM commands' edge cases through the dispatcher on the test worker: one table of command
// sequences, then the cases that need a worker that hangs or misreports (busy and cancel during a
// start or a push, a close that does not end cleanly).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <future>
#include <limits>
#include <string>
#include <vector>

#include "animation_pcm/pcm_port.h"
#include "animation_pcm_test_support.h"
#include "kit/oneshot.h"

namespace {

using namespace pcm_test;

// The reply text that the step table expects when a command succeeds and answers a null value
// rather than bytes.
const std::string kNull = "value null";
// Builds the text a refused command answers with, so table entries can name only the error code,
// e.g. code("animation_pcm_busy") gives rejected "animation_pcm_busy".
std::string code(const char* c) {
  return std::string("rejected \"") + c + "\"";
}

// One step: a command, its payload, and its answer as `describe` writes it.
struct Step {
  const char* command;
  Payload payload;
  std::string answer;
};

Payload json(std::string_view text) {
  return json_payload(text);
}

// A body of n zero bytes. Its size alone decides whether the frame checks pass, so these rows test
// length rules apart from sample values.
Payload raw_bytes(std::size_t n) {
  return Payload(Bytes(n, 0));
}

// A correctly sized 64-sample tone with one NaN in it, so a push is refused on its values alone
// and not on its length.
Payload nan_block() {
  auto samples = tone(64);
  samples[40] = std::numeric_limits<float>::quiet_NaN();
  return floats_payload(samples);
}

// The object form of generationConfig. The settings scenario uses the five-element array form
// instead, so the parser is exercised with both shapes.
const char* kConfig =
    R"("generationConfig":{"bodySteps":4,"faceSteps":4,"bodyStyle":18,"faceStyle":28,"seed":1})";

// Every start in the forms, settings and history scenarios runs at 24000 Hz, so those rows can
// only fail for the members passed in here.
std::string start_with(const std::string& members) {
  return R"({"inputRate":24000,)" + members + "}";
}

// A history whose one quaternion is off by `scale`, or whose source is one value short.
std::string history_with(float scale, bool short_source = false) {
  // Five body frames. The poked index scales one value, so 1.01f pushes it out of the accepted
  // range while 1.0f leaves the history valid.
  auto source = worker_test::body_frames(5);
  source[3 * 427 + 183 + 8] *= scale;
  if (short_source) {
    source.pop_back();
  }
  return history_json(source, worker_test::face_history());
}

// A tail request for owner whose frame poke_frame has one value replaced. Frames 0 to 4 land in
// the 5-frame history and later ones in the 13-frame source, so frame 17 maps to source frame 12,
// the last one.
Bytes tail_with(std::uint64_t owner, std::size_t poke_frame, float value) {
  auto history = worker_test::body_frames(5);
  auto source = worker_test::body_frames(13);
  std::vector<float>& frames = poke_frame < 5 ? history : source;
  const std::size_t frame = poke_frame < 5 ? poke_frame : poke_frame - 5;
  frames[frame * 427 + 183 + 4 * 60] = value;  // the frame's last quaternion's first value
  return tail_request(owner, history, source);
}

// Pads with zeros or truncates to exactly n bytes, so a valid request can be made one size off.
Bytes resized(Bytes b, std::size_t n) {
  b.resize(n, 0);
  return b;
}

struct Scenario {
  const char* name;
  std::vector<Step> steps;
};

// Each scenario runs on a fresh app in order. Steps depend on earlier ones in the same scenario,
// such as a start that leaves the port busy, so rows must not be reordered across that state.
std::vector<Scenario> scenarios() {
  // A realtime start for owner 5 at 24000 Hz. Owner 5 is the id that later drain, cancel and tail
  // rows match or deliberately miss.
  const std::string realtime5 = realtime_start_json(24000, 5);
  return {
      {"rate bounds come first",
       {{"animation_pcm_start",
         json(
             R"({"inputRate":7999,"ownerId":0,"streamKind":"realtime","generationConfig":[3,4,99,99,0]})"),
         code("animation_pcm_rate_rejected")},
        {"animation_pcm_start", json(R"({"inputRate":192001})"),
         code("animation_pcm_rate_rejected")},
        {"animation_pcm_start", json(R"({"inputRate":8000})"), kNull},
        {"animation_pcm_finish", json("{}"), "bytes 12"},
        {"animation_pcm_start", json(R"({"inputRate":192000})"), kNull}}},
      {"owner bounds",
       {{"animation_pcm_start", json(R"({"inputRate":8000,"ownerId":0})"),
         code("animation_pcm_owner_rejected")},
        {"animation_pcm_start", json(R"({"inputRate":8000,"ownerId":9007199254740992})"),
         code("animation_pcm_owner_rejected")},
        {"animation_pcm_start", json(R"({"inputRate":8000,"ownerId":9007199254740991})"), kNull},
        {"animation_pcm_drain_pose", json(R"({"ownerId":9007199254740991})"), "bytes 24"}}},
      {"forms",
       {{"animation_pcm_start",
         json(start_with(std::string(kConfig) + R"(,"streamKind":"realtime","initialHistory":)" +
                         history_with(1.0f))),
         code("animation_pcm_invalid_stream")},
        {"animation_pcm_start",
         json(start_with(R"("ownerId":3,"streamKind":"realtime","initialHistory":)" +
                         history_with(1.0f))),
         code("animation_pcm_invalid_stream")},
        {"animation_pcm_start",
         json(start_with(std::string(kConfig) + R"(,"ownerId":3,"streamKind":"realtime")")),
         code("animation_pcm_invalid_stream")},
        {"animation_pcm_start", json(start_with(R"("initialHistory":)" + history_with(1.0f))),
         code("animation_pcm_invalid_history")}}},
      {"settings",
       {{"animation_pcm_start", json(start_with(R"("generationConfig":[4,4,83,0,0])")),
         code("animation_pcm_config_rejected")},
        {"animation_pcm_start", json(start_with(R"("generationConfig":[4,4,-1,0,0])")),
         code("animation_pcm_config_rejected")},
        {"animation_pcm_start", json(start_with(R"("generationConfig":[4,4,0,97,0])")),
         code("animation_pcm_config_rejected")},
        {"animation_pcm_start", json(start_with(R"("generationConfig":[3,4,0,0,0])")),
         code("animation_pcm_config_rejected")},
        {"animation_pcm_start", json(start_with(R"("generationConfig":[4,5,0,0,0])")),
         code("animation_pcm_config_rejected")},
        {"animation_pcm_start", json(start_with(R"("generationConfig":[4,4,82,96,-2147483648])")),
         kNull}}},
      {"history values",
       {{"animation_pcm_start",
         json(start_with(std::string(kConfig) + R"(,"initialHistory":)" + history_with(1.01f))),
         code("animation_pcm_invalid_history")},
        {"animation_pcm_start",
         json(
             start_with(std::string(kConfig) + R"(,"initialHistory":)" + history_with(1.0f, true))),
         code("animation_pcm_invalid_history")},
        {"animation_pcm_start",
         json(start_with(std::string(kConfig) + R"(,"initialHistory":)" + history_with(1.0f))),
         kNull}}},
      {"push bodies are judged before the port",
       {{"animation_pcm_push", json("{}"), code("animation_pcm_requires_bytes")},
        {"animation_pcm_push_pose", raw_bytes(0), code("animation_pcm_invalid_frame")},
        {"animation_pcm_push", raw_bytes(3), code("animation_pcm_invalid_frame")},
        {"animation_pcm_push_pose", raw_bytes(16388), code("animation_pcm_invalid_frame")},
        {"animation_pcm_push", nan_block(), code("animation_pcm_invalid_frame")},
        {"animation_pcm_push", raw_bytes(16384), code("animation_pcm_not_started")}}},
      {"idle port",
       {{"animation_pcm_push_pose", pcm(64), code("animation_pcm_not_started")},
        {"animation_pcm_drain_pose", json(R"({"ownerId":1})"),
         code("animation_pcm_owner_rejected")},
        {"animation_pcm_finish", json("{}"), "bytes 12"},
        {"animation_pcm_finish_pose", json("{}"), "bytes 24"},
        {"animation_pcm_cancel", json("{}"), kNull},
        {"animation_pcm_source_tail", Payload(tail_request(1)),
         code("animation_pcm_owner_rejected")}}},
      {"one stream at a time; finish and drain end pushing",
       {{"animation_pcm_start", json(realtime5), kNull},
        {"animation_pcm_start", json(R"({"inputRate":8000})"), code("animation_pcm_busy")},
        // 3 x 4096 samples at 24000 Hz are 7680 at 15000 Hz: no window while streaming, one at
        // the end.
        {"animation_pcm_push_pose", pcm(4096), "bytes 24"},
        {"animation_pcm_push_pose", pcm(4096), "bytes 24"},
        {"animation_pcm_push_pose", pcm(4096), "bytes 24"},
        {"animation_pcm_drain_pose", json(R"({"ownerId":6})"),
         code("animation_pcm_owner_rejected")},
        {"animation_pcm_drain_pose", json(R"({"ownerId":5})"), "bytes 23016"},
        {"animation_pcm_drain_pose", json(R"({"ownerId":5})"), "bytes 24"},
        {"animation_pcm_push", pcm(64), code("animation_pcm_not_started")},
        {"animation_pcm_finish", json("{}"), "bytes 12"},
        {"animation_pcm_push", pcm(64), code("animation_pcm_not_started")},
        {"animation_pcm_start", json(R"({"inputRate":8000})"), kNull},
        {"animation_pcm_drain_pose", json(R"({"ownerId":5})"),
         code("animation_pcm_owner_rejected")},
        {"animation_pcm_finish_pose", json("{}"), "bytes 24"}}},
      {"default limit: a push that reaches 300000 passes, one past it changes nothing",
       {}},  // filled below
      {"cancel reaches only its own owner",
       {{"animation_pcm_start", json(realtime5), kNull},
        {"animation_pcm_cancel", json(R"({"ownerId":6})"), kNull},
        {"animation_pcm_cancel", json("{}"), kNull},
        {"animation_pcm_push_pose", pcm(64), "bytes 24"},
        {"animation_pcm_cancel", json(R"({"ownerId":5})"), kNull},
        {"animation_pcm_push_pose", pcm(64), code("animation_pcm_cancelled")},
        {"animation_pcm_drain_pose", json(R"({"ownerId":5})"), code("animation_pcm_cancelled")},
        {"animation_pcm_finish", json("{}"), code("animation_pcm_cancelled")},
        {"animation_pcm_push", pcm(64), code("animation_pcm_not_started")},
        {"animation_pcm_start", json(R"({"inputRate":16000})"), kNull},
        {"animation_pcm_cancel", json(R"({"ownerId":5})"), kNull},
        {"animation_pcm_push", pcm(64), "bytes 12"},
        {"animation_pcm_cancel", json("{}"), kNull},
        {"animation_pcm_push", pcm(64), code("animation_pcm_cancelled")}}},
      {"tail requests",
       {{"animation_pcm_start", json(realtime5), kNull},
        {"animation_pcm_source_tail", json("{}"), code("animation_pcm_requires_bytes")},
        {"animation_pcm_source_tail", Payload(resized(tail_request(5), 30751)),
         code("animation_pcm_invalid_tail")},
        {"animation_pcm_source_tail", Payload(resized(tail_request(5), 30753)),
         code("animation_pcm_invalid_tail")},
        {"animation_pcm_source_tail", Payload(tail_request(0)),
         code("animation_pcm_owner_rejected")},
        {"animation_pcm_source_tail", Payload(tail_request(9007199254740992ULL)),
         code("animation_pcm_owner_rejected")},
        {"animation_pcm_source_tail", Payload(tail_with(5, 17, 1.002f)),
         code("animation_pcm_invalid_tail")},
        {"animation_pcm_source_tail",
         Payload(tail_with(5, 2, std::numeric_limits<float>::quiet_NaN())),
         code("animation_pcm_invalid_tail")},
        {"animation_pcm_source_tail", Payload(tail_with(5, 17, 1.0009f)), "bytes 102496"},
        {"animation_pcm_push", pcm(64), code("animation_pcm_not_started")},
        {"animation_pcm_drain_pose", json(R"({"ownerId":5})"),
         code("animation_pcm_owner_rejected")},
        {"animation_pcm_source_tail", Payload(tail_request(5)),
         code("animation_pcm_owner_rejected")},
        {"animation_pcm_start", json(realtime5), kNull},
        {"animation_pcm_source_tail", Payload(tail_request(4)),
         code("animation_pcm_owner_rejected")},
        {"animation_pcm_push_pose", pcm(4096), "bytes 24"},
        {"animation_pcm_finish", json("{}"), "bytes 12"},
        {"animation_pcm_source_tail", Payload(tail_request(5)),
         code("animation_pcm_owner_rejected")}}},
  };
}

// Each scenario's app lives in its own block, so its destructor has finished before expect_at_rest
// checks that nothing is left running.
TEST(PcmCommands, EdgeCasesThroughTheDispatcher) {
  auto folder = std::make_shared<worker_test::TestWorkerFolder>();
  // Binding a reference to the temporary vector is valid because the range-for keeps it alive for
  // the whole loop. The steps are mutable, so payloads can be moved out below.
  for (Scenario& s : scenarios()) {
    SCOPED_TRACE(s.name);
    // The one scenario with no steps is built here. 73 × 4096 = 299008, plus 991 gives 299999, so
    // a 2-sample push would reach 300001 and is refused. A 1-sample push then reaches exactly
    // 300000 and passes, and one more is refused again.
    if (s.steps.empty()) {
      // 73 full pushes and one of 991 samples make 299999; 2 more are refused, 1 more is not.
      s.steps.push_back({"animation_pcm_start", json(R"({"inputRate":15000})"), kNull});
      for (int i = 0; i < 73; ++i) {
        s.steps.push_back({"animation_pcm_push", pcm(4096), ""});
      }
      s.steps.push_back({"animation_pcm_push", pcm(991), ""});
      s.steps.push_back({"animation_pcm_push", pcm(2), code("animation_pcm_too_long")});
      s.steps.push_back({"animation_pcm_push", pcm(1), ""});
      s.steps.push_back({"animation_pcm_push", pcm(1), code("animation_pcm_too_long")});
    }
    {
      PcmApp app(test_worker_environment(folder));
      // Steps run in order against the same app, which keeps its stream state between them.
      for (std::size_t i = 0; i < s.steps.size(); ++i) {
        Step& step = s.steps[i];
        SCOPED_TRACE(std::to_string(i) + " " + step.command);
        // The payload is moved out, so each scenario's steps can be run only once. scenarios() is
        // therefore called fresh for each test run.
        const std::string got = app.answer(step.command, std::move(step.payload));
        if (step.answer.empty()) {
          EXPECT_TRUE(got.starts_with("bytes ")) << got;
        } else {
          EXPECT_EQ(got, step.answer);
        }
      }
    }
    worker_test::expect_at_rest();
  }
}

TEST(PcmCommands, SampleLimitsOfTheThreeForms) {
  auto folder = std::make_shared<worker_test::TestWorkerFolder>();
  // The table expects the plain limit to stay at 300000 samples whatever the rate. A
  // generationConfig start at 48000 Hz gets 1920000 (40 s at that rate), and a realtime start at
  // 48000 Hz gets 43200000 (900 s).
  const struct {
    std::string start;
    std::uint64_t limit;
  } cases[] = {
      {R"({"inputRate":48000})", 300000},
      {R"({"inputRate":8000})", 300000},
      {std::string(R"({"inputRate":48000,)") + kConfig + "}", 1920000},
      {realtime_start_json(48000, 9), 43200000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start);
    PcmApp app(test_worker_environment(folder));
    // Every case starts on a fresh app, so a start must answer null. A busy answer would mean
    // state leaked from the previous case.
    ASSERT_EQ(app.answer("animation_pcm_start", c.start), kNull);
    // Nothing holds the gate between commands.
    ASSERT_TRUE(app.port().shared->stream);
    EXPECT_EQ(app.port().shared->stream->sample_limit, c.limit);
    // A fresh start has counted no samples toward its limit yet.
    EXPECT_EQ(app.port().shared->stream->samples_pushed, 0u);
  }
  worker_test::expect_at_rest();
}

// Makes a call that will hold the gate and returns it once it does: a probe (a drain for another
// owner) then answers busy. The probe takes the gate for a moment itself, so a call that arrives
// just then is turned away busy; it is made again.
std::future<Reply> call_holding_gate(PcmApp& app, const char* command,
                                     const std::function<Payload()>& payload) {
  // Each attempt calls payload() again, because the previous payload was moved into the earlier
  // call.
  for (;;) {
    std::future<Reply> in_flight = app.call_async(command, payload());
    bool turned_away = false;
    // This stops as soon as the call has answered, which means it was turned away, or as soon as a
    // drain for owner 99 answers busy. That drain only answers busy while some call holds the
    // gate. Owner 99 matches no stream in these tests.
    const bool held = worker_test::eventually([&] {
      if (in_flight.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
        turned_away = true;
        return true;
      }
      return app.answer("animation_pcm_drain_pose", R"({"ownerId":99})") ==
             code("animation_pcm_busy");
    });
    // Returns the future anyway so the caller can still wait on it after the failure is recorded.
    if (!held) {
      ADD_FAILURE() << command << " never held the gate";
      return in_flight;
    }
    if (!turned_away) {
      return in_flight;
    }
    // A call that answered before the probe saw the gate held is only acceptable if it was turned
    // away busy by the probe itself. Any other answer means it did not wait, which is a failure.
    const std::string answered = describe(in_flight.get());
    if (answered != code("animation_pcm_busy")) {
      ADD_FAILURE() << command << " answered " << answered << " instead of waiting";
      // The first call has already answered, so a fresh one is returned to give the caller a
      // future that has not been consumed.
      return app.call_async(command, payload());
    }
  }
}

// The start for realtime owner 5 hangs inside the worker, so every check below runs while that
// start holds the gate.
TEST(PcmCommands, SlowStartKeepsOthersBusyAndACancelEndsIt) {
  // The worker never answers its create: the start waits in its open-context call.
  auto folder = std::make_shared<worker_test::TestWorkerFolder>("silent create");
  {
    PcmApp app(test_worker_environment(folder));
    auto start = call_holding_gate(app, "animation_pcm_start",
                                   [] { return json(realtime_start_json(24000, 5)); });
    // A second start, a push and a finish all meet the held gate and answer busy without waiting.
    EXPECT_EQ(app.answer("animation_pcm_start", R"({"inputRate":8000})"),
              code("animation_pcm_busy"));
    EXPECT_EQ(app.answer("animation_pcm_push", pcm(64)), code("animation_pcm_busy"));
    EXPECT_EQ(app.answer("animation_pcm_finish", "{}"), code("animation_pcm_busy"));
    // Argument checks come before the gate.
    EXPECT_EQ(app.answer("animation_pcm_push", raw_bytes(3)), code("animation_pcm_invalid_frame"));
    EXPECT_EQ(app.answer("animation_pcm_start", R"({"inputRate":7999})"),
              code("animation_pcm_rate_rejected"));
    // Another owner's cancel does not reach it; its own does.
    EXPECT_EQ(app.answer("animation_pcm_cancel", R"({"ownerId":6})"), kNull);
    // Fifty milliseconds of no answer is taken as proof that the owner-6 cancel left the hanging
    // start alone.
    EXPECT_EQ(start.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    EXPECT_EQ(app.answer("animation_pcm_cancel", R"({"ownerId":5})"), kNull);
    // The start is expected to end only because of the owner-5 cancel. kSafetyNet bounds the wait
    // so a hang fails the test instead of stalling it.
    ASSERT_EQ(start.wait_for(worker_test::kSafetyNet), std::future_status::ready);
    EXPECT_EQ(describe(start.get()), code("animation_pcm_cancelled"));
    // A failed start leaves the port idle and the cancel slot empty.
    EXPECT_EQ(app.answer("animation_pcm_drain_pose", R"({"ownerId":5})"),
              code("animation_pcm_owner_rejected"));
    EXPECT_EQ(app.answer("animation_pcm_push", pcm(64)), code("animation_pcm_not_started"));
  }
  worker_test::expect_at_rest();
}

// The push hangs inside the worker after a successful start, so the cancel arrives while the push
// holds the gate.
TEST(PcmCommands, CancelDuringAPushAnswersCancelled) {
  // The worker never answers a PCM request.
  auto folder = std::make_shared<worker_test::TestWorkerFolder>("silent pcm");
  {
    PcmApp app(test_worker_environment(folder));
    ASSERT_EQ(app.answer("animation_pcm_start", realtime_start_json(24000, 5)), kNull);
    auto push = call_holding_gate(app, "animation_pcm_push_pose", [] { return pcm(1024); });
    // The cancel is answered at once even though the push still holds the gate, because cancel
    // does not wait for the gate.
    EXPECT_EQ(app.answer("animation_pcm_cancel", R"({"ownerId":5})"), kNull);
    ASSERT_EQ(push.wait_for(worker_test::kSafetyNet), std::future_status::ready);
    EXPECT_EQ(describe(push.get()), code("animation_pcm_cancelled"));
    // The stream stays until a finish empties the port.
    EXPECT_EQ(app.answer("animation_pcm_push_pose", pcm(64)), code("animation_pcm_cancelled"));
    // A cancelled stream still occupies the port, so a new start is refused busy until a finish
    // clears it.
    EXPECT_EQ(app.answer("animation_pcm_start", R"({"inputRate":8000})"),
              code("animation_pcm_busy"));
    EXPECT_EQ(app.answer("animation_pcm_finish_pose", "{}"), code("animation_pcm_cancelled"));
    // After the cancelled finish, the port is idle again and a push finds no stream.
    EXPECT_EQ(app.answer("animation_pcm_push", pcm(64)), code("animation_pcm_not_started"));
  }
  worker_test::expect_at_rest();
}

TEST(PcmCommands, AFinishWhoseCloseIsNotCleanFails) {
  // The owner thread runs the real loop but reports an unclean end.
  anim::OwnerLoop misreports = [](anim::OwnerThreadArgs args) {
    auto real_exit = std::move(args.exit);
    auto swallowed = kit::make_oneshot<anim::ClientStatus>();
    args.exit = std::move(swallowed.first);
    anim::worker_owner_loop()(std::move(args));
    real_exit.send(anim::ClientStatus::cleanup_incomplete);
  };
  auto folder = std::make_shared<worker_test::TestWorkerFolder>();
  {
    PcmApp app(test_worker_environment(folder, misreports));
    // The owner loop is used for this plain start, so the finish below sees the false status.
    ASSERT_EQ(app.answer("animation_pcm_start", R"({"inputRate":15000})"), kNull);
    EXPECT_EQ(app.answer("animation_pcm_push", pcm(4096)), "bytes 12");
    // The finish answers failed even though the push succeeded. The next push then shows the port
    // was emptied anyway.
    EXPECT_EQ(app.answer("animation_pcm_finish", "{}"), code("animation_pcm_failed"));
    EXPECT_EQ(app.answer("animation_pcm_push", pcm(64)), code("animation_pcm_not_started"));
    // A realtime stream for owner 3 ends through source_tail. It also sees the unclean close,
    // answers failed, and leaves no stream behind for the owner-3 drain.
    ASSERT_EQ(app.answer("animation_pcm_start", realtime_start_json(24000, 3)), kNull);
    EXPECT_EQ(app.answer("animation_pcm_source_tail", Payload(tail_request(3))),
              code("animation_pcm_failed"));
    EXPECT_EQ(app.answer("animation_pcm_drain_pose", R"({"ownerId":3})"),
              code("animation_pcm_owner_rejected"));
  }
  worker_test::expect_at_rest();
}

TEST(PcmCommands, AWorkerThatRefusesAPushEndsTheStreamsCalls) {
  // The worker answers every PCM request with an error reply.
  auto folder = std::make_shared<worker_test::TestWorkerFolder>("error-reply pcm");
  {
    PcmApp app(test_worker_environment(folder));
    ASSERT_EQ(app.answer("animation_pcm_start", R"({"inputRate":15000})"), kNull);
    // The worker client shuts the worker down with the refusal, which sets the session's closed
    // flag; the refusal is still what the push answers, and later calls find the session closed.
    EXPECT_EQ(app.answer("animation_pcm_push", pcm(64)), code("animation_pcm_failed"));
    EXPECT_EQ(app.answer("animation_pcm_push", pcm(64)), code("animation_pcm_cancelled"));
    EXPECT_EQ(app.answer("animation_pcm_finish", "{}"), code("animation_pcm_cancelled"));
  }
  worker_test::expect_at_rest();
}

TEST(PcmCommands, AStartWithoutAPackAnswersNotInstalled) {
  // Starts from the default environment and changes only where resources are looked up, so the
  // start fails before any worker is made.
  anim::PcmPortEnvironment env = anim::default_pcm_port_environment();
  // A directory that exists in name only answers not_installed. The follow-up drain shows that the
  // failed start left no stream.
  env.resource_directory = [](client::App&) { return std::optional<std::string>("/nonexistent"); };
  {
    PcmApp app(env);
    EXPECT_EQ(app.answer("animation_pcm_start", R"({"inputRate":8000})"),
              code("animation_pcm_not_installed"));
    EXPECT_EQ(app.answer("animation_pcm_drain_pose", R"({"ownerId":1})"),
              code("animation_pcm_owner_rejected"));
  }
  // An empty optional means no resource directory at all, which is reported with its own code,
  // distinct from a missing pack.
  env.resource_directory = [](client::App&) { return std::optional<std::string>(); };
  {
    PcmApp app(env);
    EXPECT_EQ(app.answer("animation_pcm_start", R"({"inputRate":8000})"),
              code("resource_dir_unavailable"));
  }
  // Both apps are destroyed before this check, so nothing may still be running.
  worker_test::expect_at_rest();
}

}  // namespace
