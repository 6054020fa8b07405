// Reading and checking the speech fixture and the two recorded replays.
#include "animation_fixture/fixture_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <string>

#include "common/little_endian.h"
#include "platform/files/unique_fd.h"

namespace client::animation {

namespace {

// The largest accepted count, 357913941, times 12 is 4294967292, which fits; 357913942 times 12
// would wrap past 2^32.
constexpr std::uint32_t kWindowsBound = 357913942;  // windows x 12 stays within 32 bits
// 427 body floats x 4 bytes and 52 face weights x 4 bytes.
constexpr std::size_t kBodyFrameBytes = 1708;
constexpr std::size_t kFaceFrameBytes = 208;
constexpr std::size_t kReadPiece = 1 << 16;

std::uint32_t word(std::span<const std::uint8_t> bytes, std::size_t offset) {
  return common::load_le<std::uint32_t>(bytes.data() + offset);
}

// The frame count of a header whose windows and frames keep the shared rules, or 0.
std::uint32_t checked_frames(std::uint32_t windows, std::uint32_t frames) {
  // The bound on windows comes before the product, so a wrapped product cannot equal frames. For
  // example, windows 2 with frames 24 passes, and frames 25 fails.
  if (windows == 0 || frames == 0 || frames > kReplayMaxFrames || windows >= kWindowsBound ||
      windows * 12 != frames) {
    return 0;
  }
  return frames;
}

bool all_finite(std::span<const std::uint8_t> bytes) {
  // A trailing partial group is ignored, and an empty span passes.
  for (std::size_t at = 0; at + 4 <= bytes.size(); at += 4) {
    if (!std::isfinite(common::load_le<float>(bytes.data() + at))) {
      return false;
    }
  }
  return true;
}

// Negative zero passes: it compares equal to 0.
bool all_weights(std::span<const std::uint8_t> bytes) {
  for (std::size_t at = 0; at + 4 <= bytes.size(); at += 4) {
    const float w = common::load_le<float>(bytes.data() + at);
    if (!std::isfinite(w) || w < 0.0f || w > 1.0f) {
      return false;
    }
  }
  return true;
}

}  // namespace

FixtureFile read_fixture_file(std::string_view resource_dir, std::string_view relative_path,
                              std::uint64_t limit) {
  std::string path(resource_dir);
  // An empty directory turns the path into one from the filesystem root.
  if (path.empty() || path.back() != '/') {
    path.push_back('/');
  }
  path.append(relative_path);

  int raw;
  do {
    // Non-blocking, so that a FIFO in the file's place cannot hold the task.
    raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) {
    // Only ENOENT counts as missing; any other failure, such as EACCES, is invalid.
    return errno == ENOENT ? FixtureFile(FixtureMissing{}) : FixtureFile(FixtureInvalid{});
  }
  platform::files::UniqueFd fd(raw);

  // Only a regular file is read, and never more than one byte past the limit: a device, a FIFO
  // or a file larger than the bound is refused without reading it whole.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return FixtureInvalid{};
  }
  if (static_cast<std::uint64_t>(st.st_size) > limit) {
    return FixtureInvalid{};
  }
  // Asking for one byte past the limit shows whether the file grew beyond the bound after fstat.
  const std::uint64_t most = limit + 1;
  std::vector<std::uint8_t> bytes;
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  while (bytes.size() < most) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(kReadPiece, most - bytes.size()));
    const std::size_t at = bytes.size();
    // The buffer grows before each read and is cut back to the bytes actually read.
    bytes.resize(at + want);
    const ssize_t got = ::read(fd.get(), bytes.data() + at, want);
    if (got < 0) {
      if (errno == EINTR) {
        // An interrupted read drops the grown tail and is tried again.
        bytes.resize(at);
        continue;
      }
      return FixtureInvalid{};
    }
    bytes.resize(at + static_cast<std::size_t>(got));
    // A read of zero bytes is end of file.
    if (got == 0) {
      break;
    }
  }
  if (bytes.size() > limit) {
    return FixtureInvalid{};
  }
  return bytes;
}

std::vector<float> fixture_bytes_to_floats(std::span<const std::uint8_t> bytes) {
  std::vector<float> out;
  out.reserve(bytes.size() / 4);
  for (std::size_t at = 0; at + 4 <= bytes.size(); at += 4) {
    out.push_back(common::load_le<float>(bytes.data() + at));
  }
  return out;
}

std::optional<std::vector<float>> read_fixture_speech(std::string_view resource_dir) {
  FixtureFile file = read_fixture_file(resource_dir, kSpeechFixturePath, kSpeechFixtureLimit);
  auto* bytes = std::get_if<std::vector<std::uint8_t>>(&file);
  // Missing and invalid files both become nothing here, as do empty files and sizes that are not a
  // multiple of 4.
  if (bytes == nullptr || bytes->empty() || bytes->size() % 4 != 0) {
    return std::nullopt;
  }
  std::vector<float> samples = fixture_bytes_to_floats(*bytes);
  for (const float s : samples) {
    if (!std::isfinite(s)) {
      return std::nullopt;
    }
  }
  return samples;
}

FixtureFile read_replay_frames(std::string_view resource_dir) {
  return read_replay_frames(resource_dir, built_in_replay_frames_sha256());
}

FixtureFile read_replay_frames(std::string_view resource_dir,
                               const common::Sha256Digest& expected) {
  FixtureFile file = read_fixture_file(resource_dir, kReplayFramesPath, kReplayFramesLimit);
  auto* bytes = std::get_if<std::vector<std::uint8_t>>(&file);
  if (bytes == nullptr) {
    // Missing and invalid results are passed through unchanged, so the caller can tell an absent
    // file from a bad one.
    return file;
  }
  const std::span<const std::uint8_t> b(*bytes);
  // The size check comes first so that each header word read stays in bounds.
  if (b.size() < kReplayFramesHeaderSize || word(b, 0) != kReplayFramesMagic || word(b, 4) != 1 ||
      word(b, 16) != 427 || word(b, 20) != 52 || word(b, 24) != kReplaySourceKind ||
      word(b, 28) != 30) {
    return FixtureInvalid{};
  }
  const std::uint32_t frames = checked_frames(word(b, 8), word(b, 12));
  // Each frame takes 1708 + 208 = 1916 bytes: 12 frames must give exactly 32 + 22992 = 23024
  // bytes.
  if (frames == 0 ||
      b.size() != kReplayFramesHeaderSize + frames * (kBodyFrameBytes + kFaceFrameBytes)) {
    return FixtureInvalid{};
  }
  const std::size_t body_bytes = frames * kBodyFrameBytes;
  // Body floats need only be finite, while every value from the end of the body region to the end
  // of the file must be a weight in [0, 1].
  if (!all_finite(b.subspan(kReplayFramesHeaderSize, body_bytes)) ||
      !all_weights(b.subspan(kReplayFramesHeaderSize + body_bytes))) {
    return FixtureInvalid{};
  }
  // The digest covers the whole file, header included, and comes after the cheaper structural
  // checks.
  if (common::sha256(b) != expected) {
    return FixtureInvalid{};
  }
  return file;
}

std::optional<std::vector<std::uint8_t>> read_replay_body(std::string_view resource_dir) {
  FixtureFile file = read_fixture_file(resource_dir, kReplayBodyPath, kReplayBodyLimit);
  auto* bytes = std::get_if<std::vector<std::uint8_t>>(&file);
  // The header size check comes before any word is read.
  if (bytes == nullptr || bytes->size() < kReplayBodyHeaderSize) {
    return std::nullopt;
  }
  const std::span<const std::uint8_t> b(*bytes);
  const std::uint32_t frames = checked_frames(word(b, 0), word(b, 4));
  // For example, windows 1 and frames 12 need exactly 12 + 20496 = 20508 bytes.
  if (frames == 0 || b.size() != kReplayBodyHeaderSize + frames * kBodyFrameBytes ||
      !all_finite(b.subspan(kReplayBodyHeaderSize))) {
    return std::nullopt;
  }
  // The third header word is overwritten in place whatever it held, and the other bytes are
  // returned as read.
  common::store_le<std::uint32_t>(bytes->data() + 8, kReplaySourceKind);
  return std::move(*bytes);
}

}  // namespace client::animation
