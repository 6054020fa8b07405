// Storing the layer manifest in the application data folder, and the capture command.
#include "animation_fixture/manifest_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <utility>
#include <vector>

#include "common/sha256.h"
#include "morvek/resource_directory.h"
#include "native_api/replies.h"
#include "platform/files/unique_fd.h"
#include "platform/files/verified_open.h"

namespace client::animation {

namespace {

using platform::files::UniqueFd;
using Failure = ManifestStoreFailure;

constexpr common::Code kResourceDirUnavailable{"resource_dir_unavailable"};
constexpr common::Code kFailed{"animation_failed"};
constexpr common::Code kUnavailable{"animation_manifest_unavailable"};
constexpr common::Code kRejected{"animation_manifest_rejected"};
constexpr common::Code kWriteFailed{"animation_manifest_write_failed"};
constexpr common::Code kVerifyFailed{"animation_manifest_verify_failed"};

constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;
constexpr std::string_view kTemporaryInfix = ".tmp-";

int retry_open(const char* path, int flags) {
  int fd;
  do {
    fd = ::open(path, flags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int retry_openat(int dir, const char* name, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::openat(dir, name, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// The data folder itself, created with its missing parents (owner-only) when it is not there.
// The folder is named by the user's environment, so links on its way are followed; everything
// below it is reached through its descriptor only.
UniqueFd open_data_folder(const std::string& path) {
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  if (path.empty() || path.front() != '/') {
    return UniqueFd();
  }
  UniqueFd fd(retry_open(path.c_str(), kFlags));
  if (fd || errno != ENOENT) {
    return fd;
  }
  for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string prefix = path.substr(0, slash);
    if (!prefix.empty() && prefix.back() != '/' && ::mkdir(prefix.c_str(), kFolderMode) != 0 &&
        errno != EEXIST) {
      return UniqueFd();
    }
    if (slash == std::string::npos) {
      break;
    }
  }
  return UniqueFd(retry_open(path.c_str(), kFlags));
}

// "p0l-manifest" inside the data folder, as itself: a link (to a directory or not) or any other
// kind of entry is refused, and nothing is created then.
UniqueFd open_manifest_folder(int data_folder) {
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  const std::string name(kManifestFolderName);
  UniqueFd fd(retry_openat(data_folder, name.c_str(), kFlags));
  if (fd || errno != ENOENT) {
    return fd;
  }
  if (::mkdirat(data_folder, name.c_str(), kFolderMode) != 0 && errno != EEXIST) {
    return UniqueFd();
  }
  return UniqueFd(retry_openat(data_folder, name.c_str(), kFlags));
}

bool write_all(int fd, std::string_view text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The target's bytes through a no-follow open of a regular file, at most `limit` + 1 of them.
std::optional<std::string> read_back(int folder, std::uint64_t limit) {
  const std::string name(kManifestFileName);
  UniqueFd fd(retry_openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::nullopt;
  }
  std::string bytes(static_cast<std::size_t>(limit) + 1, '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::nullopt;
    }
    if (n == 0) {
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  bytes.resize(done);
  return bytes;
}

std::uint64_t unix_time_ns() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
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
  return kUnavailable;
}

common::Expected<ManifestCaptureResult, ManifestStoreFailure> capture_layer_manifest(
    std::string_view data_dir, const LayerManifest& manifest) {
  return capture_layer_manifest(data_dir, manifest, unix_time_ns);
}

common::Expected<ManifestCaptureResult, ManifestStoreFailure> capture_layer_manifest(
    std::string_view data_dir, const LayerManifest& manifest,
    const std::function<std::uint64_t()>& now_ns) {
  if (!validate_layer_manifest(manifest)) {
    return common::fail(Failure::rejected);
  }
  std::string text;
  text.reserve(128);
  if (!write_layer_manifest_json(manifest, text) || text.size() > kManifestTextLimit) {
    return common::fail(Failure::rejected);
  }

  const UniqueFd data_folder = open_data_folder(std::string(data_dir));
  if (!data_folder) {
    return common::fail(Failure::unavailable);
  }
  const UniqueFd folder = open_manifest_folder(data_folder.get());
  if (!folder) {
    return common::fail(Failure::unavailable);
  }
  const std::string target(kManifestFileName);
  struct stat st {};
  if (::fstatat(folder.get(), target.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode))) {
    return common::fail(Failure::unavailable);
  }

  const std::string temporary = target + std::string(kTemporaryInfix) + std::to_string(now_ns());
  UniqueFd file(retry_openat(folder.get(), temporary.c_str(),
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode));
  if (!file) {
    return common::fail(Failure::write_failed);
  }
  const auto discard = [&] { (void)::unlinkat(folder.get(), temporary.c_str(), 0); };
  if (!write_all(file.get(), text) || ::fsync(file.get()) != 0) {
    discard();
    return common::fail(Failure::write_failed);
  }
  // A close can be the first to report a failed write-back.
  if (::close(file.release()) != 0) {
    discard();
    return common::fail(Failure::write_failed);
  }
  if (::renameat(folder.get(), temporary.c_str(), folder.get(), target.c_str()) != 0) {
    discard();
    return common::fail(Failure::write_failed);
  }
  // Without this the rename itself may not survive a crash.
  if (::fsync(folder.get()) != 0) {
    return common::fail(Failure::write_failed);
  }

  const std::optional<std::string> stored = read_back(folder.get(), text.size());
  if (!stored || *stored != text || !nlohmann::json::accept(*stored)) {
    return common::fail(Failure::verify_failed);
  }

  ManifestCaptureResult result;
  result.format = manifest.format;
  result.schema_version = manifest.schema_version;
  result.layer_count = manifest.layers.size();
  result.termination = termination_json_value(manifest.termination);
  result.bytes = text.size();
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

std::optional<std::string> application_data_directory(std::string_view identifier) {
  if (!platform::files::is_single_component(identifier)) {
    return std::nullopt;
  }
  std::string base;
  const char* data_home = std::getenv("XDG_DATA_HOME");
  if (data_home != nullptr && data_home[0] == '/') {
    base = data_home;
  } else {
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] != '/') {
      return std::nullopt;
    }
    base = std::string(home);
    if (base.back() != '/') {
      base.push_back('/');
    }
    base.append(".local/share");
  }
  while (base.size() > 1 && base.back() == '/') {
    base.pop_back();
  }
  if (base.back() != '/') {
    base.push_back('/');
  }
  base.append(identifier);
  return base;
}

kit::Task<platform::shell::Reply> manifest_capture_reply(
    std::optional<std::string> resource_dir, std::optional<std::string> data_dir,
    FixtureRunDeps deps, std::function<std::uint64_t()> created_at) {
  if (!resource_dir) {
    co_return native_api::reject_code(kResourceDirUnavailable);
  }
  if (!data_dir) {
    co_return native_api::reject_code(kUnavailable);
  }
  std::string dir = std::move(*resource_dir);
  auto run = co_await run_fixture_through_worker(std::move(dir), std::move(deps));
  if (!run) {
    co_return native_api::reject_code(run.error());
  }
  auto manifest = collect_manifest_inputs(*run, created_at());
  if (!manifest) {
    co_return native_api::reject_code(kFailed);
  }
  auto stored = capture_layer_manifest(*data_dir, *manifest);
  if (!stored) {
    co_return native_api::reject_code(manifest_store_failure_code(stored.error()));
  }
  co_return native_api::resolve_json(manifest_capture_result_json(*stored));
}

kit::Task<platform::shell::Reply> animation_manifest_capture(App* app) {
  std::optional<std::string> resource_dir = application_resource_directory();
  std::optional<std::string> data_dir = application_data_directory(app->identifier());
  platform::shell::Reply reply = co_await manifest_capture_reply(
      std::move(resource_dir), std::move(data_dir), product_fixture_run_deps(), unix_time_ms);
  co_return reply;
}

}  // namespace client::animation
