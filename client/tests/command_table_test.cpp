// The command table and its name match: exact names only, found without a table search.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "context/permissions.h"
#include "native_api/command_table.h"

namespace {

using client::native_api::command_info;
using client::native_api::CommandId;
using client::native_api::CommandKind;
using client::native_api::kCommandTable;
using client::native_api::match_command;

// Each entry's name must match back to its own index and lie within the shortest and longest name
// bounds. No two entries may share a name, and 82 distinct names are expected.
TEST(CommandTable, EveryNameMatchesItsOwnEntry) {
  std::set<std::string_view> seen;
  for (std::size_t i = 0; i < kCommandTable.size(); ++i) {
    const auto& info = kCommandTable[i];
    SCOPED_TRACE(std::string(info.name));
    auto id = match_command(info.name);
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(static_cast<std::size_t>(*id), i);
    EXPECT_EQ(command_info(*id).name, info.name);
    EXPECT_GE(info.name.size(), client::native_api::kShortestCommandName);
    EXPECT_LE(info.name.size(), client::native_api::kLongestCommandName);
    EXPECT_TRUE(seen.insert(info.name).second);
  }
  EXPECT_EQ(seen.size(), 82u);
}

// The 25 sync commands and 57 others add up to the 82 names counted in the test above.
TEST(CommandTable, KindsAndManifestAgree) {
  const auto sync = std::count_if(kCommandTable.begin(), kCommandTable.end(),
                                  [](const auto& c) { return c.kind == CommandKind::sync; });
  EXPECT_EQ(sync, 25);
  EXPECT_EQ(kCommandTable.size() - sync, 57u);
  // The manifest holds every table name and platform_probe_report besides.
  for (std::string_view name : client::context::kManifestCommands) {
    // platform_probe_report is the one manifest name that match_command must reject; every other
    // manifest name must match.
    EXPECT_EQ(match_command(name).has_value(), name != "platform_probe_report") << name;
  }
}

TEST(CommandTable, OnlyExactNamesMatch) {
  // The cases are: wrong case, surrounding spaces or a newline, one letter short or one extra, a
  // trailing character on the longest name, an embedded NUL (the explicit length 11 keeps it), a
  // hyphenated spelling, and the empty string.
  const std::string cases[] = {
      "Probe_bytes",
      "PROBE_BYTES",
      "probe_bytes ",
      " probe_bytes",
      "probe_bytes\n",
      "probe_byte",
      "probe_bytez",
      "api_cancel_",
      "platform_probe_report",
      "",
      "auth_begi",
      "tessary_usb_local_test_confirm_",
      "tessary_usb_local_test_confirmx",
      std::string("auth_begin\0", 11),
      "runtime-capabilities",
  };
  for (const std::string& name : cases) {
    EXPECT_FALSE(match_command(name).has_value()) << '"' << name << '"';
  }
  // These positive matches show the refusals above do not come from a matcher that matches
  // nothing.
  EXPECT_EQ(match_command("tessary_usb_local_test_confirm"),
            CommandId::tessary_usb_local_test_confirm);
  EXPECT_EQ(match_command("api_cancel"), CommandId::api_cancel);
}

}  // namespace
