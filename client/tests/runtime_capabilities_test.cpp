// runtime_capabilities' record and the byte probe's limits.
#include <gtest/gtest.h>

#include <string>

#include "context/app_identity.h"
#include "native_api/runtime_capabilities.h"

namespace {

using namespace client::native_api;

// Builds the exact serialized record, key order included; the preview argument changes only
// tessaryTestConfirmation and characterMemoryDebug, and every other field stays fixed.
std::string expected_json(bool preview) {
  const std::string flag = preview ? "true" : "false";
  return R"({"schemaVersion":1,"os":"linux","arch":"x86_64","build":"release",)"
         R"("auth":"native_transport_ready_unverified","media":"not_connected",)"
         R"("animation":"fixture_wiring","acceptance":"unverified","maxProbeBytes":65536,)"
         R"("updater":"available","tessaryTestConfirmation":)" +
         flag + R"(,"nativeAvatarBackend":false,"characterMemoryDebug":)" + flag +
         R"(,"keychainLastClearStatus":null})";
}

TEST(RuntimeCapabilities, ThisBuildsRecordInOrder) {
  const std::string id(client::context::kApplicationIdentifier);
  // The whole serialized string is compared, so reordering keys or changing any value fails the
  // test.
  EXPECT_EQ(serialize_runtime_capabilities(runtime_capabilities_for(id)), expected_json(false));
  // The same on every call.
  EXPECT_EQ(serialize_runtime_capabilities(runtime_capabilities_for(id)), expected_json(false));
}

TEST(RuntimeCapabilities, PreviewFlagsFollowTheExactIdentifier) {
  const std::string preview(client::context::kPreviewIdentifier);
  EXPECT_EQ(serialize_runtime_capabilities(runtime_capabilities_for(preview)), expected_json(true));
  // Near misses: one character appended, the last one dropped, the first three replaced by "APP",
  // and the empty string; each must leave both preview flags off.
  for (const std::string& other : {preview + "x", preview.substr(0, preview.size() - 1),
                                   std::string("APP") + preview.substr(3), std::string()}) {
    // Tags any failure with the identifier that caused it.
    SCOPED_TRACE(other);
    const auto caps = runtime_capabilities_for(other);
    EXPECT_FALSE(caps.tessary_test_confirmation);
    EXPECT_FALSE(caps.character_memory_debug);
  }
}

TEST(ProbeBytes, EchoesUpToTheLimitAndRefusesTheRest) {
  // Sizes 0, 1 and exactly kMaxProbeBytes must all be echoed, so the limit is inclusive.
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, kMaxProbeBytes}) {
    Bytes body(n);
    for (std::size_t i = 0; i < n; ++i) {
      // The truncated pattern makes each byte depend on its position (i=1 gives 10, i=37 gives
      // 262, which wraps to 6), so the echo must keep the order, not just the length.
      body[i] = static_cast<std::uint8_t>(i * 7 + 3);
    }
    auto echo = check_probe_bytes(body);
    ASSERT_TRUE(echo.has_value()) << n;
    EXPECT_EQ(*echo, body);
  }
  // One byte over the limit is refused as probe_too_large.
  auto large = check_probe_bytes(Bytes(kMaxProbeBytes + 1));
  ASSERT_FALSE(large.has_value());
  EXPECT_EQ(large.error().text(), "probe_too_large");
  // A call with no byte body gets its own refusal, probe_requires_bytes.
  auto json = check_probe_bytes(std::nullopt);
  ASSERT_FALSE(json.has_value());
  EXPECT_EQ(json.error().text(), "probe_requires_bytes");
}

}  // namespace
