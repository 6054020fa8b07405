// The layer-manifest file "p0l-manifest/manifest.json" in the application data folder, and the
// command animation_manifest_capture that runs the speech fixture and stores its manifest.
//
// The file is replaced safely: every step below the data folder is relative to a held directory
// descriptor and never follows a link; the text goes to an exclusive temporary file
// "manifest.json.tmp-<nanoseconds>" (owner-only), is flushed to disk, renamed over the target, the
// folder is flushed too (so the new name survives a crash), and the target is read back and
// compared before success is reported.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "animation_fixture/fixture_run.h"
#include "common/error.h"
#include "kit/asio.h"
#include "lib/app.h"
#include "platform/shell/invoke.h"
#include "skeletal_trace/layer_manifest.h"

namespace client::animation {

inline constexpr std::string_view kManifestFolderName = "p0l-manifest";
inline constexpr std::string_view kManifestFileName = "manifest.json";
inline constexpr std::size_t kManifestTextLimit = 262144;

// The success of a capture.
struct ManifestCaptureResult {
  std::string format;
  std::uint8_t schema_version = 0;
  std::uint64_t layer_count = 0;
  nlohmann::ordered_json termination;
  std::uint64_t bytes = 0;  // of the JSON text
  std::string sha256;       // of the file's bytes, 64 lower-case hex digits
};

// Why a capture did not store its manifest; each has the code the command rejects with.
enum class ManifestStoreFailure : std::uint8_t {
  unavailable = 0,   // "animation_manifest_unavailable": the folder or the target cannot be used
  rejected = 1,      // "animation_manifest_rejected": the manifest breaks a rule, or its text
  write_failed = 2,  // "animation_manifest_write_failed": create, write, flush, rename, folder sync
  verify_failed = 3,  // "animation_manifest_verify_failed": read back, compare, parse
};

common::Code manifest_store_failure_code(ManifestStoreFailure failure);

// Writes the manifest under `data_dir` (an absolute path; it and any missing parent are created,
// owner-only). The temporary file's number comes from `now_ns` (nanoseconds since 1970).
common::Expected<ManifestCaptureResult, ManifestStoreFailure> capture_layer_manifest(
    std::string_view data_dir, const LayerManifest& manifest);
common::Expected<ManifestCaptureResult, ManifestStoreFailure> capture_layer_manifest(
    std::string_view data_dir, const LayerManifest& manifest,
    const std::function<std::uint64_t()>& now_ns);

// The command's answer: {"format","schemaVersion","layerCount","termination","bytes","sha256"}.
nlohmann::ordered_json manifest_capture_result_json(const ManifestCaptureResult& result);

// The command body for the folders that were (or were not) found.
kit::Task<platform::shell::Reply> manifest_capture_reply(std::optional<std::string> resource_dir,
                                                         std::optional<std::string> data_dir,
                                                         FixtureRunDeps deps,
                                                         std::function<std::uint64_t()> created_at);

// The command animation_manifest_capture.
kit::Task<platform::shell::Reply> animation_manifest_capture(App* app);

}  // namespace client::animation
