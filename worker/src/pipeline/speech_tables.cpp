// Parsing and checking the statistics and codebook files.
#include "pipeline/speech_tables.h"

#include <algorithm>
#include <cmath>

#include "common/little_endian.h"

namespace morvek {
namespace {

// A little-endian reader over bytes whose total size was checked up front.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::uint32_t u32() {
    const auto v = common::load_le<std::uint32_t>(bytes_.data() + at_);
    at_ += 4;
    return v;
  }

  // `count` floats; false when any is not finite or, with `positive`, not greater than 0.
  bool floats(std::size_t count, bool positive, std::vector<float>& out) {
    out.resize(count);
    for (float& v : out) {
      v = common::load_le<float>(bytes_.data() + at_);
      at_ += 4;
      if (!std::isfinite(v) || (positive && !(v > 0.0f))) {
        return false;
      }
    }
    return true;
  }

  bool magic(std::span<const std::uint8_t> expected) {
    const bool same = std::equal(expected.begin(), expected.end(), bytes_.begin() + at_);
    at_ += expected.size();
    return same;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

bool parse_stats(std::span<const std::uint8_t> bytes, SpeechTables& tables) {
  if (bytes.size() != kStatsFileSize) {
    return false;
  }
  Reader in(bytes);
  if (in.u32() != 4) {
    return false;
  }
  const struct {
    std::size_t length;
    bool positive;
    std::vector<float>* out;
  } layout[] = {
      {kBodyFeatureDimension, false, &tables.body_mean},
      {kBodyFeatureDimension, true, &tables.body_std},
      {kFaceDimension, false, &tables.face_mean},
      {kFaceDimension, true, &tables.face_std},
  };
  for (const auto& table : layout) {
    if (in.u32() != table.length || !in.floats(table.length, table.positive, *table.out)) {
      return false;
    }
  }
  return true;
}

bool parse_codebook(std::span<const std::uint8_t> bytes, SpeechTables& tables) {
  if (bytes.size() != kCodebookFileSize) {
    return false;
  }
  Reader in(bytes);
  if (!in.magic(kCodebookMagic) || in.u32() != 1 || in.u32() != 2 || in.u32() != kCodebookRows ||
      in.u32() != kCodebookWidth) {
    return false;
  }
  return in.floats(kCodebookValues, false, tables.hubert_codebook) &&
         in.floats(kCodebookValues, false, tables.beats_codebook);
}

}  // namespace

// The layouts above add up to the file sizes, so the reader never runs past the end.
static_assert(4 + 4 + 4 * kBodyFeatureDimension + 4 + 4 * kBodyFeatureDimension + 4 +
                  4 * kFaceDimension + 4 + 4 * kFaceDimension ==
              kStatsFileSize);
static_assert(20 + 2 * 4 * kCodebookValues == kCodebookFileSize);

std::optional<SpeechTables> parse_speech_tables(std::span<const std::uint8_t> stats,
                                                std::span<const std::uint8_t> codebook) {
  SpeechTables tables;
  if (!parse_stats(stats, tables) || !parse_codebook(codebook, tables)) {
    return std::nullopt;
  }
  return tables;
}

}  // namespace morvek
