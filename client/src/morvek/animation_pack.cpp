// The animation pack check: catalog digest and schema, the expected file table, verified opening,
// bounded reading and hashing of every listed file.
#include "morvek/animation_pack.h"

#include <array>
#include <exception>
#include <limits>
#include <optional>
#include <span>

#include "common/each_in_parallel.h"
#include "common/json_reader.h"
#include "common/sha256.h"

namespace client::animation {

namespace files = platform::files;

namespace {

// Chooses which size rule in size_rule_holds applies to a file: a ceiling for programs and models,
// an exact byte count for the stats and codebook files.
enum class PackFileKind : std::uint8_t { program, model, stats, codebook };

// One row of the table that the catalog must match position for position: the path it must carry
// and the size rule it falls under.
struct ExpectedFile {
  std::string_view relative_path;
  PackFileKind kind;
};

// The order is binding: catalog_rules_hold compares entry i with row i, and the verified files are
// held at index i + 1. That puts "morvek" first, and worker_fd relies on it at held_files.at(1).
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

// Two programs at the ceiling take 33554432 * 2 = 67108864 bytes. Together with models at their
// full 167772160 bytes, that is exactly the 234881024-byte total, leaving no room for the stats
// and codebook files. So the totals, not the per-file ceilings, bind first.
constexpr std::uint64_t kProgramLimit = 33554432;  // 32 MiB
constexpr std::uint64_t kModelLimit = 67108864;    // 64 MiB
constexpr std::uint64_t kStatsSize = 4900;
constexpr std::uint64_t kCodebookSize = 2099220;
constexpr std::uint64_t kModelsTotalLimit = 167772160;  // 160 MiB
constexpr std::uint64_t kAllTotalLimit = 234881024;     // 224 MiB
// Up to four files are read and hashed at once, which bounds the bytes held while checking to
// four of the largest files.
constexpr std::size_t kDigestLanes = 4;

// The catalog's profileId and platform must equal these exactly.
constexpr std::string_view kProfileId = "tovik-speech-v1";
constexpr std::string_view kPlatform = "linux-x64";

// One catalog entry as parsed. Its values are judged later, by catalog_rules_hold.
struct CatalogEntry {
  std::string relative_path;
  std::uint64_t byte_length = 0;
  std::string sha256;
};

// The catalog as read from the wire, before any value is checked against the expected table.
struct WireCatalog {
  std::uint32_t schema_version = 0;
  std::string profile_id;
  std::string platform;
  std::uint32_t worker_abi = 0;
  std::vector<CatalogEntry> files;
};

// Any kind value outside the four enumerators falls out of the switch and fails the rule.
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

// Adds a separator only when one is missing: join("res", "x") and join("res/", "x") both give
// "res/x". An empty folder gives "/x".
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
  // The only keys the catalog object may carry.
  static constexpr common::JsonField kCatalogFields[] = {
      {"schemaVersion"}, {"profileId"}, {"platform"}, {"workerAbi"}, {"files"}};
  // The only keys each file entry may carry.
  static constexpr common::JsonField kEntryFields[] = {
      {"relativePath"}, {"byteLength"}, {"sha256"}};

  // The catalog bytes are viewed as text in place, without a copy; an empty span was already
  // refused by the caller.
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
  // All five members are fetched first and judged together. A missing member or one of the wrong
  // type drops the whole catalog.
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
  // One malformed entry refuses the whole catalog; entries are kept in the order they appear,
  // since that order is checked later.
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
  // The fixed header values and the count come first, so the loop below may index catalog.files by
  // every row of kExpectedFiles.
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
    // The path, a non-zero length, the digest's form and the per-kind size rule, checked for each
    // row in turn.
    if (entry.relative_path != row.relative_path || entry.byte_length == 0 ||
        !common::is_sha256_hex(entry.sha256) || !size_rule_holds(row.kind, entry.byte_length)) {
      return false;
    }
    // The subtraction guards the addition against wrapping before the running total is compared
    // with kAllTotalLimit. The comparison happens at every step, so the loop stops at the first
    // entry that crosses it.
    if (entry.byte_length > std::numeric_limits<std::uint64_t>::max() - total ||
        total + entry.byte_length > kAllTotalLimit) {
      return false;
    }
    total += entry.byte_length;
    if (row.kind == PackFileKind::model) {
      // The models' sum has its own wrap guard; its limit is checked only once, after the loop.
      if (entry.byte_length > std::numeric_limits<std::uint64_t>::max() - models) {
        return false;
      }
      models += entry.byte_length;
    }
  }
  return models <= kModelsTotalLimit;
}

}  // namespace

// The production path: the digest is the one compiled into the build.
common::Expected<VerifiedAnimationPack, PackFailure> verify_animation_pack(
    std::string_view resource_dir) {
  return verify_animation_pack(resource_dir, built_in_catalog_sha256());
}

common::Expected<VerifiedAnimationPack, PackFailure> verify_animation_pack(
    std::string_view resource_dir, std::string_view expected_catalog_sha256) {
  // Every cause of refusal gives this one value, so callers learn nothing about which rule failed.
  const auto not_verified = common::fail(PackFailure::invalid);
  const std::string pack_folder = join(resource_dir, kAnimationPackFolder);

  // The catalog is opened and held before it is read. Its bytes, the digest and the later files
  // all come from the same open descriptor.
  auto catalog_file = files::open_held_file(pack_folder, kWorkerCatalogName);
  if (!catalog_file) {
    return not_verified;
  }
  // Reading stops at kCatalogByteLimit (16384 bytes). An empty catalog is refused next, before
  // hashing.
  auto catalog_bytes = files::read_held_file(*catalog_file, kCatalogByteLimit);
  if (!catalog_bytes || catalog_bytes->empty()) {
    return not_verified;
  }
  // The digest is compared before parsing, so the parser only ever sees bytes whose digest the
  // caller expected.
  if (common::sha256_hex(*catalog_bytes) != expected_catalog_sha256) {
    return not_verified;
  }
  auto catalog = parse_catalog(*catalog_bytes);
  if (!catalog || !catalog_rules_hold(*catalog)) {
    return not_verified;
  }

  // Every listed file is opened before any is read. held_files holds the catalog at index 0 and
  // entry i at index i + 1.
  VerifiedAnimationPack pack;
  pack.held_files.reserve(1 + catalog->files.size());
  pack.held_files.push_back(std::move(*catalog_file));
  for (const CatalogEntry& entry : catalog->files) {
    auto held = files::open_held_file(pack_folder, entry.relative_path);
    if (!held) {
      return not_verified;
    }
    pack.held_files.push_back(std::move(*held));
  }
  // Each file is read through its own descriptor and hashed beside the others: the start that
  // waits for this check waits for the largest file, not for all of them in turn.
  const std::size_t count = catalog->files.size();
  // These are chars rather than a vector<bool>, so that parallel lanes can write neighbouring
  // elements without sharing a packed word.
  std::vector<char> verified(count, 0);
  // Each lane records its exception in its own slot instead of letting it escape each_in_parallel.
  std::vector<std::exception_ptr> thrown(count);
  common::each_in_parallel(
      "pack-digest", count, common::parallel_lanes(kDigestLanes), [&](std::size_t i) {
        try {
          const CatalogEntry& entry = catalog->files[i];
          // The read is bounded by the catalog's declared length. The file must then yield exactly
          // that many bytes, and their digest must match the entry's.
          auto bytes = files::read_held_file(pack.held_files[i + 1], entry.byte_length);
          verified[i] = bytes && bytes->size() == entry.byte_length &&
                        common::sha256_hex(*bytes) == entry.sha256;
        } catch (...) {
          thrown[i] = std::current_exception();
        }
      });
  // Results are judged in catalog order. An exception from an earlier file is rethrown before a
  // failure of a later one is reported, and an exception after the first failed file is never
  // rethrown.
  for (std::size_t i = 0; i < count; ++i) {
    if (thrown[i]) {
      std::rethrow_exception(thrown[i]);
    }
    if (!verified[i]) {
      return not_verified;
    }
  }
  // The path is only descriptive; the program proven by the check is the one behind worker_fd.
  pack.worker_path = join(pack_folder, kWorkerProgramName);
  return pack;
}

}  // namespace client::animation
