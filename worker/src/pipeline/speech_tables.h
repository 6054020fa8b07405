// The two data files of the speech resources: normalisation statistics and the token codebooks.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace morvek {

inline constexpr std::size_t kFaceDimension = 52;
inline constexpr std::size_t kBodyFeatureDimension = 558;
inline constexpr std::size_t kCodebookRows = 1025;
inline constexpr std::size_t kCodebookWidth = 256;
inline constexpr std::size_t kCodebookValues = kCodebookRows * kCodebookWidth;

// Statistics file, 4900 bytes, little-endian:
//
//   offset  width     content
//   0       u32       table count, 4
//   4       u32       length of table 1, 558
//   8       558 f32   body mean                  finite
//   2240    u32       length of table 2, 558
//   2244    558 f32   body standard deviation    finite, > 0
//   4476    u32       length of table 3, 52
//   4480    52 f32    face mean                  finite
//   4688    u32       length of table 4, 52
//   4692    52 f32    face standard deviation    finite, > 0
//   4900    end
inline constexpr std::size_t kStatsFileSize = 4900;

// Codebook file, 2099220 bytes, little-endian:
//
//   offset    width        content
//   0         4 bytes      magic "CBKv"
//   4         u32          version, 1
//   8         u32          number of codebooks, 2
//   12        u32          rows per codebook, 1025
//   16        u32          values per row, 256
//   20        262400 f32   first codebook (hubert tokens), row after row, finite
//   1049620   262400 f32   second codebook (beats tokens), row after row, finite
//   2099220   end
inline constexpr std::size_t kCodebookFileSize = 2099220;
inline constexpr std::array<std::uint8_t, 4> kCodebookMagic = {'C', 'B', 'K', 'v'};

// The parsed tables. The body tables follow the feature-frame layout: 9 root values, 61 six-value
// rotations, 61 three-value angular velocities.
struct SpeechTables {
  std::vector<float> body_mean;  // kBodyFeatureDimension
  std::vector<float> body_std;   // kBodyFeatureDimension, each > 0
  std::vector<float> face_mean;  // kFaceDimension
  std::vector<float> face_std;   // kFaceDimension, each > 0
  // Row r stands for token index r - 1.
  std::vector<float> hubert_codebook;  // kCodebookValues
  std::vector<float> beats_codebook;   // kCodebookValues
};

// Parses both files, refusing a wrong size, count, length, magic, version or dimension word, a
// value that is not finite, or a standard deviation that is not greater than 0.
std::optional<SpeechTables> parse_speech_tables(std::span<const std::uint8_t> stats,
                                                std::span<const std::uint8_t> codebook);

}  // namespace morvek
