// Storing the layer manifest in the application data folder, and the capture command.
#include "animation_fixture/manifest_store.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <span>
#include <utility>

#include "common/sha256.h"
#include "morvek/resource_directory.h"
#include "native_api/replies.h"
#include "platform/files/application_data.h"
#include "platform/files/held_folder.h"

namespace client::animation {

namespace {

using Failure = ManifestStoreFailure;

constexpr common::Code kResourceDirUnavailable{"resource_dir_unavailable"};
constexpr common::Code kFailed{"animation_failed"};
constexpr common::Code kUnavailable{"animation_manifest_unavailable"};
constexpr common::Code kRejected{"animation_manifest_rejected"};
constexpr common::Code kWriteFailed{"animation_manifest_write_failed"};
constexpr common::Code kVerifyFailed{"animation_manifest_verify_failed"};

constexpr std::string_view kTemporaryInfix = ".tmp-";

// The target's bytes through a no-follow open of a regular file, at most `limit` + 1 of them.
std::optional<std::string> read_back(int folder, std::uint64_t limit) {
  // Any open failure gives nullopt, which the caller reports as verify_failed.
  auto file = platform::files::open_regular_file(folder, kManifestFileName);
  if (!file) {
    return std::nullopt;
  }
  // One byte past the limit is read so that a longer file shows as longer: with a 100-byte text, a
  // 150-byte file yields 101 bytes and fails the comparison instead of matching on its first 100.
  auto bytes = platform::files::read_up_to(file->fd.get(), static_cast<std::size_t>(limit) + 1);
  if (!bytes) {
    return std::nullopt;
  }
  return std::string(bytes->begin(), bytes->end());
}

std::uint64_t unix_time_ns() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // Negative counts before 1970 clamp to 0; the value only serves as the temporary file's number.
  return ns > 0 ? static_cast<std::uint64_t>(ns) : 0;
}

}  // namespace

common::Code manifest_store_failure_code(ManifestStoreFailure failure) {
  switch (failure) {
    case Failure::unavailable:
      return kUnavailable;
    case Failure::rejected:
      return kRejected;
    case Failure::write_failed:
      return kWriteFailed;
    case Failure::verify_failed:
      return kVerifyFailed;
  }
  // Reached only for a value outside the four enumerators.
  return kUnavailable;
}

common::Expected<ManifestCaptureResult, ManifestStoreFailure> capture_layer_manifest(
    std::string_view data_dir, const LayerManifest& manifest) {
  // Uses the wall clock in nanoseconds for the temporary file's number.
  return capture_layer_manifest(data_dir, manifest, unix_time_ns);
}

common::Expected<ManifestCaptureResult, ManifestStoreFailure> capture_layer_manifest(
    std::string_view data_dir, const LayerManifest& manifest,
    const std::function<std::uint64_t()>& now_ns) {
  // The rules are checked before any file is touched, so a rejected manifest never creates
  // folders.
  if (!validate_layer_manifest(manifest)) {
    return common::fail(Failure::rejected);
  }
  std::string text;
  text.reserve(128);
  // The limit applies to the serialized text: a text of 262145 bytes or more fails as rejected and
  // is never written.
  if (!write_layer_manifest_json(manifest, text) || text.size() > kManifestTextLimit) {
    return common::fail(Failure::rejected);
  }

  // Both folders are opened with creation allowed; a failure of either becomes unavailable.
  const auto data_folder = platform::files::open_folder_path(data_dir, true);
  if (!data_folder) {
    return common::fail(Failure::unavailable);
  }
  const auto folder =
      platform::files::open_subfolder(data_folder->get(), kManifestFolderName, true);
  if (!folder) {
    return common::fail(Failure::unavailable);
  }
  const std::string target(kManifestFileName);
  struct stat st {};
  // Checked without following links: a directory or a link at the target name blocks the store,
  // while anything else, including no entry at all, goes on to be replaced.
  if (::fstatat(folder->get(), target.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode))) {
    return common::fail(Failure::unavailable);
  }

  const std::string temporary = target + std::string(kTemporaryInfix) + std::to_string(now_ns());
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  if (!platform::files::replace_file(folder->get(), temporary, target, bytes)) {
    return common::fail(Failure::write_failed);
  }

  // The stored bytes must equal the text exactly and still parse as JSON; a mismatch in either
  // fails as verify_failed even though the rename succeeded.
  const std::optional<std::string> stored = read_back(folder->get(), text.size());
  if (!stored || *stored != text || !nlohmann::json::accept(*stored)) {
    return common::fail(Failure::verify_failed);
  }

  ManifestCaptureResult result;
  result.format = manifest.format;
  result.schema_version = manifest.schema_version;
  result.layer_count = manifest.layers.size();
  result.termination = termination_json_value(manifest.termination);
  result.bytes = text.size();
  // The digest is of the text, which the comparison above proved equal to the file's bytes.
  result.sha256 = common::sha256_hex(std::string_view(text));
  return result;
}

nlohmann::ordered_json manifest_capture_result_json(const ManifestCaptureResult& result) {
  nlohmann::ordered_json value = nlohmann::ordered_json::object();
  value["format"] = result.format;
  value["schemaVersion"] = result.schema_version;
  value["layerCount"] = result.layer_count;
  value["termination"] = result.termination;
  value["bytes"] = result.bytes;
  value["sha256"] = result.sha256;
  return value;
}

kit::Task<platform::shell::Reply> manifest_capture_reply(
    std::optional<std::string> resource_dir, std::optional<std::string> data_dir,
    FixtureRunDeps deps, std::function<std::uint64_t()> created_at) {
  if (!resource_dir) {
    co_return native_api::reject_code(kResourceDirUnavailable);
  }
  // The resource folder is checked before the data folder, so with both missing the reply is
  // resource_dir_unavailable, and a missing data folder is refused before any worker starts.
  if (!data_dir) {
    co_return native_api::reject_code(kUnavailable);
  }
  std::string dir = std::move(*resource_dir);
  auto run = co_await run_fixture_through_worker(std::move(dir), std::move(deps));
  if (!run) {
    co_return native_api::reject_code(run.error());
  }
  // A manifest that cannot be built becomes animation_failed, while store failures keep their own
  // codes.
  auto manifest = collect_manifest_inputs(*run, created_at());
  if (!manifest) {
    co_return native_api::reject_code(kFailed);
  }
  // The two-argument overload is used, so the temporary file's number comes from the real clock.
  auto stored = capture_layer_manifest(*data_dir, *manifest);
  if (!stored) {
    co_return native_api::reject_code(manifest_store_failure_code(stored.error()));
  }
  co_return native_api::resolve_json(manifest_capture_result_json(*stored));
}

kit::Task<platform::shell::Reply> animation_manifest_capture(App* app) {
  std::optional<std::string> resource_dir = application_resource_directory();
  // The data folder is looked up by the application's identifier.
  std::optional<std::string> data_dir =
      platform::files::application_data_directory(app->identifier());
  platform::shell::Reply reply = co_await manifest_capture_reply(
      std::move(resource_dir), std::move(data_dir), product_fixture_run_deps(), unix_time_ms);
  co_return reply;
}

}  // namespace client::animation
