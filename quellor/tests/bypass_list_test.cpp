// Tests of bypass lists: how entries are read, and which hosts and ports they match.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bypass/bypass_list.h"
#include "print.h"

namespace {

using quellor::BypassList;
using quellor::BypassRule;

BypassRule host(const char* h, std::optional<std::uint16_t> port = std::nullopt) {
  return {BypassRule::Host{h, port}};
}
BypassRule suffix(const char* s, std::optional<std::uint16_t> port = std::nullopt) {
  return {BypassRule::DomainSuffix{s, port}};
}
BypassRule pattern(const char* p, std::optional<std::uint16_t> port = std::nullopt) {
  return {BypassRule::Pattern{p, port}};
}
BypassRule network(const char* address, std::uint8_t prefix) {
  return {BypassRule::Network{quellor::parse_ip_address(address).value(), prefix}};
}

TEST(BypassListParse, ReadsEveryForm) {
  struct Case {
    std::string text;
    std::vector<BypassRule> rules;
    bool match_all;
    bool local;
  };
  const Case cases[] = {
      {"", {}, false, false},
      {" ; , ;. ", {}, false, false},
      {"<local>", {}, false, true},
      {"<LoCaL>", {}, false, true},
      {"<local>x", {host("<local>x")}, false, false},
      {"*", {}, true, false},
      {"*.", {}, true, false},  // trailing dots go first
      {"*:8080", {pattern("*", 8080)}, false, false},
      {"a.com, b.com;c.com", {host("a.com"), host("b.com"), host("c.com")}, false, false},
      {"foo bar.com", {host("foo bar.com")}, false, false},  // blanks do not separate
      {"\u3000Example.COM...\u00a0", {host("example.com")}, false, false},
      {".example.com", {suffix("example.com")}, false, false},
      {"*.Example.com:443", {suffix("example.com", 443)}, false, false},
      {"a*z.com", {pattern("a*z.com")}, false, false},
      {"host:8080", {host("host", 8080)}, false, false},
      {"host:+8080", {host("host", 8080)}, false, false},
      {"host:008080", {host("host", 8080)}, false, false},
      {"host:65535", {host("host", 65535)}, false, false},
      {"host:65536", {host("host:65536")}, false, false},
      {"host:", {host("host:")}, false, false},
      {"host:+", {host("host:+")}, false, false},
      {"host:-1", {host("host:-1")}, false, false},
      {":80", {host("", 80)}, false, false},
      {"10/8", {network("10.0.0.0", 8)}, false, false},
      {"192.168/16", {network("192.168.0.0", 16)}, false, false},
      {"172.16.0/12", {network("172.16.0.0", 12)}, false, false},
      {"1.2.3.4/+32", {network("1.2.3.4", 32)}, false, false},
      {"1.2.3.4/0255", {network("1.2.3.4", 255)}, false, false},  // not checked against 32 here
      {"2001:db8::/32", {network("2001:db8::", 32)}, false, false},
      {"1.2.3.4/256", {host("1.2.3.4/256")}, false, false},
      {"1.2.3.4/-1", {host("1.2.3.4/-1")}, false, false},
      {"1.2.3.4/+", {host("1.2.3.4/+")}, false, false},
      {"1.2.3.4/", {host("1.2.3.4/")}, false, false},
      {"/8", {host("/8")}, false, false},
      {"10./8", {host("10./8")}, false, false},
      {"example.com/8", {host("example.com/8")}, false, false},
      {"[::1]/128", {host("[::1]/128")}, false, false},
      {"[::1]:8080", {host("::1", 8080)}, false, false},
      {"[::1]", {host("::1")}, false, false},
      {"[::1]:x", {host("[::1]:x")}, false, false},  // no port: the whole entry is the host
      {"::1", {host("::1")}, false, false},
      {"fe80::1:80", {host("fe80::1:80")}, false, false},  // never a port without brackets
      {"1.2.3.4", {host("1.2.3.4")}, false, false},
      // URL-shaped entries stay whole: their port part is not a number.
      {"http://proxy.example.com", {host("http://proxy.example.com")}, false, false},
      {"http://proxy.example.com:8080", {host("http://proxy.example.com:8080")}, false, false},
      {"<local>;*;10/8;.corp", {network("10.0.0.0", 8), suffix("corp")}, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const BypassList list = BypassList::parse(c.text);
    EXPECT_EQ(list.rules(), c.rules);
    EXPECT_EQ(list.match_all(), c.match_all);
    EXPECT_EQ(list.local(), c.local);
  }
}

struct MatchCase {
  const char* host;
  std::uint16_t port;
  bool matches;
};

struct ListCase {
  const char* list;
  std::vector<MatchCase> hosts;
};

TEST(BypassListMatches, FollowsEachRule) {
  const ListCase cases[] = {
      {"", {{"example.com", 80, false}, {"", 80, false}, {"intranet", 80, false}}},
      {"<LOCAL>",
       {{"intranet", 80, true},
        {"INTRANET.", 443, true},
        {"", 80, true},
        {"intranet.corp", 80, false},
        {"::1", 80, false},
        {"[::1]", 80, false},
        {"127.0.0.1", 80, false}}},
      {"*", {{"anything.example", 1, true}, {"[::1]", 443, true}}},
      {"*.", {{"anything.example", 1, true}}},
      {"*:8080",
       {{"anything.example", 8080, true}, {"[::1]", 8080, true}, {"anything.example", 80, false}}},
      {".example.com",
       {{"example.com", 80, true},
        {"a.example.com", 80, true},
        {"a.b.example.com", 443, true},
        {"badexample.com", 80, false},
        {"example.com.evil", 80, false}}},
      {"*.example.com",
       {{"example.com", 80, true}, {"x.example.com", 80, true}, {"badexample.com", 80, false}}},
      {"a.com, b.com;c.com", {{"a.com", 80, true}, {"b.com", 80, true}, {"c.com", 80, true}}},
      {"foo bar.com", {{"foo", 80, false}, {"bar.com", 80, false}, {"foo bar.com", 80, true}}},
      {"host:8080", {{"host", 8080, true}, {"host", 80, false}, {"other", 8080, false}}},
      {"host", {{"host", 8080, true}, {"host", 1, true}, {"hostx", 80, false}}},
      {"10/8",
       {{"10.1.2.3", 80, true},
        {"10.255.255.255", 1, true},
        {"11.0.0.1", 80, false},
        {"ten.example", 80, false},
        {"[::ffff:10.0.0.1]", 80, false}}},
      {"192.168/16", {{"192.168.5.5", 80, true}, {"192.169.0.1", 80, false}}},
      {"0.0.0.0/0", {{"1.2.3.4", 80, true}, {"[::1]", 80, false}, {"name", 80, false}}},
      {"1.2.3.4/31", {{"1.2.3.5", 80, true}, {"1.2.3.6", 80, false}}},
      {"1.2.3.4/32", {{"1.2.3.4", 80, true}, {"1.2.3.5", 80, false}}},
      {"1.2.3.4/33", {{"1.2.3.4", 80, true}, {"1.2.3.5", 80, false}}},
      {"1.2.3.4/39", {{"1.2.3.4", 80, true}, {"1.2.3.5", 80, false}}},
      {"1.2.3.4/40", {{"1.2.3.4", 80, false}}},
      {"1.2.3.4/255", {{"1.2.3.4", 80, false}}},
      {"2001:db8::/32",
       {{"[2001:db8:1::1]", 80, true},
        {"2001:DB8::2", 80, true},
        {"[2001:db9::1]", 80, false},
        {"32.1.13.184", 80, false}}},
      {"2001:db8::/33", {{"[2001:db8:7fff::1]", 80, true}, {"[2001:db8:8000::1]", 80, false}}},
      {"::1/127", {{"[::1]", 80, true}, {"[::]", 80, true}, {"[::2]", 80, false}}},
      {"::1/128", {{"[::1]", 80, true}, {"[::2]", 80, false}}},
      {"::1/135", {{"[::1]", 80, true}, {"[::2]", 80, false}}},
      {"::1/136", {{"[::1]", 80, false}}},
      {"[::1]:8080",
       {{"[::1]", 8080, true}, {"::1", 8080, true}, {"[::1]", 80, false}, {"[::2]", 8080, false}}},
      {"Example.COM.",
       {{"EXAMPLE.com.", 80, true}, {"example.com", 80, true}, {"example.com..", 80, true}}},
      {"EXAMPLE.com:443", {{"example.COM.", 443, true}, {"example.com", 80, false}}},
      {"http://proxy.example.com:8080",
       {{"proxy.example.com", 8080, false}, {"http://proxy.example.com:8080", 80, true}}},
      {"www.*.com",
       {{"www.example.com", 80, true},
        {"www.a.b.com", 80, true},
        {"www..com", 80, true},
        {"www.com", 80, false},  // the two parts may not overlap
        {"xwww.a.com", 80, false},
        {"www.a.comx", 80, false}}},
      {"ab*ba", {{"abba", 80, true}, {"aba", 80, false}, {"abxba", 80, true}}},
      {"f*o*o", {{"foo", 80, true}, {"fo", 80, false}, {"fxoyo", 80, true}}},
      {"*foo*", {{"foo", 80, true}, {"xfooy", 80, true}, {"fo", 80, false}}},
      {"a**b:81", {{"ab", 81, true}, {"ab", 80, false}}},
      {"10/8, .corp, <local>",
       {{"10.0.0.1", 80, true}, {"x.corp", 80, true}, {"plain", 80, true}, {"x.com", 80, false}}},
  };
  for (const ListCase& c : cases) {
    const BypassList list = BypassList::parse(c.list);
    for (const MatchCase& m : c.hosts) {
      EXPECT_EQ(list.matches(m.host, m.port), m.matches)
          << "list \"" << c.list << "\", host \"" << m.host << "\", port " << m.port;
    }
  }
}

TEST(BypassListMatches, MalformedEntriesAreInertAndNeverCrash) {
  const std::string texts[] = {
      "[",
      "]",
      "[]",
      "[:",
      "]:",
      ":",
      "::",
      "*.:80",
      "/",
      "//",
      "*/*",
      "[::1",
      "::1]",
      "\xff\xfe",
      "\xe2\x80",
      "a:b:c",
      "1.2.3.4/",
      "[[::1]]:80",
      std::string(300, '9'),
      std::string("a\0b", 3),
  };
  for (const std::string& text : texts) {
    const BypassList list = BypassList::parse(text);
    EXPECT_FALSE(list.matches("example.com", 80)) << text;
    EXPECT_FALSE(list.matches("10.0.0.1", 80)) << text;
    list.matches("", 0);
    list.matches("[", 0);
    list.matches("]]]...", 0);
  }
}

}  // namespace
