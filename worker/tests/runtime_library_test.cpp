// Opening the runtime library: the real one beside the worker, and every way a library can be
// unusable; no thread of it left once the pipeline it ran is released; and the paths the worker
// derives from its own location.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../../tests/support/eventually.h"
#include "build_paths.h"
#include "pipeline/session_factory.h"
#include "pipeline/speech_pipeline.h"
#include "resources/speech_resources.h"
#include "runtime/executable_location.h"
#include "runtime/ort_runtime.h"

namespace morvek {
namespace {

namespace fs = std::filesystem;

TEST(RuntimeLibrary, TheCopyBesideTheWorkerOffersTheTable) {
  const OrtRuntime runtime = OrtRuntime::open(build_paths::kOrtLibraryPath);
  ASSERT_TRUE(runtime.available());
  // The table works: an environment can be made and released through it.
  const OrtApi& api = *runtime.api();
  auto env = make_handle<OrtEnvHandle, OrtEnv>(
      api, [&](OrtEnv** out) { return api.CreateEnv(ORT_LOGGING_LEVEL_WARNING, "probe", out); });
  ASSERT_TRUE(env.has_value()) << env.error().message;
  EXPECT_TRUE(static_cast<bool>(*env));
  // The build lays it out as a real file, not a link.
  EXPECT_FALSE(fs::is_symlink(build_paths::kOrtLibraryPath));
  EXPECT_TRUE(fs::is_regular_file(build_paths::kOrtLibraryPath));
}

// The process's threads by their ids. A thread that has been joined may still be listed for a
// moment, until the system has taken it away.
std::set<std::string> thread_ids() {
  std::set<std::string> ids;
  for (const fs::directory_entry& task : fs::directory_iterator("/proc/self/task")) {
    ids.insert(task.path().filename().string());
  }
  return ids;
}

// The threads now that were not among `before`.
std::vector<std::string> threads_since(const std::set<std::string>& before) {
  std::vector<std::string> added;
  for (const std::string& id : thread_ids()) {
    if (!before.contains(id)) {
      added.push_back(id);
    }
  }
  return added;
}

// The worker's exit relies on this: once its sessions are gone, nothing of the runtime still runs
// while the exit handlers free the program's memory.
TEST(RuntimeLibrary, NoThreadOutlivesTheReleasedPipeline) {
  const OrtRuntime runtime = OrtRuntime::open(build_paths::kOrtLibraryPath);
  ASSERT_TRUE(runtime.available());
  SpeechResources resources;
  ASSERT_EQ(verify_speech_resources(fs::canonical(build_paths::kSpeechResourcesDir).string(),
                                    resources),
            ResourceCheck::ok);
  // The thread sanitizer starts a helper thread of its own along with the program's first thread:
  // let that happen before taking the list.
  std::thread([] {}).join();
  const std::set<std::string> before = thread_ids();
  {
    PipelineHolder holder;
    std::string reason;
    ASSERT_TRUE(load_pipeline(runtime, holder, std::move(resources), reason)) << reason;
    EXPECT_FALSE(threads_since(before).empty());  // the sessions' own pools
  }
  // Every thread the pipeline started has been joined: each leaves the list soon after. One that
  // stays is one that outlived the pipeline.
  test_support::eventually([&] { return threads_since(before).empty(); });
  EXPECT_EQ(threads_since(before), std::vector<std::string>{});
}

TEST(RuntimeLibrary, UnusableLibrariesLeaveTheRuntimeUnavailable) {
  const fs::path temp = fs::path(::testing::TempDir()) / "runtime-library-test";
  fs::create_directories(temp);
  const fs::path not_a_library = temp / "libonnxruntime.so";
  std::ofstream(not_a_library) << "not a shared object\n";

  const struct {
    const char* name;
    std::string path;
  } cases[] = {
      {"missing file", (temp / "absent" / "libonnxruntime.so").string()},
      {"not a shared object", not_a_library.string()},
      {"too old: no table of the version asked for", build_paths::kRuntimeStubTooOldPath},
      {"no entry point", build_paths::kRuntimeStubNoEntryPath},
      {"empty path", ""},
      // A bare name would be searched for in the system's folders.
      {"bare name", "libonnxruntime.so"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const OrtRuntime runtime = OrtRuntime::open(c.path);
    EXPECT_FALSE(runtime.available());
    EXPECT_EQ(runtime.api(), nullptr);
  }
  fs::remove_all(temp);
}

TEST(ExecutableLocation, ReadsTheRunningProgramsOwnPath) {
  const std::optional<std::string> path = read_executable_path();
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(*path, fs::canonical("/proc/self/exe").string());
}

TEST(ExecutableLocation, FoldersBesideTheProgram) {
  const struct {
    const char* program;
    const char* parent;
    const char* resources;
  } cases[] = {
      {"/opt/pack/morvek", "/opt/pack", "/opt/pack/speech-resources/v1"},
      {"/opt//pack///morvek", "/opt//pack", "/opt//pack/speech-resources/v1"},
      {"/morvek", "/", "/speech-resources/v1"},
      {"//morvek", "/", "/speech-resources/v1"},
      {"/opt/pack/morvek (deleted)", "/opt/pack", "/opt/pack/speech-resources/v1"},
      // No folder at all: the result stays relative, which verification refuses.
      {"morvek", "", "speech-resources/v1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    EXPECT_EQ(parent_folder(c.program), c.parent);
    EXPECT_EQ(speech_resource_folder(c.program), c.resources);
  }
  EXPECT_EQ(join_path("/opt/pack/", "libonnxruntime.so"), "/opt/pack/libonnxruntime.so");
  EXPECT_EQ(join_path("/opt/pack", "libonnxruntime.so"), "/opt/pack/libonnxruntime.so");
}

}  // namespace
}  // namespace morvek
