// The statistics and codebook parser against the generated files and a table of broken copies.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <vector>

#include "build_paths.h"
#include "common/little_endian.h"
#include "pipeline/speech_tables.h"

namespace morvek {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Sizes the buffer from the file's size, then reads the whole file in one call; fs::file_size
// throws if the generated file is absent.
Bytes read_generated(const char* name) {
  const fs::path path = fs::path(build_paths::kSpeechResourcesDir) / name;
  Bytes bytes(fs::file_size(path));
  std::ifstream(path, std::ios::binary)
      .read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

// Writes little-endian at a byte offset whatever the host's byte order, so a case can corrupt one
// header field or value in place.
void put_u32(Bytes& bytes, std::size_t offset, std::uint32_t v) {
  common::store_le<std::uint32_t>(bytes.data() + offset, v);
}
void put_f32(Bytes& bytes, std::size_t offset, float v) {
  common::store_le<float>(bytes.data() + offset, v);
}

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Offsets of the two layouts.
constexpr std::size_t kBodyMean = 8, kBodyStd = 2244, kFaceMean = 4480, kFaceStd = 4692;
// Statistics hold a table count at 0, then each table as a u32 length and its floats: 558 body
// values take 2232 bytes, so body mean data runs from 8 to 2240, the body deviation length sits at
// 2240 and its data at 2244; the face mean length is at 4476, data at 4480, and 52 face values
// take 208 bytes, putting the face deviation length at 4688 and data at 4692. The codebook has
// five u32 header fields at 0 to 16, the first codebook at 20 and the second 1049600 bytes, 262400
// floats, later.
constexpr std::size_t kHubert = 20, kBeats = 1049620;

// gtest builds a new fixture for each test, so every test starts from the unmodified generated
// bytes.
class SpeechTablesTest : public ::testing::Test {
 protected:
  Bytes stats = read_generated("raduvuza_stats.bin");
  Bytes codebook = read_generated("raduvuza_codebook.bin");
};

TEST_F(SpeechTablesTest, GeneratedFilesParseIntoTheirTables) {
  // Checked first so that every offset used below lands inside the buffers.
  ASSERT_EQ(stats.size(), kStatsFileSize);
  ASSERT_EQ(codebook.size(), kCodebookFileSize);
  // Negative and zero values are fine where only finiteness is asked.
  put_f32(stats, kBodyMean, -3.5f);
  put_f32(stats, kFaceMean + 4 * 51, 0.0f);
  put_f32(codebook, kBeats + 4 * (kCodebookValues - 1), -1e30f);

  const std::optional<SpeechTables> tables = parse_speech_tables(stats, codebook);
  ASSERT_TRUE(tables.has_value());
  EXPECT_EQ(tables->body_mean.size(), kBodyFeatureDimension);
  EXPECT_EQ(tables->body_std.size(), kBodyFeatureDimension);
  EXPECT_EQ(tables->face_mean.size(), kFaceDimension);
  EXPECT_EQ(tables->face_std.size(), kFaceDimension);
  EXPECT_EQ(tables->hubert_codebook.size(), kCodebookValues);
  EXPECT_EQ(tables->beats_codebook.size(), kCodebookValues);

  EXPECT_EQ(tables->body_mean[0], -3.5f);
  EXPECT_EQ(tables->body_mean[4], 1.0f);  // the stand-in's rest height
  EXPECT_EQ(tables->face_mean[51], 0.0f);
  EXPECT_EQ(tables->beats_codebook.back(), -1e30f);
  // Every value comes from its own offset, read little-endian.
  EXPECT_EQ(tables->body_std[557], common::load_le<float>(stats.data() + kBodyStd + 4 * 557));
  EXPECT_EQ(tables->face_std[0], common::load_le<float>(stats.data() + kFaceStd));
  // Value 256 of the first codebook is 256 * 4 = 1024 bytes past its start.
  EXPECT_EQ(tables->hubert_codebook[256], common::load_le<float>(codebook.data() + kHubert + 1024));
  EXPECT_EQ(tables->beats_codebook[0], common::load_le<float>(codebook.data() + kBeats));
}

// Each case breaks one thing in fresh copies: a size, a header field, or a single value that is
// non-finite, or zero or negative where a deviation must be positive.
TEST_F(SpeechTablesTest, BrokenFilesAreRefused) {
  const struct {
    const char* name;
    std::function<void(Bytes& stats, Bytes& codebook)> arrange;
  } cases[] = {
      {"statistics one byte short", [](Bytes& s, Bytes&) { s.pop_back(); }},
      {"statistics one byte long", [](Bytes& s, Bytes&) { s.push_back(0); }},
      {"table count 3", [](Bytes& s, Bytes&) { put_u32(s, 0, 3); }},
      {"table count 5", [](Bytes& s, Bytes&) { put_u32(s, 0, 5); }},
      {"body mean length 557", [](Bytes& s, Bytes&) { put_u32(s, 4, 557); }},
      {"body deviation length 559", [](Bytes& s, Bytes&) { put_u32(s, 2240, 559); }},
      {"face mean length 51", [](Bytes& s, Bytes&) { put_u32(s, 4476, 51); }},
      {"face deviation length 0", [](Bytes& s, Bytes&) { put_u32(s, 4688, 0); }},
      {"body mean NaN", [](Bytes& s, Bytes&) { put_f32(s, kBodyMean + 4 * 9, kNaN); }},
      {"face mean -inf", [](Bytes& s, Bytes&) { put_f32(s, kFaceMean, -kInf); }},
      {"body deviation 0", [](Bytes& s, Bytes&) { put_f32(s, kBodyStd + 4 * 100, 0.0f); }},
      {"body deviation -0", [](Bytes& s, Bytes&) { put_f32(s, kBodyStd, -0.0f); }},
      {"body deviation negative", [](Bytes& s, Bytes&) { put_f32(s, kBodyStd, -0.5f); }},
      {"body deviation inf", [](Bytes& s, Bytes&) { put_f32(s, kBodyStd + 4 * 557, kInf); }},
      {"face deviation NaN", [](Bytes& s, Bytes&) { put_f32(s, kFaceStd + 4 * 51, kNaN); }},
      {"face deviation 0 last", [](Bytes& s, Bytes&) { put_f32(s, kFaceStd + 4 * 51, 0.0f); }},
      {"codebook one byte short", [](Bytes&, Bytes& c) { c.pop_back(); }},
      {"codebook one byte long", [](Bytes&, Bytes& c) { c.push_back(0); }},
      {"magic in another case", [](Bytes&, Bytes& c) { c[3] = 'V'; }},
      {"magic cBKv", [](Bytes&, Bytes& c) { c[0] = 'c'; }},
      {"version 2", [](Bytes&, Bytes& c) { put_u32(c, 4, 2); }},
      {"version 0", [](Bytes&, Bytes& c) { put_u32(c, 4, 0); }},
      {"three codebooks", [](Bytes&, Bytes& c) { put_u32(c, 8, 3); }},
      {"1024 rows", [](Bytes&, Bytes& c) { put_u32(c, 12, 1024); }},
      {"255 values per row", [](Bytes&, Bytes& c) { put_u32(c, 16, 255); }},
      {"first codebook NaN", [](Bytes&, Bytes& c) { put_f32(c, kHubert, kNaN); }},
      {"second codebook inf last",
       [](Bytes&, Bytes& c) { put_f32(c, kBeats + 4 * (kCodebookValues - 1), kInf); }},
      {"both files empty",
       [](Bytes& s, Bytes& c) {
         // Empty buffers must be refused by the size checks, not read.
         s.clear();
         c.clear();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Copies, so each case's damage stays out of the fixture's bytes that the next case starts
    // from.
    Bytes s = stats;
    Bytes b = codebook;
    c.arrange(s, b);
    // The parser gives no reason code, so only refusal itself is checked.
    EXPECT_FALSE(parse_speech_tables(s, b).has_value());
  }
}

}  // namespace
}  // namespace morvek
