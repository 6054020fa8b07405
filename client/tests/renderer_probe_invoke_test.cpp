// The probe commands through the invoke harness as the main window of this build: all inactive.
#include <gtest/gtest.h>

#include <string>

#include "invoke_harness_dir.h"

namespace {

// Sends each of the five probe commands through the harness, every one with well-formed arguments.
// Each call must exit with status 0 without timing out, and must answer renderer_probe_inactive.
TEST(RendererProbeThroughTheHarness, EveryCommandFromMainIsInactiveInThisBuild) {
  // A harness directory with no extra setup.
  client_test::InvokeHarnessDir dir({});
  const char* const calls[][2] = {
      {"avatar_renderer_probe_open", R"({"protectActivity":true})"},
      {"avatar_renderer_probe_hide", R"({"probeId":"p"})"},
      {"avatar_renderer_probe_image", R"({"probeId":"p","frame":1,"jpeg":[1,2,3]})"},
      {"avatar_renderer_probe_report", R"({"probeId":"p","report":[1,2,3,4,5,6,"visible"]})"},
      {"avatar_renderer_probe_close", R"({"probeId":"p"})"},
  };
  for (const auto& [command, args] : calls) {
    SCOPED_TRACE(command);
    const auto r = dir.invoke(command, {"--json", args});
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // Only the first output line is compared. When there is no newline, find gives npos and substr
    // keeps the whole output.
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), R"(rejected: "renderer_probe_inactive")");
  }
}

}  // namespace
