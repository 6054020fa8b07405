// The page's two polls of the local media port, each through the dispatcher on the calling thread
// as the UI thread makes them: tessary_usb_local_input against a live port of the test device
// owner with events queued (eight a poll, then the null that ends the poll), and
// tessary_usb_local_status. Reports each call's median and 99th percentile in microseconds.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "api/native_services.h"
#include "client_test_support.h"
#include "dispatcher_calls.h"
#include "neighbour_test_support.h"
#include "support/test_device_owner.h"
#include "tessary_api/tessary_owner.h"
#include "tessary_api/tessary_usb_manager.h"

namespace {

using platform::shell::Reply;
using namespace client::tessary;

// Each benchmark makes this many polls inside its one iteration.
constexpr int kPolls = 5000;
// Each input poll drains these events one call at a time and then makes one more call for the
// null, so a poll is nine calls and the input benchmark records 5000 × 9 = 45000 timings.
constexpr int kEventsPerPoll = 8;

using bench_calls::invoke;
using bench_calls::percentile;

// An application whose usb side is ready, with a stream started and live.
struct LiveStream {
  // The device owner is started and placed in the manager's usb slot before the app, built without
  // setup, takes the manager and is set up; sign-in comes before scan, connect and the stream
  // start.
  LiveStream() {
    owner = script.start();
    manager->usb_slot = TessaryBackendSlot<TessaryOwnerHandle>(owner);
    t = client_test::make_test_app(client::client_builder(), /*setup=*/false);
    (void)t.app->states().try_manage(manager);
    (void)client::setup_app(*t.app);
    const auto& auth = t.app->state<client::NativeServices>()->clients()->auth_state;
    neighbour_test::sign_in(auth, client::auth::rotate_auth_epoch(*auth).value());
    (void)invoke(*t.app, "tessary_usb_scan", nlohmann::json::object());
    (void)invoke(*t.app, "tessary_usb_connect", {{"candidateId", tessary_test::candidate_id(0)}});
    // value() throws if the status read fails; with no connection the id is empty and the start
    // call receives an empty id.
    connection = tessary_owner_status(*owner).value().connection_id.value_or("");
    (void)invoke(*t.app, "tessary_usb_local_start",
                 {{"connectionId", connection}, {"avatarName", "Aria"}, {"fps", 30}});
  }
  // Shuts the owner down first; members are destroyed after this body runs.
  ~LiveStream() { tessary_owner_shutdown(*owner); }

  // Reads the port's phase under its lock.
  bool live() { return owner->local_port->lock()->phase == "live"; }

  tessary_test::TestDeviceOwner script;
  std::shared_ptr<TessaryOwnerHandle> owner;
  std::shared_ptr<client::TessaryUsbManager> manager =
      std::make_shared<client::TessaryUsbManager>();
  client_test::TestApp t;
  std::string connection;
};

// The median and 99th percentile are taken over every recorded call, not over benchmark
// iterations.
void report(benchmark::State& state, const std::vector<double>& call_us) {
  state.counters["calls"] = static_cast<double>(call_us.size());
  state.counters["call_us_median"] = percentile(call_us, 0.5);
  state.counters["call_us_p99"] = percentile(call_us, 0.99);
}

template <class F>
double micros(F&& f) {
  // Only the callable is timed, on the monotonic clock.
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
      .count();
}

void BM_LocalInputPoll(benchmark::State& state) {
  LiveStream stream;
  if (!stream.live()) {
    state.SkipWithError("the stream did not start");
    return;
  }
  const nlohmann::json args{{"connectionId", stream.connection}};
  std::vector<double> call_us;
  for (auto _ : state) {
    for (int poll = 0; poll < kPolls; ++poll) {
      std::vector<TessaryLocalInputEvent> events;
      for (int i = 0; i < kEventsPerPoll; ++i) {
        events.emplace_back(TessaryCommandInput{static_cast<std::uint32_t>(i), 1});
      }
      // The events are queued outside any timing, before the poll's calls start.
      tessary_test::TestDeviceOwner::queue_input(*stream.owner, std::move(events));
      // The extra call, with i equal to kEventsPerPoll, is the one that gets the null ending the
      // poll.
      for (int i = 0; i <= kEventsPerPoll; ++i) {
        Reply reply;
        call_us.push_back(micros([&] { reply = invoke(*stream.t.app, "tessary_usb_local_input", args); }));
        // A failed call returns before report runs, so no counters are set.
        if (reply.kind != Reply::Kind::value) {
          state.SkipWithError("a poll failed");
          return;
        }
      }
    }
  }
  report(state, call_us);
}
// One iteration: the reported time covers every poll and its queuing; the per-call counters
// isolate the calls.
BENCHMARK(BM_LocalInputPoll)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_LocalStatusPoll(benchmark::State& state) {
  LiveStream stream;
  if (!stream.live()) {
    state.SkipWithError("the stream did not start");
    return;
  }
  // The status call takes no arguments, so one empty object serves every call.
  const nlohmann::json args = nlohmann::json::object();
  std::vector<double> call_us;
  for (auto _ : state) {
    for (int poll = 0; poll < kPolls; ++poll) {
      Reply reply;
      call_us.push_back(micros([&] { reply = invoke(*stream.t.app, "tessary_usb_local_status", args); }));
      if (reply.kind != Reply::Kind::value) {
        state.SkipWithError("a status read failed");
        return;
      }
    }
  }
  report(state, call_us);
}
BENCHMARK(BM_LocalStatusPoll)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
