// Tests of the resource folder path rules, the recorded table and the outcome-to-error mapping.
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "resources/speech_resources.h"

namespace morvek {
namespace {

// Accepted here are the bare root, a trailing separator, components that start with a dot or hold
// spaces, non-ASCII bytes, and a path of exactly 30000 bytes, which is the largest length allowed.
TEST(ResourcePath, ShapesThatAreAccepted) {
  const std::string accepted[] = {
      "/",
      "/opt/veltaro/animation-pack/speech-resources/v1",
      "/opt/veltaro/animation-pack/speech-resources/v1/",
      "/home/user/.local/share/app",    // a leading dot is fine, only a trailing one is not
      "/srv/a b/c",                     // inner spaces are fine
      "/srv/\xe5\x8a\xa8\xe7\x94\xbb",  // UTF-8 names
      "/" + std::string(29999, 'a'),    // 30000 bytes in all
  };
  for (const std::string& path : accepted) {
    EXPECT_TRUE(check_resource_path(path)) << path;
  }
}

TEST(ResourcePath, ShapesThatAreRefused) {
  // Each entry breaks one rule: a relative path or doubled root, an empty, dot or dot-dot
  // component, a trailing dot or space, a backslash, one of ?:"*<>|, or a control byte. The
  // embedded NUL needs an explicit length of 8 to get into the string.
  const std::string refused[] = {
      "",
      "opt/veltaro/v1",  // relative
      "./v1",
      "//server/share/v1",  // a doubled root
      "/opt//v1",           // empty component
      "/opt/v1//",
      "/opt/./v1",
      "/opt/../v1",
      "/opt/..",
      "/opt/v1.",  // trailing dot
      "/opt/v1 ",  // trailing space
      "/opt/v1. /x",
      "/opt\\v1",  // the other separator
      "/opt/v1?",
      "/opt/a:b",
      "/opt/a\"b",
      "/opt/a*b",
      "/opt/a<b",
      "/opt/a>b",
      "/opt/a|b",
      "/opt/a\tb",  // control character
      "/opt/a\x1f",
      std::string("/opt/a\0b", 8),
      "/" + std::string(30000, 'a'),  // 30001 bytes
  };
  for (const std::string& path : refused) {
    EXPECT_FALSE(check_resource_path(path)) << path;
  }
}

// The first kSpeechModelCount entries must be .onnx models within the per-model and total size
// limits. Every digest is 64 characters long, the hex form of 32 bytes.
TEST(ResourceTable, RecordedEntries) {
  std::uint64_t model_total = 0;
  for (std::size_t i = 0; i < kSpeechResourceCount; ++i) {
    const auto& entry = kSpeechResourceTable[i];
    EXPECT_EQ(entry.sha256.size(), 64u) << entry.name;
    if (i < kSpeechModelCount) {
      EXPECT_TRUE(entry.name.ends_with(".onnx")) << entry.name;
      EXPECT_LE(entry.size, kMaxModelSize);
      model_total += entry.size;
    }
  }
  EXPECT_LE(model_total, kMaxModelTotal);
  // Reordering the table without moving these indices fails here.
  EXPECT_EQ(kSpeechResourceTable[kStatsIndex].name, "raduvuza_stats.bin");
  EXPECT_EQ(kSpeechResourceTable[kCodebookIndex].name, "raduvuza_codebook.bin");
}

TEST(ResourceCheckError, EveryOutcomeHasItsProtocolCode) {
  // Only ok maps to no error. Every failing outcome maps to a protocol code, checked through
  // error_name.
  EXPECT_FALSE(resource_check_error(ResourceCheck::ok).has_value());
  const std::pair<ResourceCheck, std::string_view> cases[] = {
      {ResourceCheck::missing, "resource_missing"},
      {ResourceCheck::refused, "invalid_binding"},
      {ResourceCheck::mismatch, "model_load_failed"},
      {ResourceCheck::failure, "worker_unavailable"},
  };
  for (const auto& [check, name] : cases) {
    const MaybeError error = resource_check_error(check);
    ASSERT_TRUE(error.has_value()) << name;
    EXPECT_EQ(error_name(*error), name);
  }
}

TEST(Sha256FileHex, LowerCaseHex) {
  // The array has no terminator, so exactly three bytes are hashed. The expected text is 64
  // lowercase hex characters.
  const std::uint8_t abc[] = {'a', 'b', 'c'};
  EXPECT_EQ(sha256_file_hex(abc),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace morvek
