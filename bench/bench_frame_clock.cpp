// The frame clock as the stage pulls it: 300 ticks of avatar_frame_next on the real clock, each
// through the dispatcher and the blocking pool, one after another. Reports each tick's lateness
// against the grid point its call waited for (median and 99th percentile, in microseconds) and
// how many ticks came before their grid point, which must be none.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "api/native_services.h"
#include "avatar_runtime/frame_state.h"
#include "client_test_support.h"
#include "dispatcher_calls.h"
#include "neighbour_test_support.h"

namespace {

using platform::shell::Reply;

constexpr int kTicks = 300;

using bench_calls::invoke;
using bench_calls::percentile;

void BM_FrameClockPull(benchmark::State& state) {
  client_test::TestApp t = client_test::make_test_app();
  client::App& app = *t.app;
  const auto& auth = app.state<client::NativeServices>()->clients()->auth_state;
  neighbour_test::sign_in(auth, client::auth::rotate_auth_epoch(*auth).value());

  std::vector<double> late_us;
  int early = 0;
  for (auto _ : state) {
    const Reply opened = invoke(app, "avatar_frame_open", nlohmann::json::object());
    if (opened.kind != Reply::Kind::value) {
      state.SkipWithError("the open failed");
      return;
    }
    const std::string owner = nlohmann::json::parse(opened.json).get<std::string>();
    for (int sequence = 0; sequence < kTicks; ++sequence) {
      const Reply reply =
          invoke(app, "avatar_frame_next", {{"ownerId", owner}, {"afterSequence", sequence}});
      if (reply.kind != Reply::Kind::value) {
        state.SkipWithError("a pull failed");
        return;
      }
      const auto tick = nlohmann::json::parse(reply.json);
      const std::uint64_t elapsed_us = tick["elapsedUs"];
      const std::uint64_t wait_us = tick["waitUs"];
      // The call's entry, rounded down a microsecond more so that it never lies past the truth.
      const std::uint64_t entry_us = elapsed_us - wait_us;
      const std::uint64_t entry_ns = entry_us > 0 ? (entry_us - 1) * 1000 : 0;
      const std::uint64_t grid_ns = client::avatar::next_frame_deadline_ns(entry_ns).value_or(0);
      if (elapsed_us * 1000 + 999 < grid_ns) {
        ++early;
      }
      late_us.push_back(static_cast<double>(elapsed_us) - static_cast<double>(grid_ns) / 1000.0);
    }
    (void)invoke(app, "avatar_frame_close", {{"ownerId", owner}});
  }
  state.counters["ticks"] = static_cast<double>(late_us.size());
  state.counters["late_us_median"] = percentile(late_us, 0.5);
  state.counters["late_us_p99"] = percentile(late_us, 0.99);
  state.counters["early"] = early;
}
BENCHMARK(BM_FrameClockPull)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
