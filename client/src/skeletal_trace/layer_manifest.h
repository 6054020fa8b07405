// LayerManifest: the summary of one run of speech audio through the animation path, measured at
// up to five named layers, with the rules every manifest must satisfy and its compact JSON text.
//
// The JSON text is UTF-8 without white space, every key always present and in this order:
//   manifest     {"format","schemaVersion","createdAtUnixMs","epoch","layers","termination",
//                 "negatives"}
//   layer        {"layer","epoch","inputSha256","outputSha256","sampleOffset","seq","frames",
//                 "bytes","body","face"}
//   epoch        {"auth","connection","runtime","generation"}
//   range        {"first","last","count"}
//   statistics   {"values","nonzero","min","max","nan","inf"}
//   negative     {"kind","rejected","producedOutput"}
//   termination  "complete", or {"<token>":{"<field>":value}} for the other variants
// Digests are arrays of 32 integers, absent values null, integers plain decimal, min and max the
// shortest text that reads back to the same 32-bit float.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/sha256.h"

namespace client::animation {

inline constexpr std::string_view kLayerManifestFormat = "character-p0l-layer-manifest-candidate";
inline constexpr std::uint8_t kLayerManifestSchemaVersion = 1;
// 2100-01-01 00:00 UTC.
inline constexpr std::uint64_t kLatestManifestTimeMs = 4102444800000;
// Sequence numbers and counts stay below 2^53 so that every JSON reader keeps them exact.
inline constexpr std::uint64_t kManifestIntegerLimit = 9007199254740992;

// The payload of one pose-frame packet: 624 face weights (12 x 52), then 5124 body values
// (12 x 427), little-endian floats.
inline constexpr std::size_t kCapturePayloadBytes = 22992;
inline constexpr std::size_t kCaptureFaceFloats = 624;
inline constexpr std::size_t kCapturePayloadFloats = 5748;

// In path order; the rules depend on it.
enum class LayerName : std::uint8_t {
  fixture_input = 0,
  worker_ingest = 1,
  pcm_uplink = 2,
  pose_batch = 3,
  trace_capture = 4,
};

std::string_view layer_name_token(LayerName name);

struct ManifestEpoch {
  std::uint32_t auth = 0;
  std::uint32_t connection = 0;
  std::uint32_t runtime = 0;
  std::uint32_t generation = 0;
  friend bool operator==(const ManifestEpoch&, const ManifestEpoch&) = default;
};

// A non-empty, non-decreasing list of numbers, summarised.
struct SequenceRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::uint64_t count = 0;
  friend bool operator==(const SequenceRange&, const SequenceRange&) = default;
};

struct ValueStats {
  std::uint64_t values = 0;
  std::uint64_t nonzero = 0;  // finite and not zero (negative zero is zero)
  float min = 0.0f;           // of the finite values
  float max = 0.0f;
  std::uint64_t nan = 0;
  std::uint64_t inf = 0;
};

struct ManifestLayer {
  LayerName layer = LayerName::fixture_input;
  ManifestEpoch epoch;
  std::optional<common::Sha256Digest> input_sha256;
  std::optional<common::Sha256Digest> output_sha256;
  std::optional<SequenceRange> sample_offset;
  std::optional<SequenceRange> seq;
  std::uint64_t frames = 0;
  std::optional<std::uint64_t> bytes;
  std::optional<ValueStats> body;
  std::optional<ValueStats> face;
};

// How the run ended.
namespace termination {
struct Complete {};
struct ChainTruncated {
  LayerName at_layer = LayerName::trace_capture;  // every recorded layer comes before it
};
struct IncompleteResidual {
  std::uint64_t residual_samples = 0;
};
struct Cancelled {
  std::uint64_t at_sequence = 0;
};
struct Crashed {
  std::uint64_t at_sequence = 0;
};
}  // namespace termination

using Termination =
    std::variant<termination::Complete, termination::ChainTruncated,
                 termination::IncompleteResidual, termination::Cancelled, termination::Crashed>;

enum class NegativeKind : std::uint8_t {
  non_integer_window_end = 0,
  sample_rate_mismatch = 1,
  out_of_order_offset = 2,
  stale_epoch = 3,
  invalid_binding = 4,
  context_closed = 5,
  pcm_after_close = 6,
  cancelled = 7,
  crashed = 8,
};

std::string_view negative_kind_token(NegativeKind kind);

struct NegativeCase {
  NegativeKind kind = NegativeKind::cancelled;
  bool rejected = true;
  bool produced_output = false;
};

struct LayerManifest {
  std::string format;
  std::uint8_t schema_version = 0;
  std::uint64_t created_at_unix_ms = 0;
  ManifestEpoch epoch;
  std::vector<ManifestLayer> layers;  // 1 to 5, in layer order
  Termination termination;
  std::vector<NegativeCase> negatives;  // at most one per kind
};

// How a captured run ended, as its caller tells it.
namespace run_outcome {
struct Complete {};
struct Residual {
  std::uint64_t samples = 0;
};
struct Cancelled {
  std::uint64_t sequence = 0;
};
struct Crashed {
  std::uint64_t sequence = 0;
};
}  // namespace run_outcome

using RunOutcome = std::variant<run_outcome::Complete, run_outcome::Residual,
                                run_outcome::Cancelled, run_outcome::Crashed>;

// What one layer is built from.
struct LayerDescriptor {
  std::optional<std::uint64_t> bytes;
  std::span<const std::uint64_t> sample_offset_values;
  std::span<const std::uint64_t> seq_values;
  std::span<const float> body_values;
  std::span<const float> face_values;
  std::uint64_t frames = 0;
  std::optional<common::Sha256Digest> input_sha256;
  std::optional<common::Sha256Digest> output_sha256;
  LayerName layer = LayerName::fixture_input;
};

// The state one capture builds its manifest in; layers only ever go on at the end.
struct CaptureRecord {
  std::vector<ManifestLayer> layers;
  std::vector<NegativeCase> negatives;
  std::uint64_t created_at_unix_ms = 0;
  ManifestEpoch epoch;
  common::Sha256Digest input_sha256{};
};

// Every failure of the capture is the same undetailed one.
struct ManifestRejected {
  friend bool operator==(ManifestRejected, ManifestRejected) = default;
};

template <class T>
using ManifestResult = common::Expected<T, ManifestRejected>;

// One pose-frame packet as the capture reads it.
struct CapturePacket {
  std::span<const std::uint8_t> payload;  // must be 22992 bytes
  std::uint64_t request_id = 0;
};

// Builds the manifest of a finished run: four layers (fixture input, worker ingest, PCM uplink,
// pose batch) and the termination the outcome gives.
ManifestResult<LayerManifest> p0l_run_capture(std::uint64_t created_at_unix_ms,
                                              const ManifestEpoch& epoch,
                                              const common::Sha256Digest& input_sha256,
                                              std::span<const CapturePacket> packets,
                                              std::uint64_t input_samples,
                                              std::uint64_t chunks_pushed,
                                              std::uint64_t samples_pushed, RunOutcome outcome);

ManifestResult<void> add_manifest_layer(CaptureRecord& record, const LayerDescriptor& descriptor);
ManifestResult<void> add_negative_case(CaptureRecord& record, NegativeKind kind);
ManifestResult<LayerManifest> finish_layer_manifest(CaptureRecord record, Termination termination);

// The little-endian floats of bytes [4 x first, 4 x end), appended to `out`. The caller has
// checked that the bytes are there.
void capture_bytes_to_floats(std::span<const std::uint8_t> bytes, std::size_t first_float,
                             std::size_t end_float, std::vector<float>& out);

// Fails for an empty list and for one without a finite value.
ManifestResult<ValueStats> value_stats(std::span<const float> values);

// True when some layer's body or face statistics count a NaN or an infinity.
bool layer_has_non_finite(std::span<const ManifestLayer> layers);

// Accepted (true) or rejected (false); checks in a fixed order, the first broken rule decides.
bool validate_layer_manifest(const LayerManifest& manifest);

// Appends the manifest's JSON text to `out`. Fails (leaving `out` as it was) only for min or max
// values that no JSON number can carry, which a validated manifest never has.
ManifestResult<void> write_layer_manifest_json(const LayerManifest& manifest, std::string& out);

// The epoch's JSON object.
std::string write_manifest_epoch(const ManifestEpoch& epoch);

// The termination as the manifest's JSON writes it, as a JSON value.
nlohmann::ordered_json termination_json_value(const Termination& termination);

// The shortest decimal text that reads back to exactly `value` (finite values only), with the
// exponent, when there is one, written without a plus sign or leading zeros.
std::string shortest_float_text(float value);

}  // namespace client::animation
