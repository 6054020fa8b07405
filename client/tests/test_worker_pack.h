// The test worker laid out as an animation pack: a folder holding it as "morvek" with its mode
// file beside it, and the pack the client would get from checking that folder. Shared by the
// worker client's tests and the shell check program; the including target is given
// kTestWorkerPath.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "build_paths.h"
#include "morvek/animation_pack.h"

namespace worker_test {

// Copies the test worker into `folder` as "morvek" and writes its mode file ("normal" for a
// well-behaved worker, see worker/test_worker/main.cpp). False when either cannot be written.
inline bool lay_out_test_worker(const std::filesystem::path& folder, const std::string& mode) {
  std::error_code error;
  std::filesystem::copy_file(build_paths::kTestWorkerPath, folder / "morvek", error);
  std::ofstream(folder / "test-worker-mode") << mode << "\n";
  return !error && std::filesystem::exists(folder / "test-worker-mode");
}

// The pack of a folder laid out above, as the check would hand it over: the program second, as
// in a verified pack (the mode file stands where the catalog would be). Files that cannot be
// opened are missing from its held files.
inline client::animation::VerifiedAnimationPack test_worker_pack(const std::string& folder) {
  client::animation::VerifiedAnimationPack pack;
  pack.worker_path = folder + "/morvek";
  for (const char* name : {"test-worker-mode", "morvek"}) {
    if (auto held = platform::files::open_held_file(folder, name)) {
      pack.held_files.push_back(std::move(*held));
    }
  }
  return pack;
}

}  // namespace worker_test
