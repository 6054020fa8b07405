// The command journal: the counts a road reads of each answer, and never a value that a command
// carried.
#include "command_journal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "temp_folder.h"

namespace {

using nlohmann::json;
using platform::shell::Bytes;
using platform::shell::FinishedCall;
using platform::shell::Reply;

// Something every reply below carries and no line may show.
constexpr const char* kSecret = "tok3n-S3cret";

// Fills `size` bytes with 0x5A, then writes the four little-endian words magic, 1, windows, frames
// at offsets 0, 4, 8 and 12, skipping any word that would not fit whole, so windows and frames sit
// where describe_bytes reads them.
Bytes with_header(std::uint32_t magic, std::uint32_t windows, std::uint32_t frames,
                  std::size_t size) {
  Bytes out(size, 0x5A);
  const std::uint32_t words[] = {magic, 1, windows, frames};
  for (std::size_t w = 0; w < 4 && w * 4 + 4 <= size; ++w) {
    for (std::size_t b = 0; b < 4; ++b) {
      out[w * 4 + b] = static_cast<std::uint8_t>(words[w] >> (8 * b));
    }
  }
  return out;
}

// Every line the tests build goes through here, so every case is also checked for the secret text
// before its JSON is parsed.
json line_of(std::string_view command, const Reply& reply, bool bytes_request = false) {
  // Fixed times give exact expectations: taken at 1,500,250 µs gives start 1500.25 ms, and
  // answered 2,000 µs later gives end 1502.25.
  const auto taken = std::chrono::steady_clock::time_point(std::chrono::microseconds(1'500'250));
  const FinishedCall call{
      "main", command, bytes_request, 321, taken, taken + std::chrono::microseconds(2'000), reply};
  const std::string text = e2e::journal_line(call);
  EXPECT_EQ(text.find(kSecret), std::string::npos) << text;
  return json::parse(text);
}

// Each case lists only the members beyond the fixed ones; once those are checked and erased, the
// line must equal the expectation exactly, so any extra member fails.
TEST(CommandJournal, EachAnswerIsReducedToItsKindSizeAndCounts) {
  const std::string secret = kSecret;
  struct Case {
    std::string command;
    Reply reply;
    json expected;  // the members beside the ones every line has
  };
  // 24 + 24 × 1916 = 46,008 bytes, with header counts of 2 windows and 24 frames.
  const Bytes batch = with_header(0x31465041, 2, 24, 24 + 24 * 1916);
  // The header counts are zero and only "tailSize" is expected, so a tail answer must not pick up
  // window or frame counts.
  const Bytes tail = with_header(0x314C5441, 0, 0, 102496);
  const std::vector<Case> cases = {
      {"avatar_frame_next",
       Reply::value(R"({"ownerId":42,"sequence":7,"elapsedUs":33000,"waitUs":12})"),
       {{"outcome", "json"}, {"sequence", 7}}},
      {"auth_fetch",
       Reply::value(R"({"status":200,"body":")" + secret + R"("})"),
       {{"outcome", "json"}}},
      {"animation_pcm_push_pose",
       Reply::raw(batch),
       {{"outcome", "bytes"}, {"windows", 2}, {"frames", 24}}},
      {"animation_pcm_source_tail", Reply::raw(tail), {{"outcome", "bytes"}, {"tailSize", 102496}}},
      {"recorded_audio_read", Reply::raw(Bytes{1, 2, 3}), {{"outcome", "bytes"}}},
      {"auth_fetch",
       Reply::rejected(R"("auth_invalid_credentials")"),
       {{"outcome", "error"}, {"code", "auth_invalid_credentials"}}},
      // Failures that are not codes keep nothing of their text.
      {"api_request",
       Reply::rejected(R"({"code":"x","message":")" + secret + R"("})"),
       {{"outcome", "error"}, {"code", nullptr}}},
      {"api_request",
       Reply::rejected("\"" + secret + "\""),
       {{"outcome", "error"}, {"code", nullptr}}},
      {"auth_store_save",
       Reply::refused("the argument " + secret + " is not allowed"),
       {{"outcome", "refused"}}},
  };
  for (const Case& c : cases) {
    json line = line_of(c.command, c.reply);
    EXPECT_EQ(line["start"], 1500.25) << c.command;
    EXPECT_EQ(line["end"], 1502.25) << c.command;
    EXPECT_EQ(line["window"], "main");
    EXPECT_EQ(line["command"], c.command);
    EXPECT_EQ(line["request"], "json");
    EXPECT_EQ(line["requestSize"], 321);
    // Mirrors journal_line's choice: bytes for raw answers, text for refusals, and the JSON text
    // for values and rejections.
    const std::size_t size = c.reply.kind == Reply::Kind::bytes     ? c.reply.bytes.size()
                             : c.reply.kind == Reply::Kind::refusal ? c.reply.text.size()
                                                                    : c.reply.json.size();
    EXPECT_EQ(line["resultSize"], size) << c.command;
    for (const char* fixed :
         {"start", "end", "window", "command", "request", "requestSize", "resultSize"}) {
      line.erase(fixed);
    }
    EXPECT_EQ(line, c.expected) << c.command;
  }
  // The one bytes request; every case in the table uses the default JSON request.
  EXPECT_EQ(line_of("probe_bytes", Reply::raw(Bytes{1}), true)["request"], "bytes");
}

TEST(CommandJournal, TheFileStartsWithTheProcessAndEndsWithTheExitCode) {
  test_support::TempFolder folder;
  const std::string path = folder.path() + "/journal.jsonl";
  {
    auto journal = e2e::CommandJournal::open(path);
    ASSERT_TRUE(journal);
    const Reply reply = Reply::value("null");
    const auto now = std::chrono::steady_clock::now();
    // Taken and answered at the same instant, with a two-byte request; only the command and window
    // are checked below.
    journal->call_finished(
        FinishedCall{"developer", "runtime_capabilities", false, 2, now, now, reply});
    journal->loop_ended(0);
  }
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // Masking with 0777 keeps only the permission bits, so this checks owner read and write and
  // nothing for group or others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  std::ifstream in(path);
  std::vector<json> lines;
  // Each line must parse on its own, which also checks that write_line ended each line with a
  // newline.
  for (std::string text; std::getline(in, text);) {
    lines.push_back(json::parse(text));
  }
  // Exactly three lines: the pid line, one call, and the exit line, in that order.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], json({{"pid", ::getpid()}}));
  EXPECT_EQ(lines[1]["command"], "runtime_capabilities");
  EXPECT_EQ(lines[1]["window"], "developer");
  EXPECT_EQ(lines[2], json({{"exit", 0}}));
  // The parent folder does not exist, so the open fails and the factory returns an empty pointer.
  EXPECT_FALSE(e2e::CommandJournal::open(folder.path() + "/missing/journal.jsonl"));
}

}  // namespace
