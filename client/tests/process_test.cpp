// The client's programs as processes: headless start, failing starts, and the invoke harness.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "child_process.h"

namespace {

using client_test::run_child;

const std::string kCapabilitiesLine =
    R"(resolved: {"schemaVersion":1,"os":"linux","arch":"x86_64","build":"release",)"
    R"("auth":"native_transport_ready_unverified","media":"not_connected",)"
    R"("animation":"fixture_wiring","acceptance":"unverified","maxProbeBytes":65536,)"
    R"("updater":"available","tessaryTestConfirmation":false,"nativeAvatarBackend":false,)"
    R"("characterMemoryDebug":false,"keychainLastClearStatus":null})"
    "\n";

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A scratch folder of this test, removed at the end.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp");
    pattern += "/dravik-invoke-XXXXXX";
    path_ = mkdtemp(pattern.data()) ? pattern : "";
  }
  ~ScratchDir() {
    if (!path_.empty()) {
      for (const char* name : {"/body", "/echo"}) {
        unlink((path_ + name).c_str());
      }
      rmdir(path_.c_str());
    }
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(DravikProgram, StartsHeadlessAndEndsWithZero) {
  auto r = run_child(DRAVIK_PATH, {});
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(contains(r.err, "running without a window shell yet")) << r.err;
}

TEST(FailingStart, AFailingContextBuilderEndsWith101BeforeAnyWindow) {
  auto r = run_child(DRAVIK_FAILING_START_PATH, {"context"});
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 101);
  EXPECT_TRUE(contains(r.err, "the context's literals are broken")) << r.err;
  EXPECT_TRUE(contains(r.err, "the generated application context failed during creation\n"))
      << r.err;
  // The application was never built: no shell, no window.
  EXPECT_EQ(r.out, "");
}

TEST(FailingStart, NoTlsProviderEndsWith101) {
  auto r = run_child(DRAVIK_FAILING_START_PATH, {"tls"});
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 101);
  EXPECT_EQ(r.err, "client TLS provider unavailable: client_tls_provider_unavailable\n");
  EXPECT_EQ(r.out, "");
}

TEST(FailingStart, WithNothingFailingTheMainWindowIsCreatedAndTheClientEndsWithZero) {
  auto r = run_child(DRAVIK_FAILING_START_PATH, {"none"});
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "shell made\nwindow created: main\n");
}

TEST(InvokeHarness, RuntimeCapabilitiesFromBothWindows) {
  for (const char* window : {"main", "developer"}) {
    SCOPED_TRACE(window);
    auto r = run_child(DRAVIK_INVOKE_PATH, {"--window", window, "runtime_capabilities"});
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, kCapabilitiesLine);
  }
}

TEST(InvokeHarness, ProbeBytesEchoesA64KiBBody) {
  ScratchDir dir;
  ASSERT_FALSE(dir.path().empty());
  std::string body(65536, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) {
    body[i] = static_cast<char>((i * 131 + (i >> 8)) & 0xff);
  }
  {
    std::ofstream out(dir.path() + "/body", std::ios::binary);
    out << body;
  }
  auto r = run_child(DRAVIK_INVOKE_PATH, {"--window", "main", "--bytes-file", dir.path() + "/body",
                                          "--out", dir.path() + "/echo", "probe_bytes"});
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "resolved bytes: 65536\n");
  std::ifstream in(dir.path() + "/echo", std::ios::binary);
  const std::string echo((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(echo == body) << "the echo differs from the body";
}

TEST(InvokeHarness, AnswersOfTheProbeAndThePermissionCheck) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      {{"--window", "main", "--bytes", "65537", "probe_bytes"}, "rejected: \"probe_too_large\"\n"},
      {{"--window", "main", "--json", "{}", "probe_bytes"}, "rejected: \"probe_requires_bytes\"\n"},
      {{"--window", "developer", "api_request"},
       "refused: command api_request is not allowed for the window labelled developer\n"},
      {{"--window", "developer", "--bytes", "4", "probe_bytes"},
       "refused: command probe_bytes is not allowed for the window labelled developer\n"},
      {{"--window", "main", "--json", R"({"request":{}})", "voice_events_next"},
       "rejected: \"voice_events_unavailable\"\n"},
      {{"--window", "main", "no_such_command"}, "refused: command no_such_command not found\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    auto r = run_child(DRAVIK_INVOKE_PATH, c.args);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
  }
}

}  // namespace
