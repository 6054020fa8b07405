// The command journal: what of a finished call is written, and the file it goes to.
#include "command_journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string_view>

#include <nlohmann/json.hpp>

#include "animation_pcm/animation_results.h"
#include "common/stderr_line.h"

namespace e2e {

namespace {

using nlohmann::json;
using platform::shell::Reply;

// Converts a steady-clock time to milliseconds since that clock's epoch, rounded to three decimals
// (whole microseconds); for example 1,500,250 µs becomes 1500.25.
double monotonic_ms(std::chrono::steady_clock::time_point at) {
  const double ms = std::chrono::duration<double, std::milli>(at.time_since_epoch()).count();
  return std::round(ms * 1000.0) / 1000.0;
}

// Reads four bytes from `at` as a little-endian unsigned word; the caller must make sure bytes
// `at` through `at + 3` exist.
std::uint32_t u32_at(const platform::shell::Bytes& bytes, std::size_t at) {
  return static_cast<std::uint32_t>(bytes[at]) | (static_cast<std::uint32_t>(bytes[at + 1]) << 8) |
         (static_cast<std::uint32_t>(bytes[at + 2]) << 16) |
         (static_cast<std::uint32_t>(bytes[at + 3]) << 24);
}

// A handler's failure is kept only when it is a code: a short snake_case string.
json failure_code(const std::string& rejection) {
  // Parsing without exceptions turns malformed text into a discarded value, which is not a string,
  // so bad JSON also yields null.
  const json value = json::parse(rejection, nullptr, false);
  if (!value.is_string()) {
    return nullptr;
  }
  const auto& text = value.get_ref<const std::string&>();
  // A quoted "auth_invalid_credentials" passes; an object, or a string with '-' or capitals, gives
  // null, so none of its text reaches the line.
  const bool is_code =
      !text.empty() && text.size() <= 64 && text[0] >= 'a' && text[0] <= 'z' &&
      text.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") == std::string::npos;
  return is_code ? json(text) : json(nullptr);
}

// The counts a road reads of a binary answer: a pose batch's windows and frames, a tail's size.
void describe_bytes(const platform::shell::Bytes& bytes, json& line) {
  using client::animation::kPoseBatchHeaderSize;
  using client::animation::kPoseBatchMagic;
  using client::animation::kTailResultMagic;
  // Under four bytes there is no magic word to read, so a three-byte answer gets only its outcome
  // and size.
  if (bytes.size() < 4) {
    return;
  }
  const std::uint32_t magic = u32_at(bytes, 0);
  // The header size check keeps the reads at offsets 8 and 12 inside the buffer; a tail needs only
  // its magic, and its count is the whole answer's size.
  if (magic == kPoseBatchMagic && bytes.size() >= kPoseBatchHeaderSize) {
    line["windows"] = u32_at(bytes, 8);
    line["frames"] = u32_at(bytes, 12);
  } else if (magic == kTailResultMagic) {
    line["tailSize"] = bytes.size();
  }
}

}  // namespace

// Builds one compact JSON object with no trailing newline; write_line adds the newline, so each
// call becomes exactly one journal line.
std::string journal_line(const platform::shell::FinishedCall& call) {
  json line = json::object();
  line["start"] = monotonic_ms(call.taken);
  line["end"] = monotonic_ms(call.answered);
  line["window"] = std::string(call.window);
  line["command"] = std::string(call.command);
  line["request"] = call.bytes_request ? "bytes" : "json";
  line["requestSize"] = call.request_size;
  const Reply& reply = call.reply;
  switch (reply.kind) {
    case Reply::Kind::value: {
      line["outcome"] = "json";
      line["resultSize"] = reply.json.size();
      // Only this command's reply is opened, and only an integer "sequence" is copied; every other
      // reply is reduced to its size.
      if (call.command == "avatar_frame_next") {
        const json tick = json::parse(reply.json, nullptr, false);
        if (tick.is_object() && tick.contains("sequence") && tick["sequence"].is_number_integer()) {
          line["sequence"] = tick["sequence"];
        }
      }
      break;
    }
    case Reply::Kind::bytes:
      line["outcome"] = "bytes";
      line["resultSize"] = reply.bytes.size();
      describe_bytes(reply.bytes, line);
      break;
    case Reply::Kind::rejection:
      line["outcome"] = "error";
      // For a rejection, the size is that of the raw JSON text, taken before any reduction to a
      // code.
      line["code"] = failure_code(reply.json);
      line["resultSize"] = reply.json.size();
      break;
    case Reply::Kind::refusal:
      line["outcome"] = "refused";
      // A refusal's text is measured and never copied, so nothing it names reaches the journal.
      line["resultSize"] = reply.text.size();
      break;
  }
  return line.dump();
}

std::shared_ptr<CommandJournal> CommandJournal::open(const std::string& path) {
  // O_NOFOLLOW makes the open fail if the last path component is a symbolic link; O_TRUNC empties
  // any earlier journal, and mode 0600 is still masked by the umask.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    common::write_stderr_line("the command journal " + path +
                              " cannot be written: " + std::strerror(errno));
    return nullptr;
  }
  // A shared pointer, because main hands the journal to the shell as its call observer while also
  // holding it.
  std::shared_ptr<CommandJournal> journal(new CommandJournal(fd));
  journal->write_line(json({{"pid", ::getpid()}}).dump());
  return journal;
}

// A journal built from a failed open is never created, so fd_ is normally valid here; the check
// guards the default of -1.
CommandJournal::~CommandJournal() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

// Called once per answered call, so lines appear in the order the shell reports calls as finished.
void CommandJournal::call_finished(const platform::shell::FinishedCall& call) {
  write_line(journal_line(call));
}

// The final line; anything written after it would follow the exit record.
void CommandJournal::loop_ended(int exit_code) {
  write_line(json({{"exit", exit_code}}).dump());
}

void CommandJournal::write_line(const std::string& line) {
  // The newline is appended here, so journal_line and the pid and exit lines must not carry one
  // themselves.
  const std::string text = line + "\n";
  std::string_view rest = text;
  // Short writes are resumed from where they stopped and EINTR is retried; only an error or a
  // zero-byte write stops the loop.
  while (!rest.empty()) {
    const ssize_t wrote = ::write(fd_, rest.data(), rest.size());
    if (wrote < 0 && errno == EINTR) {
      continue;
    }
    if (wrote <= 0) {
      return;  // a journal that cannot be written loses lines; the road then fails on them
    }
    rest.remove_prefix(static_cast<std::size_t>(wrote));
  }
}

}  // namespace e2e
