// The recorded-audio fixtures and their commands: each file read whole, checked against its exact
// size and built-in SHA-256, and answered behind a fixed header. Nothing is kept between calls.
//
// Files, relative to the resource directory:
//   fixtures/recorded-audio/original-audio.f32le   3513600 bytes: 878400 mono samples at 24000 Hz
//   fixtures/recorded-audio/initial-history.f32le  9372 bytes: 2135 source-history values, then
//                                                  208 face-history values
// All values little-endian 32-bit floats.
//
// RecordedAudio "RAU1", 3513624 bytes (integers unsigned little-endian):
//   offset  size     field
//   0       4        magic "RAU1" (827670866 as a little-endian word)
//   4       4        version 1
//   8       4        sample rate 24000
//   12      4        sample count 878400
//   16      4        channel count 1
//   20      4        reserved 0
//   24      3513600  the file's bytes, unchanged
//
// RecordedHistory "RHI1", 9396 bytes:
//   offset  size  field
//   0       4     magic "RHI1" (826886226 as a little-endian word)
//   4       4     version 1
//   8       4     source-history count 2135
//   12      4     face-history count 208
//   16      4     reserved 0
//   20      4     reserved 0
//   24      8540  source history: the file's first 8540 bytes (5 body frames of 427 values)
//   8564    832   face history: the file's last 832 bytes (208 values)
//
// Every header value is a constant; nothing in it comes from the file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/sha256.h"
#include "lib/app.h"
#include "platform/shell/invoke.h"

namespace client::animation {

inline constexpr std::string_view kRecordedAudioPath =
    "fixtures/recorded-audio/original-audio.f32le";
inline constexpr std::string_view kRecordedHistoryPath =
    "fixtures/recorded-audio/initial-history.f32le";
inline constexpr std::uint64_t kRecordedAudioFileSize = 3513600;
inline constexpr std::uint64_t kRecordedHistoryFileSize = 9372;
inline constexpr std::size_t kRecordedHeaderSize = 24;

// The digests compiled in from the fixtures this build laid out.
const common::Sha256Digest& built_in_recorded_audio_sha256();
const common::Sha256Digest& built_in_recorded_history_sha256();

// The RecordedAudio bytes, or "recorded_audio_missing" (no such file) or
// "recorded_audio_invalid" (anything else wrong). `expected` defaults to the built-in digest.
common::Expected<std::vector<std::uint8_t>, common::Code> read_recorded_audio(
    std::string_view resource_dir);
common::Expected<std::vector<std::uint8_t>, common::Code> read_recorded_audio(
    std::string_view resource_dir, const common::Sha256Digest& expected);

// The RecordedHistory bytes, or "recorded_history_missing" or "recorded_history_invalid".
common::Expected<std::vector<std::uint8_t>, common::Code> read_recorded_history(
    std::string_view resource_dir);
common::Expected<std::vector<std::uint8_t>, common::Code> read_recorded_history(
    std::string_view resource_dir, const common::Sha256Digest& expected);

// The command bodies for a resource directory that was (or was not) found: raw bytes, or one
// code ("recorded_..._not_installed" when there is no resource directory).
platform::shell::Reply recorded_audio_reply(const std::optional<std::string>& resource_dir);
platform::shell::Reply recorded_history_reply(const std::optional<std::string>& resource_dir);

// The commands recorded_audio_read and recorded_history_read: the application's resource
// directory looked up, then the bodies above.
platform::shell::Reply recorded_audio_read(App* app);
platform::shell::Reply recorded_history_read(App* app);

}  // namespace client::animation
