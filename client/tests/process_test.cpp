// The client's programs as processes: headless start, failing starts, and the invoke harness.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>
#include <vector>

#include "build_paths.h"
#include "child_process.h"

namespace {

using client_test::run_child;

// The exact stdout line that runtime_capabilities must print: "resolved: " followed by compact
// JSON and a newline. It is compared whole, so any change in key order, spacing or a value fails
// the test. Its maxProbeBytes of 65536 is the limit that the probe_bytes cases below test from
// both sides.
const std::string kCapabilitiesLine =
    R"(resolved: {"schemaVersion":1,"os":"linux","arch":"x86_64","build":"release",)"
    R"("auth":"native_transport_ready_unverified","media":"not_connected",)"
    R"("animation":"fixture_wiring","acceptance":"unverified","maxProbeBytes":65536,)"
    R"("updater":"available","tessaryTestConfirmation":false,"nativeAvatarBackend":false,)"
    R"("characterMemoryDebug":false,"keychainLastClearStatus":null})"
    "\n";

// A substring check, used where stderr may carry more text around the message the test expects.
bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A scratch folder of this test, removed at the end.
class ScratchDir {
 public:
  // mkdtemp replaces the trailing XXXXXX of the pattern in place and returns null on failure. A
  // failed call leaves path_ empty, which the test checks before it writes anything. TMPDIR is
  // used when set, else /tmp.
  ScratchDir() {
    std::string pattern = (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp");
    pattern += "/dravik-invoke-XXXXXX";
    path_ = mkdtemp(pattern.data()) ? pattern : "";
  }
  // Only the two files that the probe_bytes test writes are unlinked before rmdir. rmdir fails on
  // a folder that is not empty, so any other file left inside keeps the folder on disk.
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

// With "context", the failing-start program must exit with 101 and name both the broken literals
// and the creation failure on stderr. Only a substring is matched, so stderr may carry more.
TEST(FailingStart, AFailingContextBuilderEndsWith101BeforeAnyWindow) {
  auto r = run_child(build_paths::kDravikFailingStartPath, {"context"});
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 101);
  EXPECT_TRUE(contains(r.err, "the context's literals are broken")) << r.err;
  EXPECT_TRUE(contains(r.err, "the generated application context failed during creation\n"))
      << r.err;
  // The application was never built: no shell, no window.
  EXPECT_EQ(r.out, "");
}

// Here the whole of stderr is compared, so the message must be exactly this one line.
TEST(FailingStart, NoTlsProviderEndsWith101) {
  auto r = run_child(build_paths::kDravikFailingStartPath, {"tls"});
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 101);
  EXPECT_EQ(r.err, "client TLS provider unavailable: client_tls_provider_unavailable\n");
  EXPECT_EQ(r.out, "");
}

// Both stdout lines must appear, in this order, and nothing else may be printed.
TEST(FailingStart, WithNothingFailingTheMainWindowIsCreatedAndTheClientEndsWithZero) {
  auto r = run_child(build_paths::kDravikFailingStartPath, {"none"});
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "shell made\nwindow created: main\n");
}

// Both window labels must give the same capabilities line.
TEST(InvokeHarness, RuntimeCapabilitiesFromBothWindows) {
  for (const char* window : {"main", "developer"}) {
    SCOPED_TRACE(window);
    auto r =
        run_child(build_paths::kDravikInvokePath, {"--window", window, "runtime_capabilities"});
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, kCapabilitiesLine);
  }
}

// The body is 65536 bytes, exactly maxProbeBytes, so the echo must pass the limit and come back
// byte for byte.
TEST(InvokeHarness, ProbeBytesEchoesA64KiBBody) {
  ScratchDir dir;
  ASSERT_FALSE(dir.path().empty());
  std::string body(65536, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) {
    // Each byte is (i * 131 + (i >> 8)) & 0xff. For example i = 1 gives 131, and i = 256 gives
    // (33536 + 1) & 0xff = 1. Byte 0 is zero, so a path that stops at a NUL byte would shorten the
    // echo.
    body[i] = static_cast<char>((i * 131 + (i >> 8)) & 0xff);
  }
  {
    std::ofstream out(dir.path() + "/body", std::ios::binary);
    out << body;
  }
  auto r = run_child(build_paths::kDravikInvokePath,
                     {"--window", "main", "--bytes-file", dir.path() + "/body", "--out",
                      dir.path() + "/echo", "probe_bytes"});
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "resolved bytes: 65536\n");
  std::ifstream in(dir.path() + "/echo", std::ios::binary);
  const std::string echo((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // EXPECT_TRUE keeps a failure message short instead of printing both 64 KiB strings.
  EXPECT_TRUE(echo == body) << "the echo differs from the body";
}

// One call through the harness and the line it must print.
struct HarnessCase {
  std::vector<std::string> args;
  std::string out;
};

// SCOPED_TRACE labels each case with its last argument, the command name. ASSERT_FALSE returns
// from this helper, so a timeout also skips the cases after it.
void expect_harness_lines(std::initializer_list<HarnessCase> cases) {
  for (const HarnessCase& c : cases) {
    SCOPED_TRACE(c.args.back());
    auto r = run_child(build_paths::kDravikInvokePath, c.args);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
  }
}

// 65537 bytes is one over maxProbeBytes. "rejected:" lines carry a quoted code, while "refused:"
// lines carry a plain message from the permission check or the command lookup; all still exit with
// 0.
TEST(InvokeHarness, AnswersOfTheProbeAndThePermissionCheck) {
  expect_harness_lines({
      {{"--window", "main", "--bytes", "65537", "probe_bytes"}, "rejected: \"probe_too_large\"\n"},
      {{"--window", "main", "--json", "{}", "probe_bytes"}, "rejected: \"probe_requires_bytes\"\n"},
      {{"--window", "developer", "api_request"},
       "refused: command api_request is not allowed for the window labelled developer\n"},
      {{"--window", "developer", "--bytes", "4", "probe_bytes"},
       "refused: command probe_bytes is not allowed for the window labelled developer\n"},
      {{"--window", "main", "--json", R"({"request":{"requestId":"r","authEpoch":1}})",
        "voice_events_next"},
       "rejected: \"voice_events_rejected\"\n"},
      {{"--window", "main", "no_such_command"}, "refused: command no_such_command not found\n"},
  });
}

// The harness as it lies in a resource directory of its own: a hard link of dravik_invoke in a
// scratch folder (the client looks up the folder of its own program), with or without a link to
// the fixtures the build laid out beside dravik.
class HarnessResourceDir {
 public:
  // The scratch folder is made beside the harness program, where a hard link can succeed. If
  // linking fails the program is copied instead. On a mkdtemp failure the constructor returns with
  // path_ empty and ready_ false. The fixtures link points to the "fixtures" folder beside the
  // dravik program, and ready_ is taken from the error code after the last step.
  explicit HarnessResourceDir(bool with_fixtures) {
    namespace fs = std::filesystem;
    const fs::path harness(build_paths::kDravikInvokePath);
    std::string pattern = (harness.parent_path() / "resource-dir-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
      return;
    }
    path_ = pattern;
    program_ = path_ + "/dravik_invoke";
    std::error_code error;
    fs::create_hard_link(harness, program_, error);
    if (error) {
      fs::copy_file(harness, program_, error);
    }
    if (with_fixtures) {
      fs::create_directory_symlink(fs::path(build_paths::kDravikPath).parent_path() / "fixtures",
                                   path_ + "/fixtures", error);
    }
    ready_ = !error;
  }
  // The error_code overload of remove_all keeps the destructor from throwing, and it also removes
  // the hard link and the fixtures symlink.
  ~HarnessResourceDir() {
    if (!path_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(path_, ignored);
    }
  }
  bool ready() const { return ready_; }
  const std::string& path() const { return path_; }
  const std::string& program() const { return program_; }

 private:
  std::string path_;
  std::string program_;
  bool ready_ = false;
};

// A file that cannot be opened yields an empty string, so the header comparison then fails rather
// than throwing.
std::string read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Each case names the command, its exact stdout with the byte count, and the first 24 bytes of the
// written answer.
TEST(InvokeHarness, RecordedFixturesAreReadFromTheResourceDirectory) {
  HarnessResourceDir dir(true);
  ASSERT_TRUE(dir.ready());
  const struct {
    const char* command;
    const char* answer;
    std::string header;
  } cases[] = {
      {"recorded_history_read", "resolved bytes: 9396\n",
       std::string("RHI1\x01\0\0\0\x57\x08\0\0\xD0\0\0\0\0\0\0\0\0\0\0\0", 24)},
      {"recorded_audio_read", "resolved bytes: 3513624\n",
       std::string("RAU1\x01\0\0\0\xC0\x5D\0\0\x40\x67\x0D\0\x01\0\0\0\0\0\0\0", 24)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // Both commands write the same answer path, and each run overwrites it before it is read.
    const std::string out = dir.path() + "/answer";
    auto r = run_child(dir.program(), {"--window", "main", "--out", out, c.command});
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, c.answer);
    EXPECT_EQ(read_whole(out).substr(0, 24), c.header);
  }
}

// Without the fixtures link, both commands still exit with 0 but reject with a per-name code. For
// example, "audio" gives "recorded_audio_missing".
TEST(InvokeHarness, RecordedFixturesMissingFromTheResourceDirectory) {
  HarnessResourceDir dir(false);
  ASSERT_TRUE(dir.ready());
  for (const char* name : {"audio", "history"}) {
    const std::string command = std::string("recorded_") + name + "_read";
    auto r = run_child(dir.program(), {"--window", "main", command});
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, std::string("rejected: \"recorded_") + name + "_missing\"\n");
  }
}

// These cases cover a missing key, a bytes payload where a value is expected, an unknown key, and
// a missing request key, each answered by a "refused:" line from argument checking.
TEST(InvokeHarness, SignInRealtimeAndDeviceWrappers) {
  expect_harness_lines({
      // A fresh client's first rotation begins epoch 1.
      {{"--window", "main", "auth_invalidate"}, "resolved: 1\n"},
      {{"--window", "main", "--json", R"({"request":{"requestId":"r"}})", "voice_events_close"},
       "refused: invalid args `request` for command `voice_events_close`: missing key "
       "`authEpoch`\n"},
      {{"--window", "main", "tessary_usb_status"}, "rejected: \"tessary_platform_unsupported\"\n"},
      // The realtime pull and send commands read their own records.
      {{"--window", "main", "--bytes", "4", "voice_events_mic"},
       "refused: command voice_events_mic expected a value for key request but the IPC call used "
       "a bytes payload\n"},
      {{"--window", "main", "--json",
        R"({"request":{"requestId":"r","authEpoch":1,"streamId":"s","sequence":0,"schemaVersion":1}})",
        "text_events_ack"},
       "refused: invalid args `request` for command `text_events_ack`: unknown key "
       "`schemaVersion`\n"},
      {{"--window", "main", "--json", "{}", "voice_events_next"},
       "refused: command voice_events_next missing required key request\n"},
  });
}

// The reference record carries schemaVersion 1 and authEpoch 1. The last case differs only in
// schemaVersion 2 with no backendId, and it is rejected rather than refused.
TEST(InvokeHarness, AvatarCommands) {
  const std::string kReference =
      R"({"schemaVersion":1,"requestId":"0f8e5d3c-1a2b-4c3d-8e4f-5a6b7c8d9e0f","authEpoch":1,)"
      R"("backendId":"7d6c5b4a-3f2e-4d1c-9b0a-1f2e3d4c5b6a"})";
  expect_harness_lines({
      {{"--window", "main", "--json", R"({"ownerId":"nobody","afterSequence":0})",
        "avatar_frame_next"},
       "rejected: \"avatar_frame_stale\"\n"},
      // Nobody is signed in: epoch 1 is not current.
      {{"--window", "main", "--json", std::string(R"({"request":)") + kReference + "}",
        "avatar_backend_close"},
       "rejected: \"avatar_backend_unavailable\"\n"},
      {{"--window", "main", "--json", std::string(R"({"request":)") + kReference + "}",
        "avatar_backend_status"},
       "rejected: \"avatar_backend_permission_denied\"\n"},
      {{"--window", "main", "--json",
        R"({"request":{"schemaVersion":2,"requestId":"0f8e5d3c-1a2b-4c3d-8e4f-5a6b7c8d9e0f",)"
        R"("authEpoch":1}})",
        "avatar_backend_open"},
       "rejected: \"avatar_backend_rejected\"\n"},
  });
}

}  // namespace
