// Tests of the shared values: entries, errors and their texts, outcome codes, and the URL given to
// PAC scripts.
#include <cstdint>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "common/parsed_url.h"
#include "print.h"
#include "types/auto_config_outcome.h"
#include "types/invalid_url.h"
#include "types/proxy_entry.h"
#include "types/proxy_error.h"
#include "types/url_for_pac_script.h"

namespace {

using quellor::AutoConfigOutcome;
using quellor::AutoConfigStatus;
using quellor::ProxyEntry;
using quellor::ProxyError;

// Equality looks at the kind and the exact address text. Letter case counts, and an http entry
// with an empty address still differs from direct().
TEST(ProxyEntry, ComparesByKindThenByExactAddress) {
  EXPECT_EQ(ProxyEntry::direct(), ProxyEntry::direct());
  EXPECT_TRUE(ProxyEntry::direct().is_direct());
  EXPECT_TRUE(ProxyEntry::direct().address().empty());
  EXPECT_EQ(ProxyEntry::http("p1:80"), ProxyEntry::http("p1:80"));
  EXPECT_NE(ProxyEntry::http("p1:80"), ProxyEntry::socks("p1:80"));
  EXPECT_NE(ProxyEntry::http("p1:80"), ProxyEntry::http("P1:80"));
  EXPECT_NE(ProxyEntry::http(""), ProxyEntry::direct());
  EXPECT_EQ(ProxyEntry::socks("s1:1080").kind(), ProxyEntry::Kind::Socks);
}

// Only the password part of the user information is replaced, up to the last "@" before the host.
// An "@" in the path or query is left alone, as is text without a scheme.
TEST(UrlTextWithoutPassword, MasksOnlyThePasswordOfTheUserInformation) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://u:pw@h:1/p", "http://u:***@h:1/p"},
      {"http://u:p@w@h/", "http://u:***@h/"},
      {"http://u@h/p:q@r", "http://u@h/p:q@r"},
      {"http://h/a:b@c", "http://h/a:b@c"},
      {"http://:pw@h", "http://:***@h"},
      {"not a url u:pw@h", "not a url u:pw@h"},
      {"foo://user:pw@/x", "foo://user:***@/x"},
      {"http://h?x=a:b@c", "http://h?x=a:b@c"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(quellor::url_text_without_password(text), expected) << text;
  }
}

// Each kind puts a fixed phrase before its message. A timeout has no message, and an empty
// platform message still keeps the prefix and its separator.
TEST(ProxyError, DisplayTexts) {
  struct Case {
    ProxyError error;
    ProxyError::Kind kind;
    const char* text;
  };
  const Case cases[] = {
      {ProxyError::invalid_url("data:x"), ProxyError::Kind::InvalidUrl,
       "invalid URL for proxy resolution: data:x"},
      {ProxyError::fetch("http://wpad/wpad.dat: HTTP status 404"), ProxyError::Kind::Fetch,
       "failed to fetch PAC script: http://wpad/wpad.dat: HTTP status 404"},
      {ProxyError::evaluation("PAC script syntax error: x"), ProxyError::Kind::Evaluation,
       "PAC evaluation failed: PAC script syntax error: x"},
      {ProxyError::timeout(), ProxyError::Kind::Timeout, "PAC evaluation timed out"},
      {ProxyError::platform("proxy resolver worker panicked during resolution"),
       ProxyError::Kind::Platform,
       "platform error: proxy resolver worker panicked during resolution"},
      {ProxyError::platform(""), ProxyError::Kind::Platform, "platform error: "},
      {ProxyError::configuration("https_proxy: proxy value is empty or has no host"),
       ProxyError::Kind::Configuration,
       "invalid proxy configuration: https_proxy: proxy value is empty or has no host"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.display(), c.text);
  }
  // Equality compares both the kind and the message text.
  EXPECT_EQ(ProxyError::timeout(), ProxyError::timeout());
  EXPECT_NE(ProxyError::fetch("a"), ProxyError::evaluation("a"));
  EXPECT_NE(ProxyError::fetch("a"), ProxyError::fetch("b"));

  // Errors are values that move between threads.
  ProxyError moved = ProxyError::platform("x");
  std::string seen;
  // The lambda owns the moved error, and join() before the check makes sure seen has been written.
  std::thread other([error = std::move(moved), &seen] { seen = error.display(); });
  other.join();
  EXPECT_EQ(seen, "platform error: x");
}

TEST(AutoConfigOutcome, StatusCodesAndFailureOrder) {
  struct Case {
    AutoConfigStatus status;
    std::uint8_t code;
    bool failure;
  };
  const Case cases[] = {
      {AutoConfigStatus::Disabled, 0, false},     {AutoConfigStatus::NoUrl, 2, false},
      {AutoConfigStatus::NothingFound, 3, false}, {AutoConfigStatus::Found, 4, false},
      {AutoConfigStatus::LookupFailed, 5, true},  {AutoConfigStatus::FetchFailed, 6, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(static_cast<std::uint8_t>(c.status), c.code);
    // int{} makes a failing row print its code as a number rather than as a character.
    EXPECT_EQ(quellor::is_failure(c.status), c.failure) << int{c.code};
  }
  // The status must stay one byte wide, checked at compile time.
  static_assert(sizeof(AutoConfigStatus) == 1);

  // A found script sets found and leaves message empty, while the failure constructors set message
  // and leave found empty.
  const auto found = AutoConfigOutcome::found_script("http://wpad.corp/wpad.dat", "function F");
  EXPECT_EQ(found.status, AutoConfigStatus::Found);
  ASSERT_TRUE(found.found);
  EXPECT_EQ(found.found->url, "http://wpad.corp/wpad.dat");
  EXPECT_EQ(found.found->script, "function F");
  EXPECT_FALSE(found.message);

  const auto failed = AutoConfigOutcome::fetch_failed("u does not look like a PAC script");
  EXPECT_EQ(failed.status, AutoConfigStatus::FetchFailed);
  EXPECT_FALSE(failed.found);
  EXPECT_EQ(failed.message, "u does not look like a PAC script");
  EXPECT_EQ(AutoConfigOutcome::lookup_failed("m").status, AutoConfigStatus::LookupFailed);

  // of() with a bare status sets neither found nor message.
  const auto nothing = AutoConfigOutcome::of(AutoConfigStatus::NothingFound);
  EXPECT_FALSE(nothing.found);
  EXPECT_FALSE(nothing.message);
}

TEST(UrlForPacScript, GivesPathAndQueryToHttpOnlyAndNeverCredentialsOrFragment) {
  struct Case {
    const char* url;
    const char* script_url;
  };
  const Case cases[] = {
      {"http://user:pw@Example.com:8080/a/b?x=1&y=2#frag", "http://example.com:8080/a/b?x=1&y=2"},
      {"https://example.com/secret/path?token=abc#f", "https://example.com/"},
      {"https://user:pw@example.com:8443/p?q", "https://example.com:8443/"},
      {"http://example.com:80/p", "http://example.com/p"},
      {"https://example.com:443/", "https://example.com/"},
      {"http://h", "http://h/"},
      {"http://h/?", "http://h/?"},
      {"http://h/p#only-fragment", "http://h/p"},
      {"http://[::1]:8080/x?y", "http://[::1]:8080/x?y"},
      {"ws://h/p?q", "ws://h/"},
      {"wss://[2001:DB8::1]:9443/x", "wss://[2001:db8::1]:9443/"},
      {"ftp://u:p@h:2121/f", "ftp://h:2121/"},
      {"data:text/plain,x", "data:///"},
  };
  for (const Case& c : cases) {
    const auto url = common::ParsedUrl::parse(c.url);
    // Stops the row if the URL itself does not parse, so url_for_pac_script is only checked on
    // parsed input.
    ASSERT_TRUE(url) << c.url;
    EXPECT_EQ(quellor::url_for_pac_script(*url), c.script_url) << c.url;
  }
}

}  // namespace
