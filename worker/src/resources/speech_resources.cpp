// Speech resource verification: path shape, directory walk, file checks, bounded reads and digests.
#include "resources/speech_resources.h"

#include <exception>
#include <optional>
#include <utility>

#include "common/each_in_parallel.h"
#include "common/sha256.h"
#include "platform/files/verified_open.h"

namespace morvek {

namespace {

namespace files = platform::files;

constexpr std::size_t kMaxPathLength = 30000;
constexpr std::size_t kMaxReadSize = 65536;
// Enough to hash the largest models side by side; more lanes would only wait on the largest one.
constexpr std::size_t kDigestLanes = 4;

constexpr std::string_view kForbiddenCharacters = ":\"*<>?|";

bool acceptable_component(std::string_view name) {
  if (name.empty() || name == "." || name == "..") {
    return false;
  }
  if (name.back() == '.' || name.back() == ' ') {
    return false;
  }
  for (char c : name) {
    if (static_cast<unsigned char>(c) < 0x20 ||
        kForbiddenCharacters.find(c) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

ResourceCheck outcome_of(files::OpenFailure failure) {
  return failure == files::OpenFailure::missing ? ResourceCheck::missing : ResourceCheck::refused;
}

ResourceCheck verify(std::string_view folder, SpeechResources& out) {
  if (!check_resource_path(folder)) {
    return ResourceCheck::refused;
  }
  // Every directory from "/" down to the folder is held open, and each is checked to be a real
  // directory on a local volume, until the last file has been read.
  auto directories = files::DirectoryChain::open(folder);
  if (!directories) {
    return outcome_of(directories.error());
  }

  // Every file is opened, checked and read in table order, and the reading stops at the first
  // that fails; the digests of the files read before it are then taken side by side. The outcome
  // is the first failure in table order, as if each file had been hashed as soon as it was read.
  std::array<std::vector<std::uint8_t>, kSpeechResourceCount> images;
  std::size_t read_count = 0;
  ResourceCheck stopped = ResourceCheck::ok;
  std::uint64_t model_total = 0;
  for (; read_count < kSpeechResourceCount; ++read_count) {
    const SpeechResourceEntry& entry = kSpeechResourceTable[read_count];
    auto file = files::open_verified_file(directories->innermost(), entry.name);
    if (!file) {
      stopped = outcome_of(file.error());
      break;
    }
    const std::uint64_t size = file->size;
    if (size != entry.size) {
      stopped = ResourceCheck::mismatch;
      break;
    }
    if ((read_count == kStatsIndex && size != kStatsSize) ||
        (read_count == kCodebookIndex && size != kCodebookSize)) {
      stopped = ResourceCheck::mismatch;
      break;
    }
    if (read_count < kSpeechModelCount) {
      if (size > kMaxModelSize) {
        stopped = ResourceCheck::mismatch;
        break;
      }
      model_total += size;
      if (model_total > kMaxModelTotal) {
        stopped = ResourceCheck::mismatch;
        break;
      }
    }
    // The bytes hashed are the bytes handed on: nothing is read by name a second time, so a file
    // replaced after this read cannot reach the models.
    auto bytes = files::read_exactly(file->fd.get(), size, kMaxReadSize);
    if (!bytes) {
      stopped = ResourceCheck::mismatch;
      break;
    }
    images[read_count] = std::move(*bytes);
  }

  std::array<std::optional<std::string>, kSpeechResourceCount> digests;
  common::each_in_parallel("morvek-digest", read_count, common::parallel_lanes(kDigestLanes),
                           [&](std::size_t i) { digests[i] = sha256_file_hex(images[i]); });
  for (std::size_t i = 0; i < read_count; ++i) {
    if (!digests[i]) {
      return ResourceCheck::failure;
    }
    if (*digests[i] != kSpeechResourceTable[i].sha256) {
      return ResourceCheck::mismatch;
    }
  }
  if (stopped != ResourceCheck::ok) {
    return stopped;
  }

  for (std::size_t i = 0; i < kSpeechModelCount; ++i) {
    out.models[i] = std::move(images[i]);
  }
  out.stats = std::move(images[kStatsIndex]);
  out.codebook = std::move(images[kCodebookIndex]);
  return ResourceCheck::ok;
}

}  // namespace

ResourceCheck verify_speech_resources(std::string_view folder, SpeechResources& out) {
  try {
    return verify(folder, out);
  } catch (...) {
    // An allocation failure while reading, for example.
    return ResourceCheck::failure;
  }
}

bool check_resource_path(std::string_view path) {
  if (path.empty() || path.size() > kMaxPathLength || path.front() != '/') {
    return false;
  }
  // "\" is a separator where these rules come from; it is refused rather than taken as a name.
  if (path.find('\\') != std::string_view::npos) {
    return false;
  }
  std::string_view rest = path.substr(1);
  if (!rest.empty() && rest.front() == '/') {
    return false;
  }
  if (!rest.empty() && rest.back() == '/') {
    rest.remove_suffix(1);
  }
  if (rest.empty()) {
    return true;
  }
  while (true) {
    const std::size_t slash = rest.find('/');
    if (!acceptable_component(rest.substr(0, slash))) {
      return false;
    }
    if (slash == std::string_view::npos) {
      return true;
    }
    rest.remove_prefix(slash + 1);
  }
}

std::optional<std::string> sha256_file_hex(std::span<const std::uint8_t> bytes) {
  try {
    return common::sha256_hex(bytes);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

MaybeError resource_check_error(ResourceCheck check) {
  switch (check) {
    case ResourceCheck::ok:
      return std::nullopt;
    case ResourceCheck::missing:
      return Error::kResourceMissing;
    case ResourceCheck::refused:
      return Error::kInvalidBinding;
    case ResourceCheck::mismatch:
      return Error::kModelLoadFailed;
    case ResourceCheck::failure:
      break;
  }
  return Error::kWorkerUnavailable;
}

}  // namespace morvek
