// The animation pack check: catalog digest and schema, the expected file table, verified opening,
// bounded reading and hashing of every listed file.
#include "morvek/animation_pack.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <limits>
#include <optional>
#include <span>

#include "common/json_reader.h"
#include "common/sha256.h"

namespace client::animation {

namespace files = platform::files;

namespace {

enum class PackFileKind : std::uint8_t { program, model, stats, codebook };

struct ExpectedFile {
  std::string_view relative_path;
  PackFileKind kind;
};

constexpr std::array<ExpectedFile, 13> kExpectedFiles = {{
    {"morvek", PackFileKind::program},
    {"libonnxruntime.so", PackFileKind::program},
    {"speech-resources/v1/audio_proc.onnx", PackFileKind::model},
    {"speech-resources/v1/audio_enc.onnx", PackFileKind::model},
    {"speech-resources/v1/face_denoiser.onnx", PackFileKind::model},
    {"speech-resources/v1/body_embedding.onnx", PackFileKind::model},
    {"speech-resources/v1/body_prefix_pooler.onnx", PackFileKind::model},
    {"speech-resources/v1/body_denoiser.onnx", PackFileKind::model},
    {"speech-resources/v1/body_dec.onnx", PackFileKind::model},
    {"speech-resources/v1/body_enc.onnx", PackFileKind::model},
    {"speech-resources/v1/inbetween_c5.onnx", PackFileKind::model},
    {"speech-resources/v1/raduvuza_stats.bin", PackFileKind::stats},
    {"speech-resources/v1/raduvuza_codebook.bin", PackFileKind::codebook},
}};

constexpr std::uint64_t kProgramLimit = 33554432;  // 32 MiB
constexpr std::uint64_t kModelLimit = 67108864;    // 64 MiB
constexpr std::uint64_t kStatsSize = 4900;
constexpr std::uint64_t kCodebookSize = 2099220;
constexpr std::uint64_t kModelsTotalLimit = 167772160;  // 160 MiB
constexpr std::uint64_t kAllTotalLimit = 234881024;     // 224 MiB

constexpr std::string_view kProfileId = "tovik-speech-v1";
constexpr std::string_view kPlatform = "linux-x64";

// Reads are made in pieces of this size; the whole file ends up in memory all the same.
constexpr std::size_t kReadPiece = std::size_t{1} << 20;

struct CatalogEntry {
  std::string relative_path;
  std::uint64_t byte_length = 0;
  std::string sha256;
};

struct WireCatalog {
  std::uint32_t schema_version = 0;
  std::string profile_id;
  std::string platform;
  std::uint32_t worker_abi = 0;
  std::vector<CatalogEntry> files;
};

constexpr files::OpenFailure kRefused = files::OpenFailure::refused;

bool size_rule_holds(PackFileKind kind, std::uint64_t size) {
  switch (kind) {
    case PackFileKind::program:
      return size <= kProgramLimit;
    case PackFileKind::model:
      return size <= kModelLimit;
    case PackFileKind::stats:
      return size == kStatsSize;
    case PackFileKind::codebook:
      return size == kCodebookSize;
  }
  return false;
}

bool is_lower_hex_digest(std::string_view text) {
  if (text.size() != 64) {
    return false;
  }
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

bool is_resource_component(std::string_view name) {
  if (name.empty() || name == "." || name == "..") {
    return false;
  }
  for (char c : name) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (!allowed) {
      return false;
    }
  }
  return true;
}

std::optional<std::vector<std::string_view>> split_relative_path(std::string_view path) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (!is_resource_component(part)) {
      return std::nullopt;
    }
    parts.push_back(part);
    if (slash == std::string_view::npos) {
      return parts;
    }
    path.remove_prefix(slash + 1);
  }
}

std::string join(std::string_view folder, std::string_view name) {
  std::string path(folder);
  if (path.empty() || path.back() != '/') {
    path.push_back('/');
  }
  path.append(name);
  return path;
}

// Exact keys, exact types, integers within their width; nothing else in the text.
std::optional<WireCatalog> parse_catalog(std::span<const std::uint8_t> bytes) {
  static constexpr common::JsonField kCatalogFields[] = {
      {"schemaVersion"}, {"profileId"}, {"platform"}, {"workerAbi"}, {"files"}};
  static constexpr common::JsonField kEntryFields[] = {
      {"relativePath"}, {"byteLength"}, {"sha256"}};

  auto value = common::parse_json(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!value) {
    return std::nullopt;
  }
  auto record = common::JsonRecord::open(*value, kCatalogFields, common::JsonArrayForm::refused);
  if (!record) {
    return std::nullopt;
  }
  WireCatalog catalog;
  auto schema_version = record->integer<std::uint32_t>("schemaVersion");
  auto profile_id = record->string("profileId");
  auto platform = record->string("platform");
  auto worker_abi = record->integer<std::uint32_t>("workerAbi");
  const common::JsonValue::Array* entries = record->get("files")->as_array();
  if (!schema_version || !profile_id || !platform || !worker_abi || entries == nullptr) {
    return std::nullopt;
  }
  catalog.schema_version = *schema_version;
  catalog.profile_id = std::move(*profile_id);
  catalog.platform = std::move(*platform);
  catalog.worker_abi = *worker_abi;
  for (const common::JsonValue& item : *entries) {
    auto entry = common::JsonRecord::open(item, kEntryFields, common::JsonArrayForm::refused);
    if (!entry) {
      return std::nullopt;
    }
    auto relative_path = entry->string("relativePath");
    auto byte_length = entry->integer<std::uint64_t>("byteLength");
    auto sha256 = entry->string("sha256");
    if (!relative_path || !byte_length || !sha256) {
      return std::nullopt;
    }
    catalog.files.push_back({std::move(*relative_path), *byte_length, std::move(*sha256)});
  }
  return catalog;
}

// The field values and the file table, in the order the rules are listed.
bool catalog_rules_hold(const WireCatalog& catalog) {
  if (catalog.schema_version != 1 || catalog.profile_id != kProfileId ||
      catalog.platform != kPlatform || catalog.worker_abi != 1 ||
      catalog.files.size() != kExpectedFiles.size()) {
    return false;
  }
  std::uint64_t total = 0;
  std::uint64_t models = 0;
  for (std::size_t i = 0; i < kExpectedFiles.size(); ++i) {
    const CatalogEntry& entry = catalog.files[i];
    const ExpectedFile& row = kExpectedFiles[i];
    if (entry.relative_path != row.relative_path || entry.byte_length == 0 ||
        !is_lower_hex_digest(entry.sha256) || !size_rule_holds(row.kind, entry.byte_length)) {
      return false;
    }
    if (entry.byte_length > std::numeric_limits<std::uint64_t>::max() - total ||
        total + entry.byte_length > kAllTotalLimit) {
      return false;
    }
    total += entry.byte_length;
    if (row.kind == PackFileKind::model) {
      if (entry.byte_length > std::numeric_limits<std::uint64_t>::max() - models) {
        return false;
      }
      models += entry.byte_length;
    }
  }
  return models <= kModelsTotalLimit;
}

}  // namespace

common::Expected<HeldFile, files::OpenFailure> open_verified_resource(
    std::string_view base_folder, std::string_view relative_path) {
  auto parts = split_relative_path(relative_path);
  if (!parts) {
    return common::fail(kRefused);
  }
  // The walk from "/" refuses a relative base, empty components, "." and "..", links and
  // folders that are not on a local file system.
  auto chain = files::DirectoryChain::open(base_folder);
  if (!chain) {
    return common::fail(chain.error());
  }
  for (std::size_t i = 0; i + 1 < parts->size(); ++i) {
    if (auto step = chain->descend((*parts)[i]); !step) {
      return common::fail(step.error());
    }
  }
  // A regular file with exactly one name: a second hard link elsewhere is refused.
  auto file = files::open_verified_file(chain->innermost(), parts->back());
  if (!file) {
    return common::fail(file.error());
  }
  return HeldFile{std::move(*chain), std::move(file->fd)};
}

common::Expected<std::vector<std::uint8_t>, LimitedReadFailure> read_limited_file(
    const HeldFile& file, std::uint64_t limit) {
  const int fd = file.file.get();
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return common::fail(LimitedReadFailure::io_error);
  }
  if (!S_ISREG(st.st_mode) || st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > limit) {
    return common::fail(LimitedReadFailure::refused);
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (::lseek(fd, 0, SEEK_SET) != 0) {
    return common::fail(LimitedReadFailure::io_error);
  }
  auto bytes = files::read_exactly(fd, size, kReadPiece);
  if (!bytes) {
    // A file that ended before its reported size has shrunk since it was checked.
    return common::fail(bytes.error() == files::ReadFailure::short_read
                            ? LimitedReadFailure::refused
                            : LimitedReadFailure::io_error);
  }
  // One byte more than the reported size tells a file that grew while it was read.
  std::uint8_t extra = 0;
  ssize_t got;
  do {
    got = ::read(fd, &extra, 1);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    return common::fail(LimitedReadFailure::io_error);
  }
  if (got > 0) {
    return common::fail(LimitedReadFailure::refused);
  }
  return std::move(*bytes);
}

common::Expected<VerifiedAnimationPack, PackFailure> verify_animation_pack(
    std::string_view resource_dir) {
  return verify_animation_pack(resource_dir, built_in_catalog_sha256());
}

common::Expected<VerifiedAnimationPack, PackFailure> verify_animation_pack(
    std::string_view resource_dir, std::string_view expected_catalog_sha256) {
  const auto not_verified = common::fail(PackFailure::invalid);
  const std::string pack_folder = join(resource_dir, kAnimationPackFolder);

  auto catalog_file = open_verified_resource(pack_folder, kWorkerCatalogName);
  if (!catalog_file) {
    return not_verified;
  }
  auto catalog_bytes = read_limited_file(*catalog_file, kCatalogByteLimit);
  if (!catalog_bytes || catalog_bytes->empty()) {
    return not_verified;
  }
  if (common::sha256_hex(*catalog_bytes) != expected_catalog_sha256) {
    return not_verified;
  }
  auto catalog = parse_catalog(*catalog_bytes);
  if (!catalog || !catalog_rules_hold(*catalog)) {
    return not_verified;
  }

  VerifiedAnimationPack pack;
  pack.held_files.reserve(1 + catalog->files.size());
  pack.held_files.push_back(std::move(*catalog_file));
  for (const CatalogEntry& entry : catalog->files) {
    auto held = open_verified_resource(pack_folder, entry.relative_path);
    if (!held) {
      return not_verified;
    }
    auto bytes = read_limited_file(*held, entry.byte_length);
    if (!bytes || bytes->size() != entry.byte_length ||
        common::sha256_hex(*bytes) != entry.sha256) {
      return not_verified;
    }
    pack.held_files.push_back(std::move(*held));
  }
  pack.worker_path = join(pack_folder, kWorkerProgramName);
  return pack;
}

}  // namespace client::animation
