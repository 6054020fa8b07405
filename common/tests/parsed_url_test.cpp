// Tests of ParsedUrl: the normalised parts, the serialisation, the refusals and the scheme swap.
#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "common/parsed_url.h"

namespace {

using common::ParsedUrl;
using common::UrlError;
using common::UrlHostKind;

// One row of expectations. An empty host string means no host, and the optional fields tell absent
// from empty: a lone "?" gives an engaged empty query.
struct Parts {
  const char* input;
  const char* text;
  const char* scheme;
  const char* host;
  UrlHostKind kind;
  std::optional<std::uint16_t> port;
  const char* path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

TEST(ParsedUrl, NormalisesSchemeHostPortAndPath) {
  const Parts cases[] = {
      {"HTTP://User:Pw@Example.COM:8080/a/B?Q=1#Frag",
       "http://User:Pw@example.com:8080/a/B?Q=1#Frag", "http", "example.com", UrlHostKind::Domain,
       8080, "/a/B", "Q=1", "Frag"},
      // The default port is dropped and the empty path of a special scheme becomes "/".
      {"http://example.com:80", "http://example.com/", "http", "example.com", UrlHostKind::Domain,
       std::nullopt, "/", std::nullopt, std::nullopt},
      {"https://h:443/x", "https://h/x", "https", "h", UrlHostKind::Domain, std::nullopt, "/x",
       std::nullopt, std::nullopt},
      {"https://h:80", "https://h:80/", "https", "h", UrlHostKind::Domain, 80, "/", std::nullopt,
       std::nullopt},
      {"ws://h:80", "ws://h/", "ws", "h", UrlHostKind::Domain, std::nullopt, "/", std::nullopt,
       std::nullopt},
      {"wss://h:0443", "wss://h/", "wss", "h", UrlHostKind::Domain, std::nullopt, "/", std::nullopt,
       std::nullopt},
      {"ftp://h:21", "ftp://h/", "ftp", "h", UrlHostKind::Domain, std::nullopt, "/", std::nullopt,
       std::nullopt},
      {"http://h:/p", "http://h/p", "http", "h", UrlHostKind::Domain, std::nullopt, "/p",
       std::nullopt, std::nullopt},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080/", "http", "127.0.0.1", UrlHostKind::Ipv4,
       8080, "/", std::nullopt, std::nullopt},
      // IPv6 hosts keep their brackets and take their shortest lower-case form.
      {"http://[2001:DB8:0:0:0:0:0:1]:8080/", "http://[2001:db8::1]:8080/", "http", "[2001:db8::1]",
       UrlHostKind::Ipv6, 8080, "/", std::nullopt, std::nullopt},
      {"http://[::FFFF:127.0.0.1]/", "http://[::ffff:7f00:1]/", "http", "[::ffff:7f00:1]",
       UrlHostKind::Ipv6, std::nullopt, "/", std::nullopt, std::nullopt},
      {"http://[0:0:1:0:0:0:0:0]/", "http://[0:0:1::]/", "http", "[0:0:1::]", UrlHostKind::Ipv6,
       std::nullopt, "/", std::nullopt, std::nullopt},
      {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/", "http", "[1:0:0:2::3]",
       UrlHostKind::Ipv6, std::nullopt, "/", std::nullopt, std::nullopt},
      {"http://[1:2:3:4:5:6:0:8]/", "http://[1:2:3:4:5:6:0:8]/", "http", "[1:2:3:4:5:6:0:8]",
       UrlHostKind::Ipv6, std::nullopt, "/", std::nullopt, std::nullopt},
      {"http://[::1]", "http://[::1]/", "http", "[::1]", UrlHostKind::Ipv6, std::nullopt, "/",
       std::nullopt, std::nullopt},
      // A percent-encoded host name is decoded.
      {"http://Ex%41mple.com/", "http://example.com/", "http", "example.com", UrlHostKind::Domain,
       std::nullopt, "/", std::nullopt, std::nullopt},
      {"http://%31%32%37.0.0.%31:81/", "http://127.0.0.1:81/", "http", "127.0.0.1",
       UrlHostKind::Ipv4, 81, "/", std::nullopt, std::nullopt},
      // A lone "?" or "#" gives an empty query or fragment, which stays in the text.
      {"http://h/?#", "http://h/?#", "http", "h", UrlHostKind::Domain, std::nullopt, "/", "", ""},
      // URLs without a host.
      {"data:text/plain,Hi", "data:text/plain,Hi", "data", "", UrlHostKind::None, std::nullopt,
       "text/plain,Hi", std::nullopt, std::nullopt},
      {"file:///tmp/x", "file:///tmp/x", "file", "", UrlHostKind::None, std::nullopt, "/tmp/x",
       std::nullopt, std::nullopt},
      {"mailto:a@b", "mailto:a@b", "mailto", "", UrlHostKind::None, std::nullopt, "a@b",
       std::nullopt, std::nullopt},
      {"foo://Host:80", "foo://host:80", "foo", "host", UrlHostKind::Domain, 80, "", std::nullopt,
       std::nullopt},
  };
  for (const Parts& c : cases) {
    // Tags every failure below with the input that produced it.
    SCOPED_TRACE(c.input);
    auto url = ParsedUrl::parse(c.input);
    // Prints the refusal's text so a failing case shows why it was refused.
    ASSERT_TRUE(url) << common::url_error_text(url.error());
    EXPECT_EQ(url->text(), c.text);
    EXPECT_EQ(url->scheme(), c.scheme);
    EXPECT_EQ(url->host(), c.host);
    // has_host must agree with the expected host being empty or not.
    EXPECT_EQ(url->has_host(), *c.host != '\0');
    EXPECT_EQ(url->host_kind(), c.kind);
    EXPECT_EQ(url->port(), c.port);
    EXPECT_EQ(url->path(), c.path);
    EXPECT_EQ(url->query(), c.query);
    EXPECT_EQ(url->fragment(), c.fragment);
    // The normalised text reads back as the same URL.
    auto again = ParsedUrl::parse(url->text());
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *url);
  }
}

TEST(ParsedUrl, KeepsCredentialsAsWrittenAndCanLeaveThemOut) {
  struct Case {
    const char* input;
    const char* user;
    const char* password;
    const char* text;
    const char* without;
  };
  // Escapes in the user and password stay as written. An empty password drops its colon ("u:@h"
  // becomes "u@h"), an empty user before a password is kept (":p@h"), and a lone "@" vanishes. The
  // without form drops credentials and fragment but keeps port and query.
  const Case cases[] = {
      {"http://u%40x:p%3Aw@h:81/a?b#c", "u%40x", "p%3Aw", "http://u%40x:p%3Aw@h:81/a?b#c",
       "http://h:81/a?b"},
      {"http://u:@h/", "u", "", "http://u@h/", "http://h/"},
      {"http://:p@h/", "", "p", "http://:p@h/", "http://h/"},
      {"http://@h/#x", "", "", "http://h/#x", "http://h/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    auto url = ParsedUrl::parse(c.input);
    ASSERT_TRUE(url);
    EXPECT_EQ(url->username(), c.user);
    EXPECT_EQ(url->password(), c.password);
    EXPECT_EQ(url->text(), c.text);
    EXPECT_EQ(url->text_without_credentials_and_fragment(), c.without);
  }
}

TEST(ParsedUrl, RefusesWithItsOwnTexts) {
  struct Case {
    const char* input;
    UrlError error;
    const char* text;
  };
  // A missing scheme, or one starting with a digit, counts as relative. "https:x" has no host.
  // 65536 is one above the largest 16-bit port, and the 23-digit port must be refused rather than
  // wrap. An escape that is not valid hex ("%zz") is a syntax error, while valid escapes that
  // decode to a space, slash, NUL, backtick or non-ASCII bytes are domain-character errors.
  const Case cases[] = {
      {"", UrlError::RelativeWithoutBase, "relative URL without a base"},
      {"example.com/path", UrlError::RelativeWithoutBase, "relative URL without a base"},
      {"//h/x", UrlError::RelativeWithoutBase, "relative URL without a base"},
      {"1http://h/", UrlError::RelativeWithoutBase, "relative URL without a base"},
      {"http://", UrlError::EmptyHost, "empty host"},
      {"http:///x", UrlError::EmptyHost, "empty host"},
      {"https:x", UrlError::EmptyHost, "empty host"},
      {"ws://u@:80/", UrlError::EmptyHost, "empty host"},
      {"http://h:65536/", UrlError::InvalidPort, "invalid port number"},
      {"http://h:99999999999999999999999/", UrlError::InvalidPort, "invalid port number"},
      {"http://h:8a/", UrlError::InvalidPort, "invalid port number"},
      {"http://h:-1/", UrlError::InvalidPort, "invalid port number"},
      {"http://h%zz/", UrlError::InvalidSyntax, "invalid URL syntax"},
      {"http://exa mple.com/", UrlError::InvalidSyntax, "invalid URL syntax"},
      {"http://[::g]/", UrlError::InvalidSyntax, "invalid URL syntax"},
      {"http://[v1.x]/", UrlError::InvalidIpv6, "invalid IPv6 address"},
      {"http://ex%20ample.com/", UrlError::InvalidDomainCharacter, "invalid domain character"},
      {"http://a%2Fb/", UrlError::InvalidDomainCharacter, "invalid domain character"},
      {"http://%C3%A9.com/", UrlError::InvalidDomainCharacter, "invalid domain character"},
      {"http://a%00b/", UrlError::InvalidDomainCharacter, "invalid domain character"},
      {"http://a%60b/", UrlError::InvalidDomainCharacter, "invalid domain character"},
      {"p://%37.%37.3.3./", UrlError::InvalidDomainCharacter, "invalid domain character"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    auto url = ParsedUrl::parse(c.input);
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error(), c.error);
    // Each error maps to its own fixed text.
    EXPECT_EQ(common::url_error_text(url.error()), c.text);
  }
}

TEST(ParsedUrl, PortOrKnownDefault) {
  struct Case {
    const char* input;
    std::optional<std::uint16_t> port;
  };
  // An explicit port wins; http, ws, https, wss and ftp fall back to their defaults; an unknown
  // scheme or a URL without a host gives nullopt.
  const Case cases[] = {
      {"http://h/", 80},          {"ws://h/", 80},   {"https://h/", 443},
      {"wss://h/", 443},          {"ftp://h/", 21},  {"https://h:8443/", 8443},
      {"foo://h/", std::nullopt}, {"foo://h:7/", 7}, {"data:x", std::nullopt},
  };
  for (const Case& c : cases) {
    auto url = ParsedUrl::parse(c.input);
    ASSERT_TRUE(url) << c.input;
    EXPECT_EQ(url->port_or_known_default(), c.port) << c.input;
  }
}

TEST(ParsedUrl, SetSchemeSwapsAmongTheSpecialSchemesOnly) {
  auto url = ParsedUrl::parse("ws://h:443/p?q");
  ASSERT_TRUE(url);
  // 443 is kept on ws because the ws default is 80.
  EXPECT_EQ(url->port(), 443);
  // After the swap, 443 is the https default, so it leaves both the text and port().
  ASSERT_TRUE(url->set_scheme("https"));
  EXPECT_EQ(url->text(), "https://h/p?q");
  EXPECT_EQ(url->port(), std::nullopt);
  EXPECT_EQ(url->port_or_known_default(), 443);

  auto wss = ParsedUrl::parse("wss://h:8443/");
  ASSERT_TRUE(wss);
  ASSERT_TRUE(wss->set_scheme("https"));
  // 8443 is the default of neither scheme, so it stays.
  EXPECT_EQ(wss->text(), "https://h:8443/");

  auto plain = ParsedUrl::parse("http://h/");
  ASSERT_TRUE(plain);
  const ParsedUrl before = *plain;
  EXPECT_FALSE(plain->set_scheme("file"));
  EXPECT_FALSE(plain->set_scheme("socks5"));
  // Both refusals leave the URL exactly as it was.
  EXPECT_EQ(*plain, before);

  auto data = ParsedUrl::parse("data:x");
  ASSERT_TRUE(data);
  // A URL without a host cannot take a special scheme, and its text is unchanged.
  EXPECT_FALSE(data->set_scheme("http"));
  EXPECT_EQ(data->text(), "data:x");
}

TEST(ParsedUrl, ResolvesAReferenceAgainstABase) {
  struct Case {
    const char* base;
    const char* reference;
    const char* resolved;  // or empty: refused
  };
  // "c?d" replaces the last segment b, and "../c" climbs from /a/ to the root. A scheme-relative
  // reference keeps the base's https. A path reference takes the base's scheme, host and port but
  // not its query or fragment, and the IPv6 host comes out normalised. An empty expectation marks
  // a refused reference.
  const Case cases[] = {
      {"https://service.test", "/api/auth/get-session", "https://service.test/api/auth/get-session"},
      {"https://[::ffff:127.0.0.1]:8443/x/y?q#f", "/api/auth/sign-out",
       "https://[::ffff:7f00:1]:8443/api/auth/sign-out"},
      {"https://h/a/b", "c?d", "https://h/a/c?d"},
      {"https://h/a/b", "../c", "https://h/c"},
      {"https://h/a", "http://other:81/p", "http://other:81/p"},
      {"https://h/a", "//other/p", "https://other/p"},
      {"https://h/a", "http://[zz]/", ""},
      {"https://h/a", "a b", ""},
  };
  for (const Case& c : cases) {
    auto base = ParsedUrl::parse(c.base);
    ASSERT_TRUE(base) << c.base;
    auto resolved = base->resolve(c.reference);
    // A refused resolve compares as an empty text, matching the table's empty entries.
    EXPECT_EQ(resolved ? resolved->text() : "", c.resolved) << c.base << " + " << c.reference;
  }
}

}  // namespace
