// The fixture files of the fixture and replay runs: the speech fixture, the recorded replay "IRF1"
// and the older body-only replay, each read within its bound and checked before use.
//
// Files, relative to the resource directory (little-endian throughout, floats IEEE-754 single):
//   fixtures/weather-zh-CN/speech-15k.f32le    at most 1200000 bytes: mono 15000 Hz samples
//   fixtures/recorded-replay/body-face-v1.bin  at most 7847968 bytes: IRF1, below
//   fixtures/recorded-replay/body-427.f32le    at most 6995980 bytes: body-only, below
//
// IRF1, exactly 32 + frames x 1916 bytes, its SHA-256 compiled in:
//   offset               size            field
//   0                    4               magic "IRF1"
//   4                    4               version 1
//   8                    4               windows, 1 or more; windows x 12 = frames
//   12                   4               frames, 1 to 4096
//   16                   4               body values per frame 427
//   20                   4               face weights per frame 52
//   24                   4               source kind 2 (recorded replay)
//   28                   4               frame rate 30
//   32                   frames x 1708   body frames, every value finite
//   32 + frames x 1708   frames x 208    face frames, every weight finite and in [0, 1]
//
// Body-only replay, exactly 12 + frames x 1708 bytes, no digest:
//   offset  size            field
//   0       4               windows, 1 or more
//   4       4               frames, 1 to 4096, = windows x 12
//   8       4               not checked; answered as source kind 2
//   12      frames x 1708   body frames, every value finite
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "common/sha256.h"

namespace client::animation {

inline constexpr std::string_view kSpeechFixturePath = "fixtures/weather-zh-CN/speech-15k.f32le";
inline constexpr std::string_view kReplayFramesPath = "fixtures/recorded-replay/body-face-v1.bin";
inline constexpr std::string_view kReplayBodyPath = "fixtures/recorded-replay/body-427.f32le";
inline constexpr std::uint64_t kSpeechFixtureLimit = 1200000;  // 300000 samples
inline constexpr std::uint64_t kReplayFramesLimit = 7847968;   // 4096 frames
inline constexpr std::uint64_t kReplayBodyLimit = 6995980;     // 4096 frames

inline constexpr std::uint32_t kReplayFramesMagic = 0x31465249;  // "IRF1"
inline constexpr std::size_t kReplayFramesHeaderSize = 32;
inline constexpr std::size_t kReplayBodyHeaderSize = 12;
inline constexpr std::uint32_t kReplayMaxFrames = 4096;
inline constexpr std::uint32_t kReplaySourceKind = 2;

// The outcome of reading one fixture file.
struct FixtureMissing {};  // no such file
struct FixtureInvalid {};  // anything else that went wrong
using FixtureFile = std::variant<std::vector<std::uint8_t>, FixtureMissing, FixtureInvalid>;

// The whole file at `relative_path` under the resource directory, if it is a regular file of at
// most `limit` bytes. Never more than limit + 1 bytes are read, so an oversized or growing file
// costs no more than the bound.
FixtureFile read_fixture_file(std::string_view resource_dir, std::string_view relative_path,
                              std::uint64_t limit);

// The floats of each 4-byte little-endian group, in order (a trailing partial group is dropped).
std::vector<float> fixture_bytes_to_floats(std::span<const std::uint8_t> bytes);

// The speech samples: 1 to 300000 finite samples; nothing for a file that is absent or refused.
std::optional<std::vector<float>> read_fixture_speech(std::string_view resource_dir);

// The IRF1 file's bytes, unchanged, when it keeps every rule and its digest is `expected`
// (by default the one compiled in).
FixtureFile read_replay_frames(std::string_view resource_dir);
FixtureFile read_replay_frames(std::string_view resource_dir, const common::Sha256Digest& expected);

// The body-only replay as an AnimationResult (third header word set to 2), or nothing.
std::optional<std::vector<std::uint8_t>> read_replay_body(std::string_view resource_dir);

// The IRF1 digest this build laid out.
const common::Sha256Digest& built_in_replay_frames_sha256();

}  // namespace client::animation
