// Building, checking and writing the layer manifest of one run.
#include "skeletal_trace/layer_manifest.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <numeric>

#include "common/little_endian.h"

namespace client::animation {

namespace {

// Merges several lambdas into one callable whose operator() overloads are all of theirs, so a
// single std::visit can handle each variant alternative with its own lambda.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Deduction guide that lets Overloaded{lambda, lambda, ...} be written without naming the lambda
// types.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

constexpr common::Sha256Digest kZeroDigest{};

// ---- building ----

// The range of a number list; an empty list gives none, a broken one fails.
ManifestResult<std::optional<SequenceRange>> sequence_range(std::span<const std::uint64_t> values) {
  // An empty list is not an error: it gives no range, and the layer writes null for it.
  if (values.empty()) {
    return std::optional<SequenceRange>();
  }
  // Equal neighbours pass, so the list only has to be non-decreasing; [3, 3, 5] gives {first 3,
  // last 5, count 3}.
  for (std::size_t i = 1; i < values.size(); ++i) {
    if (values[i] < values[i - 1]) {
      return common::fail(ManifestRejected{});
    }
  }
  // Because the list is sorted, bounding the last value below 2^53 bounds every value in it.
  if (values.back() >= kManifestIntegerLimit || values.back() < values.front()) {
    return common::fail(ManifestRejected{});
  }
  // count is the list length, duplicates included, not the number of distinct values.
  return std::optional<SequenceRange>(SequenceRange{values.front(), values.back(), values.size()});
}

// Empty input gives no statistics; a non-empty list whose values are all NaN or infinity fails
// through value_stats.
ManifestResult<std::optional<ValueStats>> optional_stats(std::span<const float> values) {
  if (values.empty()) {
    return std::optional<ValueStats>();
  }
  auto stats = value_stats(values);
  if (!stats) {
    return common::fail(ManifestRejected{});
  }
  return std::optional<ValueStats>(*stats);
}

// ---- checking ----

bool range_holds(const std::optional<SequenceRange>& range) {
  // Checks a range that is present against the rules sequence_range builds with: last below 2^53,
  // first not after last, and a non-zero count.
  return !range ||
         (range->last < kManifestIntegerLimit && range->first <= range->last && range->count != 0);
}

// Absent statistics pass. Present ones must describe at least one finite value (nan + inf below
// values), which is the same rule value_stats enforces when it builds them.
bool stats_hold(const std::optional<ValueStats>& stats) {
  if (!stats) {
    return true;
  }
  const ValueStats& s = *stats;
  // nan + inf cannot wrap: each is at most `values`, which is checked first.
  return s.values != 0 && s.nonzero <= s.values && s.nan <= s.values && s.inf <= s.values &&
         s.nan + s.inf < s.values && std::isfinite(s.min) && std::isfinite(s.max) && s.min <= s.max;
}

// Linear scan over the manifest's negatives; a manifest holds at most one case per kind.
bool has_negative(const LayerManifest& manifest, NegativeKind kind) {
  for (const NegativeCase& c : manifest.negatives) {
    if (c.kind == kind) {
      return true;
    }
  }
  return false;
}

// ---- writing ----

void put_uint(std::string& out, std::uint64_t value) {
  // 24 characters is more than the 20 decimal digits of the largest uint64, so to_chars always has
  // room and its pointer marks the end of the digits.
  char buffer[24];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  out.append(buffer, end);
}

void put_token(std::string& out, std::string_view token) {
  // Writes the token between quotes without escaping, so only plain tokens that need none may be
  // passed, such as those from the token tables in this file.
  out.push_back('"');
  out.append(token);
  out.push_back('"');
}

// An absent digest is null; a present one is a JSON array with one decimal integer per byte,
// separated by commas.
void put_digest(std::string& out, const std::optional<common::Sha256Digest>& digest) {
  if (!digest) {
    out.append("null");
    return;
  }
  out.push_back('[');
  for (std::size_t i = 0; i < digest->size(); ++i) {
    if (i != 0) {
      out.push_back(',');
    }
    put_uint(out, (*digest)[i]);
  }
  out.push_back(']');
}

void put_range(std::string& out, const std::optional<SequenceRange>& range) {
  if (!range) {
    out.append("null");
    return;
  }
  out.append("{\"first\":");
  put_uint(out, range->first);
  out.append(",\"last\":");
  put_uint(out, range->last);
  out.append(",\"count\":");
  put_uint(out, range->count);
  out.push_back('}');
}

// Returns false, having appended nothing, when min or max is not finite, because JSON numbers
// cannot be NaN or infinity.
bool put_stats(std::string& out, const std::optional<ValueStats>& stats) {
  if (!stats) {
    out.append("null");
    return true;
  }
  if (!std::isfinite(stats->min) || !std::isfinite(stats->max)) {
    return false;
  }
  out.append("{\"values\":");
  put_uint(out, stats->values);
  out.append(",\"nonzero\":");
  put_uint(out, stats->nonzero);
  out.append(",\"min\":");
  // min and max use the shortest round-trip text, e.g. 0.1f is written as 0.1 rather than with
  // more digits.
  out.append(shortest_float_text(stats->min));
  out.append(",\"max\":");
  out.append(shortest_float_text(stats->max));
  out.append(",\"nan\":");
  put_uint(out, stats->nan);
  out.append(",\"inf\":");
  put_uint(out, stats->inf);
  out.push_back('}');
  return true;
}

// The termination's token and, for all but complete, its one field.
struct TerminationParts {
  // The JSON key of the variant, e.g. "chain-truncated".
  std::string_view token;
  // Name of the single inner field; empty for complete.
  std::string_view field;
  // monostate for complete, a layer for chain-truncated, a number for the other three.
  std::variant<std::monostate, LayerName, std::uint64_t> value;
};

// Single mapping from a termination variant to its token, field and value, shared by
// put_termination and termination_json_value so the text writer and the JSON value keep the same
// shape.
TerminationParts termination_parts(const Termination& t) {
  return std::visit(
      Overloaded{
          [](const termination::Complete&) {
            return TerminationParts{"complete", "", std::monostate{}};
          },
          [](const termination::ChainTruncated& v) {
            return TerminationParts{"chain-truncated", "atLayer", v.at_layer};
          },
          [](const termination::IncompleteResidual& v) {
            return TerminationParts{"incomplete-residual", "residualSamples", v.residual_samples};
          },
          [](const termination::Cancelled& v) {
            return TerminationParts{"cancelled", "atSequence", v.at_sequence};
          },
          [](const termination::Crashed& v) {
            return TerminationParts{"crashed", "atSequence", v.at_sequence};
          },
      },
      t);
}

void put_termination(std::string& out, const Termination& t) {
  const TerminationParts parts = termination_parts(t);
  // Only complete carries monostate, so it alone is written as a bare string.
  if (std::holds_alternative<std::monostate>(parts.value)) {
    put_token(out, parts.token);
    return;
  }
  // For example Cancelled{7} becomes {"cancelled":{"atSequence":7}} and
  // ChainTruncated{trace_capture} becomes {"chain-truncated":{"atLayer":"trace-capture"}}.
  out.append("{\"");
  out.append(parts.token);
  out.append("\":{\"");
  out.append(parts.field);
  out.append("\":");
  if (const LayerName* layer = std::get_if<LayerName>(&parts.value)) {
    put_token(out, layer_name_token(*layer));
  } else {
    put_uint(out, std::get<std::uint64_t>(parts.value));
  }
  out.append("}}");
}

// Writes the keys in the order the header lists for a layer; returns false only when either set of
// statistics cannot be written.
bool put_layer(std::string& out, const ManifestLayer& layer) {
  out.append("{\"layer\":");
  put_token(out, layer_name_token(layer.layer));
  out.append(",\"epoch\":");
  out.append(write_manifest_epoch(layer.epoch));
  out.append(",\"inputSha256\":");
  put_digest(out, layer.input_sha256);
  out.append(",\"outputSha256\":");
  put_digest(out, layer.output_sha256);
  out.append(",\"sampleOffset\":");
  put_range(out, layer.sample_offset);
  out.append(",\"seq\":");
  put_range(out, layer.seq);
  out.append(",\"frames\":");
  put_uint(out, layer.frames);
  out.append(",\"bytes\":");
  // bytes is optional, and an absent count is written as null.
  if (layer.bytes) {
    put_uint(out, *layer.bytes);
  } else {
    out.append("null");
  }
  out.append(",\"body\":");
  if (!put_stats(out, layer.body)) {
    return false;
  }
  out.append(",\"face\":");
  if (!put_stats(out, layer.face)) {
    return false;
  }
  out.push_back('}');
  return true;
}

}  // namespace

// Maps each layer to its hyphenated token.
std::string_view layer_name_token(LayerName name) {
  switch (name) {
    case LayerName::fixture_input:
      return "fixture-input";
    case LayerName::worker_ingest:
      return "worker-ingest";
    case LayerName::pcm_uplink:
      return "pcm-uplink";
    case LayerName::pose_batch:
      return "pose-batch";
    case LayerName::trace_capture:
      return "trace-capture";
  }
  // Reached only for a value outside the enumerators, e.g. one cast from an integer; it gives the
  // token of the last layer.
  return "trace-capture";
}

// Maps each negative kind to its hyphenated token; a value outside the enumerators falls through
// to "crashed".
std::string_view negative_kind_token(NegativeKind kind) {
  switch (kind) {
    case NegativeKind::non_integer_window_end:
      return "non-integer-window-end";
    case NegativeKind::sample_rate_mismatch:
      return "sample-rate-mismatch";
    case NegativeKind::out_of_order_offset:
      return "out-of-order-offset";
    case NegativeKind::stale_epoch:
      return "stale-epoch";
    case NegativeKind::invalid_binding:
      return "invalid-binding";
    case NegativeKind::context_closed:
      return "context-closed";
    case NegativeKind::pcm_after_close:
      return "pcm-after-close";
    case NegativeKind::cancelled:
      return "cancelled";
    case NegativeKind::crashed:
      return "crashed";
  }
  return "crashed";
}

// Float i is read little-endian from bytes 4*i to 4*i+3, so first_float 624 starts reading at byte
// 2496. No bounds are checked here.
void capture_bytes_to_floats(std::span<const std::uint8_t> bytes, std::size_t first_float,
                             std::size_t end_float, std::vector<float>& out) {
  for (std::size_t i = first_float; i < end_float; ++i) {
    out.push_back(common::load_le<float>(bytes.data() + 4 * i));
  }
}

// Sorts every value into NaN, infinity or finite; only finite values feed min, max and nonzero.
ManifestResult<ValueStats> value_stats(std::span<const float> values) {
  if (values.empty()) {
    return common::fail(ManifestRejected{});
  }
  ValueStats stats;
  stats.values = values.size();
  // Starting at +inf and -inf means the first finite value replaces both.
  float min = std::numeric_limits<float>::infinity();
  float max = -std::numeric_limits<float>::infinity();
  for (const float v : values) {
    if (std::isnan(v)) {
      ++stats.nan;
    } else if (std::isinf(v)) {
      ++stats.inf;
    } else {
      min = std::min(min, v);
      max = std::max(max, v);
      // -0.0f compares equal to 0.0f, so negative zero is not counted as nonzero.
      if (v != 0.0f) {
        ++stats.nonzero;
      }
    }
  }
  // If no value was finite, min and max would still be the infinities, so the list is rejected.
  if (stats.nan + stats.inf == stats.values) {
    return common::fail(ManifestRejected{});
  }
  stats.min = min;
  stats.max = max;
  return stats;
}

bool layer_has_non_finite(std::span<const ManifestLayer> layers) {
  for (const ManifestLayer& layer : layers) {
    // Both the body and the face statistics of every layer are checked.
    for (const auto* stats : {&layer.body, &layer.face}) {
      if (*stats && ((*stats)->nan != 0 || (*stats)->inf != 0)) {
        return true;
      }
    }
  }
  return false;
}

ManifestResult<void> add_manifest_layer(CaptureRecord& record, const LayerDescriptor& d) {
  // The next layer must come directly after the last recorded one in enum order, e.g. after
  // pcm_uplink (2) only pose_batch (3) is accepted, and the first layer must be fixture_input.
  const LayerName expected =
      record.layers.empty()
          ? LayerName::fixture_input
          : static_cast<LayerName>(static_cast<std::uint8_t>(record.layers.back().layer) + 1);
  // Nothing can follow trace_capture, the last layer.
  if (!record.layers.empty() && record.layers.back().layer == LayerName::trace_capture) {
    return common::fail(ManifestRejected{});
  }
  if (d.layer != expected || d.frames == 0) {
    return common::fail(ManifestRejected{});
  }
  // A list that is present must hold exactly one value per frame; an absent list is allowed.
  if ((!d.sample_offset_values.empty() && d.sample_offset_values.size() != d.frames) ||
      (!d.seq_values.empty() && d.seq_values.size() != d.frames)) {
    return common::fail(ManifestRejected{});
  }
  // worker_ingest and pose_batch must both have body and face values.
  if ((d.layer == LayerName::worker_ingest || d.layer == LayerName::pose_batch) &&
      (d.body_values.empty() || d.face_values.empty())) {
    return common::fail(ManifestRejected{});
  }
  auto sample_offset = sequence_range(d.sample_offset_values);
  auto seq = sequence_range(d.seq_values);
  if (!sample_offset || !seq) {
    return common::fail(ManifestRejected{});
  }
  auto body = optional_stats(d.body_values);
  auto face = optional_stats(d.face_values);
  if (!body || !face) {
    return common::fail(ManifestRejected{});
  }
  ManifestLayer layer;
  layer.layer = d.layer;
  // Every layer takes the record's epoch, which validation later requires to equal the manifest's
  // own.
  layer.epoch = record.epoch;
  // fixture_input always takes the record's input digest and ignores the descriptor's.
  layer.input_sha256 =
      d.layer == LayerName::fixture_input ? std::optional(record.input_sha256) : d.input_sha256;
  layer.output_sha256 = d.output_sha256;
  layer.sample_offset = *sample_offset;
  layer.seq = *seq;
  layer.frames = d.frames;
  layer.bytes = d.bytes;
  layer.body = *body;
  layer.face = *face;
  record.layers.push_back(std::move(layer));
  return {};
}

// Rejects a kind that is already recorded. A new case is stored as rejected and without output,
// which validation requires.
ManifestResult<void> add_negative_case(CaptureRecord& record, NegativeKind kind) {
  for (const NegativeCase& c : record.negatives) {
    if (c.kind == kind) {
      return common::fail(ManifestRejected{});
    }
  }
  record.negatives.push_back(NegativeCase{kind, true, false});
  return {};
}

// Takes the record by value and moves its layers and negatives out. Validation runs last, so an
// invalid record yields a failure and no manifest.
ManifestResult<LayerManifest> finish_layer_manifest(CaptureRecord record, Termination termination) {
  LayerManifest manifest;
  manifest.format = std::string(kLayerManifestFormat);
  manifest.schema_version = kLayerManifestSchemaVersion;
  manifest.created_at_unix_ms = record.created_at_unix_ms;
  manifest.epoch = record.epoch;
  manifest.layers = std::move(record.layers);
  manifest.termination = termination;
  manifest.negatives = std::move(record.negatives);
  if (!validate_layer_manifest(manifest)) {
    return common::fail(ManifestRejected{});
  }
  return manifest;
}

// Checks run in a fixed order: format and version, creation time, layer count, each layer,
// negatives, and then the termination's own rule.
bool validate_layer_manifest(const LayerManifest& m) {
  if (m.format != kLayerManifestFormat || m.schema_version != kLayerManifestSchemaVersion) {
    return false;
  }
  // The creation time must lie in [1, kLatestManifestTimeMs].
  if (m.created_at_unix_ms < 1 || m.created_at_unix_ms > kLatestManifestTimeMs) {
    return false;
  }
  if (m.layers.empty() || m.layers.size() > 5) {
    return false;
  }
  for (std::size_t i = 0; i < m.layers.size(); ++i) {
    const ManifestLayer& layer = m.layers[i];
    // Layers must strictly increase, so duplicates fail but gaps pass, e.g. fixture_input followed
    // directly by pcm_uplink.
    if (i > 0 && layer.layer <= m.layers[i - 1].layer) {
      return false;
    }
    if (layer.epoch != m.epoch || layer.frames == 0) {
      return false;
    }
    if (!range_holds(layer.sample_offset) || !range_holds(layer.seq)) {
      return false;
    }
    if (!stats_hold(layer.body) || !stats_hold(layer.face)) {
      return false;
    }
  }
  for (const NegativeCase& c : m.negatives) {
    // Every recorded negative case must be rejected and must have produced no output.
    if (!c.rejected || c.produced_output) {
      return false;
    }
  }
  return std::visit(
      Overloaded{
          [&](const termination::Complete&) {
            // complete requires all five layers, no cancelled or crashed case, and no NaN or
            // infinity in any statistics.
            return m.layers.size() == 5 && !has_negative(m, NegativeKind::cancelled) &&
                   !has_negative(m, NegativeKind::crashed) && !layer_has_non_finite(m.layers);
          },
          [&](const termination::ChainTruncated& v) { return m.layers.back().layer < v.at_layer; },
          [](const termination::IncompleteResidual& v) { return v.residual_samples > 0; },
          [](const termination::Cancelled& v) { return v.at_sequence < kManifestIntegerLimit; },
          [](const termination::Crashed& v) { return v.at_sequence < kManifestIntegerLimit; },
      },
      m.termination);
}

// to_chars with no format gives the shortest text that reads back to the same float; the code
// below only rewrites the exponent.
std::string shortest_float_text(float value) {
  char buffer[48];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  std::string text(buffer, end);
  // to_chars writes at least two exponent digits and a sign ("1e-05", "1e+20"); the shortest text
  // has neither the plus sign nor leading zeros.
  const std::size_t e = text.find('e');
  if (e == std::string::npos) {
    return text;
  }
  // The kept prefix includes the 'e' itself.
  std::string mantissa = text.substr(0, e + 1);
  std::size_t at = e + 1;
  if (text[at] == '+') {
    ++at;
  } else if (text[at] == '-') {
    mantissa.push_back('-');
    ++at;
  }
  // at + 1 < size keeps at least one exponent digit, so an exponent of all zeros still leaves "0".
  while (at + 1 < text.size() && text[at] == '0') {
    ++at;
  }
  // For example "1e-05" becomes "1e-5" and "1e+20" becomes "1e20".
  return mantissa + text.substr(at);
}

std::string write_manifest_epoch(const ManifestEpoch& epoch) {
  std::string out = "{\"auth\":";
  put_uint(out, epoch.auth);
  out.append(",\"connection\":");
  put_uint(out, epoch.connection);
  out.append(",\"runtime\":");
  put_uint(out, epoch.runtime);
  out.append(",\"generation\":");
  put_uint(out, epoch.generation);
  out.push_back('}');
  return out;
}

ManifestResult<void> write_layer_manifest_json(const LayerManifest& m, std::string& out) {
  // The text is built in a local string and appended to out only at the end, so every failure
  // leaves out unchanged.
  std::string text;
  text.reserve(128);
  text.append("{\"format\":\"");
  // The format tag is checked to be the one plain-ASCII tag before anything depends on it, so
  // it needs no escaping.
  if (m.format != kLayerManifestFormat) {
    return common::fail(ManifestRejected{});
  }
  text.append(m.format);
  text.append("\",\"schemaVersion\":");
  put_uint(text, m.schema_version);
  text.append(",\"createdAtUnixMs\":");
  put_uint(text, m.created_at_unix_ms);
  text.append(",\"epoch\":");
  text.append(write_manifest_epoch(m.epoch));
  text.append(",\"layers\":[");
  for (std::size_t i = 0; i < m.layers.size(); ++i) {
    if (i != 0) {
      text.push_back(',');
    }
    // A layer whose statistics cannot be written fails the whole write.
    if (!put_layer(text, m.layers[i])) {
      return common::fail(ManifestRejected{});
    }
  }
  text.append("],\"termination\":");
  put_termination(text, m.termination);
  text.append(",\"negatives\":[");
  for (std::size_t i = 0; i < m.negatives.size(); ++i) {
    const NegativeCase& c = m.negatives[i];
    if (i != 0) {
      text.push_back(',');
    }
    text.append("{\"kind\":");
    put_token(text, negative_kind_token(c.kind));
    text.append(c.rejected ? ",\"rejected\":true" : ",\"rejected\":false");
    text.append(c.produced_output ? ",\"producedOutput\":true}" : ",\"producedOutput\":false}");
  }
  text.append("]}");
  out.append(text);
  return {};
}

// Builds the same shape put_termination writes, but as an ordered_json value: a string for
// complete, otherwise a one-key object holding a one-key object.
nlohmann::ordered_json termination_json_value(const Termination& termination) {
  const TerminationParts parts = termination_parts(termination);
  if (std::holds_alternative<std::monostate>(parts.value)) {
    return std::string(parts.token);
  }
  nlohmann::ordered_json field = nlohmann::ordered_json::object();
  if (const LayerName* layer = std::get_if<LayerName>(&parts.value)) {
    field[std::string(parts.field)] = std::string(layer_name_token(*layer));
  } else {
    field[std::string(parts.field)] = std::get<std::uint64_t>(parts.value);
  }
  nlohmann::ordered_json value = nlohmann::ordered_json::object();
  value[std::string(parts.token)] = std::move(field);
  return value;
}

ManifestResult<LayerManifest> p0l_run_capture(std::uint64_t created_at_unix_ms,
                                              const ManifestEpoch& epoch,
                                              const common::Sha256Digest& input_sha256,
                                              std::span<const CapturePacket> packets,
                                              std::uint64_t input_samples,
                                              std::uint64_t chunks_pushed,
                                              std::uint64_t samples_pushed, RunOutcome outcome) {
  // Rejects a run with no packets, a zero count, or an input digest equal to the value-initialized
  // digest.
  if (packets.empty() || input_samples == 0 || chunks_pushed == 0 || samples_pushed == 0 ||
      input_sha256 == kZeroDigest) {
    return common::fail(ManifestRejected{});
  }
  // The byte counts of the two count-only layers must fit their 64 bits too.
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Both counts are multiplied by 4 below to give byte counts, so limiting them to max / 4 keeps
  // each product within 64 bits.
  if (input_samples > kMax / 4 || samples_pushed > kMax / 4) {
    return common::fail(ManifestRejected{});
  }
  CaptureRecord record;
  record.created_at_unix_ms = created_at_unix_ms;
  record.epoch = epoch;
  record.input_sha256 = input_sha256;

  const std::size_t n = packets.size();
  std::vector<std::uint64_t> request_ids;
  std::vector<float> body;
  std::vector<float> face;
  request_ids.reserve(n);
  // Each packet adds 5124 body floats and 624 face floats.
  body.reserve(n * (kCapturePayloadFloats - kCaptureFaceFloats));
  face.reserve(n * kCaptureFaceFloats);
  std::uint64_t total_bytes = 0;
  for (const CapturePacket& packet : packets) {
    // Every packet must be exactly the payload size before its floats are read, because the reads
    // below assume all 5748 floats are present.
    if (packet.payload.size() != kCapturePayloadBytes) {
      return common::fail(ManifestRejected{});
    }
    // Within each payload the face floats come first, from float 0 to 624, and the body floats
    // fill the rest.
    capture_bytes_to_floats(packet.payload, 0, kCaptureFaceFloats, face);
    capture_bytes_to_floats(packet.payload, kCaptureFaceFloats, kCapturePayloadFloats, body);
    request_ids.push_back(packet.request_id);
    // Checks before adding so that total_bytes cannot wrap.
    if (total_bytes > kMax - kCapturePayloadBytes) {
      return common::fail(ManifestRejected{});
    }
    total_bytes += kCapturePayloadBytes;
  }
  // worker_ingest uses 0 to n-1 as its sequence numbers.
  std::vector<std::uint64_t> indices(n);
  std::iota(indices.begin(), indices.end(), std::uint64_t{0});

  LayerDescriptor fixture_input;
  fixture_input.layer = LayerName::fixture_input;
  fixture_input.frames = n;
  // Four bytes per input sample.
  fixture_input.bytes = input_samples * 4;
  fixture_input.input_sha256 = input_sha256;

  LayerDescriptor worker_ingest;
  worker_ingest.layer = LayerName::worker_ingest;
  worker_ingest.frames = n;
  worker_ingest.bytes = total_bytes;
  // The descriptor's spans point at these local vectors, which stay alive until the layers are
  // added below.
  worker_ingest.seq_values = indices;
  worker_ingest.body_values = body;
  worker_ingest.face_values = face;
  worker_ingest.input_sha256 = input_sha256;

  LayerDescriptor uplink;
  uplink.layer = LayerName::pcm_uplink;
  // pcm_uplink records only counts, with no sequences and no statistics.
  uplink.frames = chunks_pushed;
  uplink.bytes = samples_pushed * 4;

  LayerDescriptor pose_batch;
  pose_batch.layer = LayerName::pose_batch;
  pose_batch.frames = n;
  pose_batch.bytes = total_bytes;
  // pose_batch uses the packets' request ids, which must be non-decreasing and below 2^53, or
  // sequence_range rejects them.
  pose_batch.seq_values = request_ids;
  pose_batch.body_values = body;
  pose_batch.face_values = face;

  // The order is required, because add_manifest_layer accepts only the layer that directly follows
  // the last one.
  for (const LayerDescriptor* d : {&fixture_input, &worker_ingest, &uplink, &pose_batch}) {
    if (!add_manifest_layer(record, *d)) {
      return common::fail(ManifestRejected{});
    }
  }

  // Only four layers are recorded, and complete needs five, so a complete or zero-residual run
  // ends as truncated before trace_capture.
  Termination ending = termination::ChainTruncated{LayerName::trace_capture};
  const bool cases_added =
      std::visit(Overloaded{
                     [&](const run_outcome::Complete&) { return true; },
                     [&](const run_outcome::Residual& r) {
                       if (r.samples > 0) {
                         ending = termination::IncompleteResidual{r.samples};
                       }
                       return true;
                     },
                     [&](const run_outcome::Cancelled& c) {
                       ending = termination::Cancelled{c.sequence};
                       // The record has no negatives yet, so this add cannot fail as a duplicate.
                       return add_negative_case(record, NegativeKind::cancelled).has_value();
                     },
                     [&](const run_outcome::Crashed& c) {
                       ending = termination::Crashed{c.sequence};
                       return add_negative_case(record, NegativeKind::crashed).has_value();
                     },
                 },
                 outcome);
  if (!cases_added) {
    return common::fail(ManifestRejected{});
  }
  // Validation inside finish_layer_manifest decides whether a manifest is returned.
  return finish_layer_manifest(std::move(record), ending);
}

}  // namespace client::animation
