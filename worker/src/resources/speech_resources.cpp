// Speech resource verification: path shape, directory walk, file checks, bounded reads and digests.
#include "resources/speech_resources.h"

#include <exception>
#include <utility>

#include "common/sha256.h"
#include "platform/files/verified_open.h"

namespace morvek {

namespace {

namespace files = platform::files;

constexpr std::size_t kMaxPathLength = 30000;
constexpr std::size_t kMaxReadSize = 65536;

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

  std::array<std::vector<std::uint8_t>, kSpeechResourceCount> images;
  std::uint64_t model_total = 0;
  for (std::size_t i = 0; i < kSpeechResourceCount; ++i) {
    const SpeechResourceEntry& entry = kSpeechResourceTable[i];
    auto file = files::open_verified_file(directories->innermost(), entry.name);
    if (!file) {
      return outcome_of(file.error());
    }
    const std::uint64_t size = file->size;
    if (size != entry.size) {
      return ResourceCheck::mismatch;
    }
    if ((i == kStatsIndex && size != kStatsSize) ||
        (i == kCodebookIndex && size != kCodebookSize)) {
      return ResourceCheck::mismatch;
    }
    if (i < kSpeechModelCount) {
      if (size > kMaxModelSize) {
        return ResourceCheck::mismatch;
      }
      model_total += size;
      if (model_total > kMaxModelTotal) {
        return ResourceCheck::mismatch;
      }
    }
    // The bytes hashed are the bytes handed on: nothing is read by name a second time, so a file
    // replaced after this read cannot reach the models.
    auto bytes = files::read_exactly(file->fd.get(), size, kMaxReadSize);
    if (!bytes) {
      return ResourceCheck::mismatch;
    }
    const std::optional<std::string> digest = sha256_file_hex(*bytes);
    if (!digest) {
      return ResourceCheck::failure;
    }
    if (*digest != entry.sha256) {
      return ResourceCheck::mismatch;
    }
    images[i] = std::move(*bytes);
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
