// Reading and checking the recorded-audio fixtures, and the two commands that answer them.
#include "recorded_audio/recorded_fixtures.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "common/little_endian.h"
#include "morvek/resource_directory.h"
#include "native_api/replies.h"
#include "platform/files/unique_fd.h"

namespace client::animation {

namespace {

// The description of one fixture file: where it lies under the resource directory, its exact byte
// count, the constant header words written in front of it, and its three failure codes.
struct RecordedFixture {
  std::string_view relative_path;
  std::uint64_t exact_size;
  std::uint32_t magic;
  // The five words after the magic complete the 24-byte header (kRecordedHeaderSize = 6 words of 4
  // bytes).
  std::array<std::uint32_t, 5> header_after_magic;
  common::Code not_installed;
  common::Code missing;
  common::Code invalid;
};

constexpr RecordedFixture kAudio{
    kRecordedAudioPath,
    kRecordedAudioFileSize,
    0x31554152,  // "RAU1"
    {1, 24000, 878400, 1, 0},
    common::Code("recorded_audio_not_installed"),
    common::Code("recorded_audio_missing"),
    common::Code("recorded_audio_invalid"),
};

constexpr RecordedFixture kHistory{
    kRecordedHistoryPath,
    kRecordedHistoryFileSize,
    0x31494852,  // "RHI1"
    {1, 2135, 208, 0, 0},
    common::Code("recorded_history_not_installed"),
    common::Code("recorded_history_missing"),
    common::Code("recorded_history_invalid"),
};

// The file size must equal the header's sample count times 4 bytes per float: 878400 * 4 =
// 3513600.
static_assert(kRecordedAudioFileSize == 878400 * 4);
// 2135 source values plus 208 face values, 4 bytes each: 2343 * 4 = 9372.
static_assert(kRecordedHistoryFileSize == (2135 + 208) * 4);

// Retries only on EINTR; any other failure returns -1 with errno left for the caller.
int open_for_reading(const std::string& path) {
  int fd;
  do {
    // Non-blocking, so that a FIFO in the file's place cannot hold the task; it changes nothing
    // for a regular file.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

common::Expected<std::vector<std::uint8_t>, common::Code> read_fixture(
    std::string_view resource_dir, const RecordedFixture& fixture,
    const common::Sha256Digest& expected) {
  // A trailing slash is added only when missing: "res" and "res/" both give "res/fixtures/..."; an
  // empty directory gives "/fixtures/...".
  std::string path(resource_dir);
  if (path.empty() || path.back() != '/') {
    path.push_back('/');
  }
  path.append(fixture.relative_path);

  platform::files::UniqueFd fd(open_for_reading(path));
  if (!fd) {
    // errno is read at once. ENOENT is the missing code; any other open failure, such as a
    // permission error, is invalid.
    const int error = errno;
    return common::fail(error == ENOENT ? fixture.missing : fixture.invalid);
  }
  struct stat st {};
  // A directory, FIFO or other non-regular file, or one of the wrong length, is refused before
  // reading.
  if (::fstat(fd.get(), &st) == 0) {
    if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != fixture.exact_size) {
      return common::fail(fixture.invalid);
    }
  }
  // A length query that fails is not a refusal: the bounded read below decides.

  // The file is read straight behind the header; one byte more than the exact size is allowed in,
  // so that a file that grew since it was measured shows as a longer read.
  const std::size_t limit = static_cast<std::size_t>(fixture.exact_size) + 1;
  std::vector<std::uint8_t> result;
  // Room for the header plus the size plus one, such as 24 + 3513601 for the audio.
  result.reserve(kRecordedHeaderSize + limit);
  common::append_le<std::uint32_t>(result, fixture.magic);
  for (std::uint32_t word : fixture.header_after_magic) {
    common::append_le<std::uint32_t>(result, word);
  }
  // The header is already in place; the resize adds the space the reads fill.
  result.resize(kRecordedHeaderSize + limit);
  std::size_t done = 0;
  // Reads until the limit or end of file. A short read loops again; EINTR is retried; any other
  // error, such as EAGAIN from the non-blocking descriptor, is invalid.
  while (done < limit) {
    const ssize_t got = ::read(fd.get(), result.data() + kRecordedHeaderSize + done, limit - done);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return common::fail(fixture.invalid);
    }
    if (got == 0) {
      break;
    }
    done += static_cast<std::size_t>(got);
  }
  fd.reset();
  // A short file, or one that delivered the extra byte (3513601 for the audio), is invalid.
  if (done != fixture.exact_size) {
    return common::fail(fixture.invalid);
  }
  // Drops the unused extra byte, leaving header plus exactly the file.
  result.resize(kRecordedHeaderSize + done);
  const std::span<const std::uint8_t> content(result.data() + kRecordedHeaderSize, done);
  // The digest covers only the file's bytes, never the constant header.
  if (common::sha256(content) != expected) {
    return common::fail(fixture.invalid);
  }
  return result;
}

// No resource directory gives not_installed; a read failure gives its own code; success gives the
// bytes raw.
platform::shell::Reply reply_for(const std::optional<std::string>& resource_dir,
                                 const RecordedFixture& fixture,
                                 const common::Sha256Digest& expected) {
  if (!resource_dir) {
    return native_api::reject_code(fixture.not_installed);
  }
  auto bytes = read_fixture(*resource_dir, fixture, expected);
  if (!bytes) {
    return native_api::reject_code(bytes.error());
  }
  return platform::shell::Reply::raw(std::move(*bytes));
}

}  // namespace

common::Expected<std::vector<std::uint8_t>, common::Code> read_recorded_audio(
    std::string_view resource_dir) {
  return read_fixture(resource_dir, kAudio, built_in_recorded_audio_sha256());
}

// The same read, checked against a digest the caller supplies instead of the built-in one.
common::Expected<std::vector<std::uint8_t>, common::Code> read_recorded_audio(
    std::string_view resource_dir, const common::Sha256Digest& expected) {
  return read_fixture(resource_dir, kAudio, expected);
}

common::Expected<std::vector<std::uint8_t>, common::Code> read_recorded_history(
    std::string_view resource_dir) {
  return read_fixture(resource_dir, kHistory, built_in_recorded_history_sha256());
}

common::Expected<std::vector<std::uint8_t>, common::Code> read_recorded_history(
    std::string_view resource_dir, const common::Sha256Digest& expected) {
  return read_fixture(resource_dir, kHistory, expected);
}

platform::shell::Reply recorded_audio_reply(const std::optional<std::string>& resource_dir) {
  return reply_for(resource_dir, kAudio, built_in_recorded_audio_sha256());
}

platform::shell::Reply recorded_history_reply(const std::optional<std::string>& resource_dir) {
  return reply_for(resource_dir, kHistory, built_in_recorded_history_sha256());
}

// The App pointer is not used; only the application's resource directory matters.
platform::shell::Reply recorded_audio_read(App*) {
  return recorded_audio_reply(application_resource_directory());
}

platform::shell::Reply recorded_history_read(App*) {
  return recorded_history_reply(application_resource_directory());
}

}  // namespace client::animation
