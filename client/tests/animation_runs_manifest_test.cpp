// The layer manifest: the capture of a synthetic run against its golden JSON, the validator's
// rules case by case, the capture's refusals, statistics and float text.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "common/little_endian.h"
#include "skeletal_trace/layer_manifest.h"

namespace {

namespace anim = client::animation;
using anim::LayerManifest;
using anim::LayerName;

// 2^53 is the boundary the validator enforces for sequence numbers: 2^53 - 1 is accepted and 2^53
// is refused.
constexpr std::uint64_t k2p53 = 9007199254740992;
constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

common::Sha256Digest counting_digest() {
  common::Sha256Digest d{};
  for (std::size_t i = 0; i < d.size(); ++i) {
    // The bytes count 1 to 32, so each position is distinct and easy to spot in the golden JSON.
    d[i] = static_cast<std::uint8_t>(i + 1);
  }
  return d;
}

// 624 face weights (j % 5) x 0.25, then 5124 body values cycling -0, 0.1, -1e-7, 1.5e10.
std::vector<std::uint8_t> synthetic_payload() {
  std::vector<std::uint8_t> bytes;
  // Face weights come first: j % 5 × 0.25 gives 0, 0.25, 0.5, 0.75, 1. Of the 624 values, the 125
  // where j is a multiple of 5 are zero, leaving 499 nonzero, with min 0 and max 1.
  for (std::size_t j = 0; j < 624; ++j) {
    common::append_le<float>(bytes, static_cast<float>(j % 5) * 0.25f);
  }
  const float body[] = {-0.0f, 0.1f, -1e-7f, 1.5e10f};
  // The 5124 body values cycle through four floats, 1281 of each. Negative zero counts as zero, so
  // 3 × 1281 = 3843 are nonzero, with min -1e-7 and max 1.5e10. Altogether (624 + 5124) × 4 =
  // 22992 bytes per packet.
  for (std::size_t i = 0; i < 5124; ++i) {
    common::append_le<float>(bytes, body[i % 4]);
  }
  return bytes;
}

// The defaults describe one valid run. Each test changes a single field to see whether capture
// accepts or refuses the result.
struct RunInput {
  std::vector<std::vector<std::uint8_t>> payloads;
  std::vector<std::uint64_t> request_ids;
  std::uint64_t created_at = 1700000000123;
  common::Sha256Digest digest = counting_digest();
  std::uint64_t input_samples = 12000;
  std::uint64_t chunks = 3;
  std::uint64_t samples_pushed = 12000;
  anim::RunOutcome outcome = anim::run_outcome::Complete{};

  anim::ManifestResult<LayerManifest> capture() const {
    std::vector<anim::CapturePacket> packets;
    // Payload i is paired with request_ids[i], so both vectors must be the same length.
    for (std::size_t i = 0; i < payloads.size(); ++i) {
      packets.push_back({payloads[i], request_ids[i]});
    }
    // The epoch has generation 7 and zeros elsewhere. The golden JSON repeats it on the manifest
    // and on every layer.
    return anim::p0l_run_capture(created_at, anim::ManifestEpoch{0, 0, 0, 7}, digest, packets,
                                 input_samples, chunks, samples_pushed, outcome);
  }
};

RunInput one_packet_run() {
  RunInput run;
  run.payloads = {synthetic_payload()};
  run.request_ids = {42};
  return run;
}

std::string json_of(const LayerManifest& manifest) {
  std::string out;
  // EXPECT rather than ASSERT: a refused write is reported, and the caller still gets whatever the
  // buffer holds.
  EXPECT_TRUE(anim::write_layer_manifest_json(manifest, out));
  return out;
}

TEST(LayerManifest, OnePacketRunMatchesItsGoldenJson) {
  auto manifest = one_packet_run().capture();
  ASSERT_TRUE(manifest);
  const std::string epoch = R"({"auth":0,"connection":0,"runtime":0,"generation":7})";
  const std::string digest =
      "[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31,32]";
  const std::string body =
      R"({"values":5124,"nonzero":3843,"min":-1e-7,"max":1.5e10,"nan":0,"inf":0})";
  // In the layers below, fixture-input and pcm-uplink get 12000 samples × 4 = 48000 bytes, and
  // pcm-uplink has 3 frames from the 3 chunks. worker-ingest numbers its packet 0, and pose-batch
  // takes request id 42.
  const std::string face = R"({"values":624,"nonzero":499,"min":0,"max":1,"nan":0,"inf":0})";
  const std::string golden =
      R"({"format":"character-p0l-layer-manifest-candidate","schemaVersion":1,)"
      R"("createdAtUnixMs":1700000000123,"epoch":)" +
      epoch + R"(,"layers":[)" + R"({"layer":"fixture-input","epoch":)" + epoch +
      R"(,"inputSha256":)" + digest +
      R"(,"outputSha256":null,"sampleOffset":null,"seq":null,"frames":1,"bytes":48000,)"
      R"("body":null,"face":null},)" +
      R"({"layer":"worker-ingest","epoch":)" + epoch + R"(,"inputSha256":)" + digest +
      R"(,"outputSha256":null,"sampleOffset":null,"seq":{"first":0,"last":0,"count":1},)"
      R"("frames":1,"bytes":22992,"body":)" +
      body + R"(,"face":)" + face + "}," + R"({"layer":"pcm-uplink","epoch":)" + epoch +
      R"(,"inputSha256":null,"outputSha256":null,"sampleOffset":null,"seq":null,"frames":3,)"
      R"("bytes":48000,"body":null,"face":null},)" +
      R"({"layer":"pose-batch","epoch":)" + epoch +
      R"(,"inputSha256":null,"outputSha256":null,"sampleOffset":null,)"
      R"("seq":{"first":42,"last":42,"count":1},"frames":1,"bytes":22992,"body":)" +
      body + R"(,"face":)" + face + "}]," +
      R"("termination":{"chain-truncated":{"atLayer":"trace-capture"}},"negatives":[]})";
  EXPECT_EQ(json_of(*manifest), golden);
}

TEST(LayerManifest, JsonIsAppendedAndRefusedWithoutTouchingTheBuffer) {
  auto manifest = one_packet_run().capture();
  ASSERT_TRUE(manifest);
  std::string out = "prefix:";
  ASSERT_TRUE(anim::write_layer_manifest_json(*manifest, out));
  // rfind at position 0 tests for a prefix: the JSON is appended after the existing text.
  EXPECT_EQ(out.rfind("prefix:{\"format\"", 0), 0u);

  // The NaN is placed in a min field, not counted in nan, so the writer has no number to put in
  // the text.
  manifest->layers[1].body->min = kNan;  // no JSON number carries it
  std::string untouched = "kept";
  EXPECT_FALSE(anim::write_layer_manifest_json(*manifest, untouched));
  // A refused write leaves the buffer exactly as it was, with no partial JSON.
  EXPECT_EQ(untouched, "kept");
}

TEST(LayerManifest, TerminationValueIsWhatTheManifestWrites) {
  const std::pair<anim::Termination, std::string> cases[] = {
      {anim::termination::Complete{}, R"("complete")"},
      {anim::termination::ChainTruncated{LayerName::trace_capture},
       R"({"chain-truncated":{"atLayer":"trace-capture"}})"},
      {anim::termination::IncompleteResidual{17},
       R"({"incomplete-residual":{"residualSamples":17}})"},
      {anim::termination::Cancelled{5}, R"({"cancelled":{"atSequence":5}})"},
      {anim::termination::Crashed{9}, R"({"crashed":{"atSequence":9}})"},
  };
  for (const auto& [termination, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(anim::termination_json_value(termination).dump(), text);
    LayerManifest m = *one_packet_run().capture();
    m.termination = termination;
    const std::string json = json_of(m);
    // The neighbouring keys are part of the match, so this also pins where the termination sits in
    // the output.
    EXPECT_NE(json.find(",\"termination\":" + text + ",\"negatives\":"), std::string::npos);
  }
}

// ---- the validator, rule by rule, from the capture of one packet ----

LayerManifest five_layers() {
  LayerManifest m = *one_packet_run().capture();
  // The fifth layer is a copy of pose-batch renamed to trace-capture. Complete is then accepted,
  // because the validator wants all five layers for it.
  anim::ManifestLayer trace = m.layers.back();
  trace.layer = LayerName::trace_capture;
  m.layers.push_back(trace);
  m.termination = anim::termination::Complete{};
  return m;
}

TEST(LayerManifest, ValidatorRules) {
  struct Case {
    const char* name;
    std::function<void(LayerManifest&)> change;
    bool accepted;
  };
  // Every case starts from a fresh four-layer capture: 0 fixture-input, 1 worker-ingest, 2
  // pcm-uplink, 3 pose-batch.
  const auto base = [] { return *one_packet_run().capture(); };
  const Case cases[] = {
      {"as captured", [](LayerManifest&) {}, true},
      {"other format", [](LayerManifest& m) { m.format = "character-p0l-layer-manifest"; }, false},
      {"schema 2", [](LayerManifest& m) { m.schema_version = 2; }, false},
      {"created at 0", [](LayerManifest& m) { m.created_at_unix_ms = 0; }, false},
      {"created at 2100", [](LayerManifest& m) { m.created_at_unix_ms = 4102444800000; }, true},
      {"created after 2100", [](LayerManifest& m) { m.created_at_unix_ms = 4102444800001; }, false},
      {"no layers", [](LayerManifest& m) { m.layers.clear(); }, false},
      {"six layers",
       [](LayerManifest& m) {
         // Appending the first two layers gives six, one more than the five names exist for.
         m.layers.insert(m.layers.end(), m.layers.begin(), m.layers.begin() + 2);
       },
       false},
      {"skip to pose-batch",
       [](LayerManifest& m) {
         // The validator accepts a gap in the chain as long as order holds. add_manifest_layer,
         // tested below, refuses the same skip while capturing.
         m.layers = {m.layers[0], m.layers[3]};
       },
       true},
      {"pose-batch then worker-ingest",
       [](LayerManifest& m) {
         m.layers = {m.layers[3], m.layers[1]};
       },
       false},
      {"a name twice",
       [](LayerManifest& m) {
         m.layers = {m.layers[1], m.layers[1]};
       },
       false},
      {"layer epoch differs", [](LayerManifest& m) { m.layers[2].epoch.runtime = 1; }, false},
      {"frames 0", [](LayerManifest& m) { m.layers[2].frames = 0; }, false},
      {"seq last 2^53", [](LayerManifest& m) { m.layers[3].seq->last = k2p53; }, false},
      {"seq last 2^53 - 1", [](LayerManifest& m) { m.layers[3].seq->last = k2p53 - 1; }, true},
      {"seq first above last", [](LayerManifest& m) { m.layers[3].seq->first = 43; }, false},
      {"seq count 0", [](LayerManifest& m) { m.layers[3].seq->count = 0; }, false},
      {"sample offset count 0",
       [](LayerManifest& m) {
         m.layers[0].sample_offset = anim::SequenceRange{0, 0, 0};
       },
       false},
      {"body values 0", [](LayerManifest& m) { m.layers[1].body->values = 0; }, false},
      {"nonzero above values", [](LayerManifest& m) { m.layers[1].face->nonzero = 625; }, false},
      {"nan and inf fill values",
       [](LayerManifest& m) {
         // 600 NaN plus 24 infinities equal all 624 values, leaving no finite value to give a
         // range, so the case is refused.
         m.layers[1].face->nan = 600;
         m.layers[1].face->inf = 24;
       },
       false},
      {"one nan", [](LayerManifest& m) { m.layers[1].face->nan = 1; }, true},
      {"min infinite", [](LayerManifest& m) { m.layers[3].body->min = -kInf; }, false},
      {"max nan", [](LayerManifest& m) { m.layers[3].face->max = kNan; }, false},
      {"min above max", [](LayerManifest& m) { m.layers[3].face->min = 2.0f; }, false},
      {"negative not rejected",
       [](LayerManifest& m) {
         // Each negative case has a kind, a rejected flag and an output flag. It passes only when
         // rejected is true and output is false.
         m.negatives.push_back({anim::NegativeKind::stale_epoch, false, false});
       },
       false},
      {"negative produced output",
       [](LayerManifest& m) {
         m.negatives.push_back({anim::NegativeKind::stale_epoch, true, true});
       },
       false},
      {"negative as captured",
       [](LayerManifest& m) {
         m.negatives.push_back({anim::NegativeKind::stale_epoch, true, false});
       },
       true},
      {"complete with four layers",
       [](LayerManifest& m) { m.termination = anim::termination::Complete{}; }, false},
      {"complete with five layers", [](LayerManifest& m) { m = five_layers(); }, true},
      {"complete with a cancelled case",
       [](LayerManifest& m) {
         m = five_layers();
         m.negatives.push_back({anim::NegativeKind::cancelled, true, false});
       },
       false},
      {"complete with a crashed case",
       [](LayerManifest& m) {
         m = five_layers();
         m.negatives.push_back({anim::NegativeKind::crashed, true, false});
       },
       false},
      {"complete with a nan",
       [](LayerManifest& m) {
         m = five_layers();
         m.layers[1].body->nan = 1;
       },
       false},
      {"complete with an infinity",
       [](LayerManifest& m) {
         m = five_layers();
         m.layers[3].face->inf = 1;
       },
       false},
      {"truncated at the last layer",
       [](LayerManifest& m) {
         // Truncation naming pose-batch, the last layer present, is refused, while the captured
         // trace-capture is accepted.
         m.termination = anim::termination::ChainTruncated{LayerName::pose_batch};
       },
       false},
      {"residual 0",
       [](LayerManifest& m) { m.termination = anim::termination::IncompleteResidual{0}; }, false},
      {"residual 1",
       [](LayerManifest& m) { m.termination = anim::termination::IncompleteResidual{1}; }, true},
      {"cancelled at 2^53",
       [](LayerManifest& m) { m.termination = anim::termination::Cancelled{k2p53}; }, false},
      {"crashed at 2^53 - 1",
       [](LayerManifest& m) { m.termination = anim::termination::Crashed{k2p53 - 1}; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LayerManifest m = base();
    c.change(m);
    EXPECT_EQ(anim::validate_layer_manifest(m), c.accepted);
  }
}

// ---- what the capture refuses and how it ends ----

TEST(LayerManifestCapture, RefusesBrokenRuns) {
  struct Case {
    const char* name;
    std::function<void(RunInput&)> change;
  };
  const Case cases[] = {
      {"no packets",
       [](RunInput& r) {
         r.payloads.clear();
         r.request_ids.clear();
       }},
      {"zero input samples", [](RunInput& r) { r.input_samples = 0; }},
      {"zero chunks", [](RunInput& r) { r.chunks = 0; }},
      {"zero samples pushed", [](RunInput& r) { r.samples_pushed = 0; }},
      {"zero digest", [](RunInput& r) { r.digest = {}; }},
      {"short payload", [](RunInput& r) { r.payloads[0].pop_back(); }},
      {"request ids decrease",
       [](RunInput& r) {
         r.payloads.push_back(r.payloads[0]);
         // Decreasing request ids are refused. The next test shows that equal ids pass.
         r.request_ids = {5, 4};
       }},
      {"every body value nan",
       [](RunInput& r) {
         // Floats 624 through 5747 are the body region, because the face weights fill the first
         // 624.
         for (std::size_t i = 624; i < 5748; ++i) {
           common::store_le<float>(r.payloads[0].data() + 4 * i, kNan);
         }
       }},
      {"every face weight infinite",
       [](RunInput& r) {
         for (std::size_t i = 0; i < 624; ++i) {
           common::store_le<float>(r.payloads[0].data() + 4 * i, kInf);
         }
       }},
      {"created at 0 (a clock before 1970)", [](RunInput& r) { r.created_at = 0; }},
      {"created after 2100", [](RunInput& r) { r.created_at = 4102444800001; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunInput run = one_packet_run();
    c.change(run);
    EXPECT_FALSE(run.capture());
  }
}

TEST(LayerManifestCapture, EqualRequestIdsAndOneNanAreAccepted) {
  RunInput run = one_packet_run();
  run.payloads.push_back(run.payloads[0]);
  run.request_ids = {9, 9};
  // Float 700 lies in the body region of the second packet, so the NaN shows up in body stats as
  // nan = 1.
  common::store_le<float>(run.payloads[1].data() + 4 * 700, kNan);
  auto m = run.capture();
  ASSERT_TRUE(m);
  ASSERT_EQ(m->layers.size(), 4u);
  // worker-ingest numbers packets by position, 0 and 1, while pose-batch takes the request ids, 9
  // and 9. Both count 2.
  EXPECT_EQ(m->layers[1].seq, (anim::SequenceRange{0, 1, 2}));
  EXPECT_EQ(m->layers[3].seq, (anim::SequenceRange{9, 9, 2}));
  EXPECT_EQ(m->layers[1].body->values, 2u * 5124u);
  EXPECT_EQ(m->layers[1].body->nan, 1u);
  EXPECT_EQ(m->layers[3].face->values, 2u * 624u);
  EXPECT_EQ(m->layers[1].bytes, 2u * 22992u);
}

TEST(LayerManifestCapture, OutcomeDecidesTerminationAndNegativeCases) {
  struct Case {
    anim::RunOutcome outcome;
    std::string termination;
    std::string negatives;
  };
  const Case cases[] = {
      {anim::run_outcome::Complete{}, R"({"chain-truncated":{"atLayer":"trace-capture"}})", "[]"},
      {anim::run_outcome::Residual{0}, R"({"chain-truncated":{"atLayer":"trace-capture"}})", "[]"},
      {anim::run_outcome::Residual{250}, R"({"incomplete-residual":{"residualSamples":250}})",
       "[]"},
      {anim::run_outcome::Cancelled{3}, R"({"cancelled":{"atSequence":3}})",
       R"([{"kind":"cancelled","rejected":true,"producedOutput":false}])"},
      {anim::run_outcome::Crashed{4}, R"({"crashed":{"atSequence":4}})",
       R"([{"kind":"crashed","rejected":true,"producedOutput":false}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.termination);
    RunInput run = one_packet_run();
    run.outcome = c.outcome;
    auto m = run.capture();
    ASSERT_TRUE(m);
    const std::string json = json_of(*m);
    EXPECT_NE(
        json.find(",\"termination\":" + c.termination + ",\"negatives\":" + c.negatives + "}"),
        std::string::npos)
        << json;
  }
}

TEST(LayerManifestCapture, LayersComeOnlyInOrderAndNegativeKindsOnlyOnce) {
  anim::CaptureRecord record;
  record.epoch = {0, 0, 0, 1};
  const std::vector<float> values = {0.5f};
  anim::LayerDescriptor d;
  d.frames = 1;
  d.layer = LayerName::worker_ingest;
  // Capture requires fixture-input first, while the validator only checks order.
  EXPECT_FALSE(anim::add_manifest_layer(record, d));  // the first must be fixture-input
  d.layer = LayerName::fixture_input;
  ASSERT_TRUE(anim::add_manifest_layer(record, d));
  d.layer = LayerName::pose_batch;
  d.body_values = values;
  d.face_values = values;
  EXPECT_FALSE(anim::add_manifest_layer(record, d));  // no skipping while capturing
  d.layer = LayerName::worker_ingest;
  d.face_values = {};
  // Here pose-batch is attempted with worker-ingest still missing; the validator would allow that
  // skip.
  EXPECT_FALSE(anim::add_manifest_layer(record, d));  // both lists needed here
  d.face_values = values;
  const std::vector<std::uint64_t> two = {1, 2};
  d.seq_values = two;
  // Two seq values for one frame are refused, because seq needs one value per frame when it is
  // given.
  EXPECT_FALSE(anim::add_manifest_layer(record, d));  // not one per frame
  d.seq_values = {};
  ASSERT_TRUE(anim::add_manifest_layer(record, d));
  EXPECT_EQ(record.layers.size(), 2u);

  EXPECT_TRUE(anim::add_negative_case(record, anim::NegativeKind::stale_epoch));
  // A negative kind may be recorded only once. A different kind is still accepted afterwards.
  EXPECT_FALSE(anim::add_negative_case(record, anim::NegativeKind::stale_epoch));
  EXPECT_TRUE(anim::add_negative_case(record, anim::NegativeKind::pcm_after_close));
}

// ---- statistics and float text ----

TEST(LayerManifestStats, CountsAndRange) {
  // Stats for an empty list, and for a list with no finite value, are both empty rather than
  // zero-filled.
  EXPECT_FALSE(anim::value_stats({}));
  const std::vector<float> not_finite = {kNan, kInf, -kInf};
  EXPECT_FALSE(anim::value_stats(not_finite));

  const std::vector<float> values = {-0.0f, 0.0f, kNan, 2.5f, -kInf, -3.0f, 1e-30f};
  auto s = anim::value_stats(values);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->values, 7u);
  // 2.5, -3 and 1e-30 are nonzero. NaN and -inf are counted in nan and inf and stay out of min and
  // max.
  EXPECT_EQ(s->nonzero, 3u);  // negative zero counts as zero
  EXPECT_EQ(s->nan, 1u);
  EXPECT_EQ(s->inf, 1u);
  EXPECT_EQ(s->min, -3.0f);
  EXPECT_EQ(s->max, 2.5f);

  const std::vector<float> zeros = {-0.0f, 0.0f};
  auto z = anim::value_stats(zeros);
  ASSERT_TRUE(z);
  EXPECT_EQ(z->nonzero, 0u);
}

TEST(LayerManifestStats, ShortestFloatTextReadsBack) {
  const std::pair<float, const char*> cases[] = {
      {0.1f, "0.1"},           {1.0f, "1"},       {0.0f, "0"},
      {-0.0f, "-0"},           {-1e-7f, "-1e-7"}, {1.5e10f, "1.5e10"},
      {1e-45f, "1e-45"},       {0.25f, "0.25"},   {3.4028235e38f, "3.4028235e38"},
      {123456.7f, "123456.7"},
  };
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(anim::shortest_float_text(value), text);
  }
  // Every text reads back to its float, over a spread of magnitudes.
  for (int e = -44; e <= 38; ++e) {
    for (const float m : {1.0f, 1.2345678f, 7.0000005f, 9.999999f}) {
      const float v = m * std::pow(10.0f, static_cast<float>(e));
      // Products such as 9.999999 × 10^38 overflow to infinity and are skipped, since only finite
      // values get text.
      if (!std::isfinite(v)) {
        continue;
      }
      const std::string text = anim::shortest_float_text(v);
      // The exact comparison requires each shortest text to parse back to the same float.
      EXPECT_EQ(std::strtof(text.c_str(), nullptr), v) << text;
    }
  }
}

}  // namespace
