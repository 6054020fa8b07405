// The renderer probe's record: its text, its folder and its replacement on finalisation.
#include "avatar_runtime/probe_record.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/uuid.h"
#include "platform/files/application_data.h"
#include "platform/files/held_folder.h"

namespace client::avatar {

namespace {

// Fixed texts of every record.
constexpr std::string_view kRecordNote =
    "Worker has independent monotonic frame timing, no DOM canvas or requestAnimationFrame. "
    "Visibility observed by parent on receipt, not hardware power state. No AI audio, ONNX, USB, "
    "credentials or automatic upload.";
constexpr std::string_view kRecordScope =
    "isolated_actual_ivra_worker_offscreen_renderer_capability_not_product_onnx_usb_acceptance";
constexpr int kRecordVersion = 1;

// A temporary name of its own for each write, so that one left by a crash never blocks the next.
constexpr std::string_view kTemporaryInfix = ".tmp-";

nlohmann::json row_json(const ProbeReport& row) {
  return {{"elapsedUs", row.elapsed_us},
          {"encodeTotalUs", row.encode_total_us},
          {"frames", row.frames},
          {"lastBytes", row.last_bytes},
          {"maxGapUs", row.max_gap_us},
          {"renderTotalUs", row.render_total_us},
          {"visibility", visibility_text(row.visibility)}};
}

// The folder that holds the record, opened as itself: its parents are the user's own path and
// may be links, the folder itself may not. With `create`, missing folders are made.
common::Expected<platform::files::UniqueFd> open_record_folder(std::string_view record_dir,
                                                               bool create) {
  const std::size_t slash = record_dir.rfind('/');
  if (slash == std::string_view::npos) {
    return common::fail(kRendererProbeStorage);
  }
  const std::string_view parent = slash == 0 ? std::string_view("/") : record_dir.substr(0, slash);
  auto parent_fd = platform::files::open_folder_path(parent, create);
  if (!parent_fd) {
    return common::fail(kRendererProbeStorage);
  }
  auto folder =
      platform::files::open_subfolder(parent_fd->get(), record_dir.substr(slash + 1), create);
  if (!folder) {
    return common::fail(kRendererProbeStorage);
  }
  return std::move(*folder);
}

common::Expected<void> store_probe_record(std::string_view record_dir, const std::string& text) {
  auto folder = open_record_folder(record_dir, true);
  if (!folder) {
    return common::fail(folder.error());
  }
  const std::string target(kProbeRecordFileName);
  // A folder or a link under the record's name is refused; when the look-up itself fails (no
  // record yet) the temporary file and the rename decide.
  struct stat entry {};
  if (::fstatat(folder->get(), target.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 &&
      (S_ISDIR(entry.st_mode) || S_ISLNK(entry.st_mode))) {
    return common::fail(kRendererProbeStorage);
  }
  const std::optional<std::string> unique = common::random_uuid_v4_text();
  if (!unique) {
    return common::fail(kRendererProbeStorage);
  }
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  // Every failure, also a folder flush that failed after the rename, is a storage failure; until
  // the rename the previous record stays whole.
  if (!platform::files::replace_file(folder->get(), target + std::string(kTemporaryInfix) + *unique,
                                     target, bytes)) {
    return common::fail(kRendererProbeStorage);
  }
  return {};
}

// A name this writer gives its temporary files: the record's name, the infix and the canonical
// text of a version-4 UUID.
bool is_temporary_name(std::string_view name) {
  const std::string prefix = std::string(kProbeRecordFileName) + std::string(kTemporaryInfix);
  return name.starts_with(prefix) && common::is_canonical_uuid_v4(name.substr(prefix.size()));
}

}  // namespace

void remove_stale_probe_temporaries(std::string_view record_dir) {
  auto folder = open_record_folder(record_dir, false);
  if (!folder) {
    return;
  }
  // The listing gets a descriptor of its own; the folder's stays for the checks and removals.
  const int listing = ::fcntl(folder->get(), F_DUPFD_CLOEXEC, 0);
  if (listing < 0) {
    return;
  }
  DIR* entries = ::fdopendir(listing);
  if (entries == nullptr) {
    ::close(listing);
    return;
  }
  std::vector<std::string> stale;
  while (const dirent* entry = ::readdir(entries)) {
    const std::string_view name = entry->d_name;
    struct stat attributes {};
    // Only a regular file of this user under one of our names: never a link, a folder or
    // anything else, and never what another user put there.
    if (is_temporary_name(name) &&
        ::fstatat(folder->get(), entry->d_name, &attributes, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(attributes.st_mode) && attributes.st_uid == ::geteuid()) {
      stale.emplace_back(name);
    }
  }
  ::closedir(entries);
  for (const std::string& name : stale) {
    // Removing a name never follows a link; a file that went in between is no loss.
    (void)::unlinkat(folder->get(), name.c_str(), 0);
  }
}

std::string probe_record_text(const ProbeSession& session) {
  // nlohmann::json keeps object keys sorted by byte, which is the order the record needs.
  nlohmann::json images = nlohmann::json::array();
  for (const ProbeImage& image : session.images) {
    images.push_back({{"frame", image.frame}, {"jpeg_base64", image.jpeg_base64}});
  }
  nlohmann::json rows = nlohmann::json::array();
  for (const ProbeReport& row : session.rows) {
    rows.push_back(row_json(row));
  }
  const nlohmann::json record = {
      {"image", std::move(images)},
      {"limits",
       {{"image", kProbeImageLimit},
        {"maxJpegBytes", kProbeMaxJpegBytes},
        {"rows", kProbeRowLimit}}},
      {"note", kRecordNote},
      {"rows", std::move(rows)},
      {"scope", kRecordScope},
      {"userInitiatedActivityApplied", false},
      {"version", kRecordVersion},
  };
  return record.dump(2);
}

common::Expected<std::string> probe_record_dir(std::string_view app_identifier) {
  std::optional<std::string> data_dir = platform::files::application_data_directory(app_identifier);
  if (!data_dir) {
    return common::fail(kRendererProbeStorage);
  }
  return *data_dir + "/" + std::string(kProbeRecordFolderName);
}

common::Expected<void> finish_renderer_probe(ProbeState& state,
                                             std::optional<std::string_view> probe_id,
                                             std::string_view record_dir) {
  auto slot = state.session.lock();
  if (slot.poisoned()) {
    return common::fail(kRendererProbeUnavailable);
  }
  if (!slot->has_value()) {
    return {};
  }
  if (probe_id && (*slot)->probe_id != *probe_id) {
    return common::fail(kRendererProbeStale);
  }
  const ProbeSession session = std::move(**slot);
  slot->reset();
  return store_probe_record(record_dir, probe_record_text(session));
}

}  // namespace client::avatar
