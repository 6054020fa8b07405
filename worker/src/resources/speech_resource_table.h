// The worker's recorded table of its eleven speech resource files: name, exact size and SHA-256.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

// Generated at build time from the files the build lays out beside morvek.
#include "resources/speech_resource_digests.h"

namespace morvek {

struct SpeechResourceEntry {
  std::string_view name;
  std::uint64_t size;
  // 64 lower-case hexadecimal characters.
  std::string_view sha256;
};

inline constexpr std::size_t kSpeechModelCount = 9;
inline constexpr std::size_t kSpeechResourceCount = 11;
inline constexpr std::size_t kStatsIndex = 9;
inline constexpr std::size_t kCodebookIndex = 10;

inline constexpr std::uint64_t kStatsSize = 4900;
inline constexpr std::uint64_t kCodebookSize = 2099220;
inline constexpr std::uint64_t kMaxModelSize = 64ull << 20;
inline constexpr std::uint64_t kMaxModelTotal = 160ull << 20;

namespace detail {

struct NameAndSize {
  std::string_view name;
  std::uint64_t size;
};

// Order matters: it is the order of verification and of the model images handed on.
inline constexpr NameAndSize kResourceFiles[kSpeechResourceCount] = {
    {"audio_proc.onnx", 1086378},
    {"audio_enc.onnx", 14496704},
    {"face_denoiser.onnx", 18878995},
    {"body_embedding.onnx", 343512},
    {"body_prefix_pooler.onnx", 1112168},
    {"body_denoiser.onnx", 29630041},
    {"body_dec.onnx", 27054967},
    {"body_enc.onnx", 27095824},
    {"inbetween_c5.onnx", 20489732},
    {"raduvuza_stats.bin", kStatsSize},
    {"raduvuza_codebook.bin", kCodebookSize},
};

constexpr bool generated_table_matches() {
  if (std::size(generated::kRecordedSpeechResources) != kSpeechResourceCount) {
    return false;
  }
  for (std::size_t i = 0; i < kSpeechResourceCount; ++i) {
    const auto& recorded = generated::kRecordedSpeechResources[i];
    if (recorded.name != kResourceFiles[i].name || recorded.size != kResourceFiles[i].size ||
        recorded.sha256.size() != 64) {
      return false;
    }
    for (char c : recorded.sha256) {
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
        return false;
      }
    }
  }
  return true;
}

static_assert(generated_table_matches(),
              "the generated speech resources differ from the worker's resource table");

constexpr std::array<SpeechResourceEntry, kSpeechResourceCount> make_table() {
  std::array<SpeechResourceEntry, kSpeechResourceCount> table{};
  for (std::size_t i = 0; i < kSpeechResourceCount; ++i) {
    table[i] = {kResourceFiles[i].name, kResourceFiles[i].size,
                generated::kRecordedSpeechResources[i].sha256};
  }
  return table;
}

}  // namespace detail

inline constexpr std::array<SpeechResourceEntry, kSpeechResourceCount> kSpeechResourceTable =
    detail::make_table();

}  // namespace morvek
