// Verification of the worker's speech resource files before a speech session is built from them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/ani2_frame.h"
#include "resources/speech_resource_table.h"

namespace morvek {

// The outcome of one verification.
enum class ResourceCheck {
  ok,
  // A directory of the path or a file does not exist.
  missing,
  // The path, the volume, a directory or a file is not acceptable, or a file's attributes could
  // not be read.
  refused,
  // A file's size, size limit, read or digest is wrong.
  mismatch,
  // The hash service failed, or an exception was raised.
  failure,
};

// The verified bytes: the nine model images in table order, the statistics and the codebook. Filled
// only when the whole verification succeeds.
struct SpeechResources {
  std::array<std::vector<std::uint8_t>, kSpeechModelCount> models;
  std::vector<std::uint8_t> stats;
  std::vector<std::uint8_t> codebook;
};

// Proves that `folder` holds exactly the recorded resource files, reached from "/" through real
// directories on a local volume, and hands their bytes on in `out`. Every directory of the path
// and each file stay open while they are checked; nothing stays open when the call returns, and
// `out` is left untouched unless the outcome is ok. Never throws.
ResourceCheck verify_speech_resources(std::string_view folder, SpeechResources& out);

// Whether a folder path has an acceptable shape: absolute, at most 30000 bytes, no "\" and no
// empty component, and every component neither "." nor "..", without a trailing dot or space, a
// control character or any of : " * < > ? |. One trailing "/" is ignored; "/" alone is accepted.
bool check_resource_path(std::string_view path);

// The SHA-256 of bytes as 64 lower-case hexadecimal characters, or nothing when the hash service
// fails.
std::optional<std::string> sha256_file_hex(std::span<const std::uint8_t> bytes);

// The protocol error that answers a create request whose verification ended with `check`; nothing
// for ok.
MaybeError resource_check_error(ResourceCheck check);

}  // namespace morvek
