// Tests of the system proxy settings: the proxy string grammar, the mapping of the desktop's
// fields, DNS suffixes from resolv.conf, and the fake platform the resolver's tests use.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "print.h"
#include "system/fake_system_proxy.h"
#include "system/linux_system_proxy.h"
#include "system/system_proxy_settings.h"
#include "system_print.h"

namespace {

using platform::proxy_settings::DesktopProxySettings;
using quellor::BypassList;
using quellor::ManualProxySettings;
using quellor::ProxyEntry;
using quellor::RawProxySettings;
using quellor::SystemProxySettings;

ManualProxySettings manual(std::optional<ProxyEntry> http, std::optional<ProxyEntry> https,
                           std::optional<ProxyEntry> socks, std::string_view bypass = {}) {
  return {std::move(http), std::move(https), std::move(socks), BypassList::parse(bypass)};
}

ProxyEntry http(const char* address) {
  return ProxyEntry::http(address);
}
ProxyEntry socks(const char* address) {
  return ProxyEntry::socks(address);
}

TEST(ProxyString, EntriesByKeyWithDefaultPorts) {
  struct Case {
    const char* proxy;
    std::optional<ManualProxySettings> expected;
  };
  const Case cases[] = {
      {"p1:8080", manual(http("p1:8080"), http("p1:8080"), std::nullopt)},
      {"http=p1;https=p2", manual(http("p1:80"), http("p2:443"), std::nullopt)},
      {"HTTP=p1", manual(http("p1:80"), std::nullopt, std::nullopt)},
      {"HtTpS=p2", manual(std::nullopt, http("p2:443"), std::nullopt)},
      // The scheme goes; it never makes a TLS proxy.
      {"https=https://p2:8443", manual(std::nullopt, http("p2:8443"), std::nullopt)},
      {"socks=s1", manual(std::nullopt, std::nullopt, socks("s1:1080"))},
      {"socks=socks5://s1:1081", manual(std::nullopt, std::nullopt, socks("s1:1081"))},
      {"ftp=p1:21", std::nullopt},
      // A bare entry fills what is empty and never overrides, whatever the order.
      {"p0:3128;http=p1:80", manual(http("p1:80"), http("p0:3128"), std::nullopt)},
      {"http=p1:80;p0:3128", manual(http("p1:80"), http("p0:3128"), std::nullopt)},
      {"p0:1;p9:9", manual(http("p0:1"), http("p0:1"), std::nullopt)},
      // A keyed entry replaces an earlier one.
      {"http=p1;http=p9", manual(http("p9:80"), std::nullopt, std::nullopt)},
      {"http=p1 https=p2  socks=s1", manual(http("p1:80"), http("p2:443"), socks("s1:1080"))},
      {"; http=p1 ;; https=p2;", manual(http("p1:80"), http("p2:443"), std::nullopt)},
      // Blanks split even around "=": "http" becomes a bare entry, "=" is empty, p1 is too late.
      {"http = p1", manual(http("http:80"), http("http:80"), std::nullopt)},
      {"http=", std::nullopt},
      {"http=;p0", manual(http("p0:80"), http("p0:80"), std::nullopt)},
      {"http=http://", std::nullopt},
      {";;  ;", std::nullopt},
      {"", std::nullopt},
      // An empty key is no key: the value is a bare entry.
      {"=p1", manual(http("p1:80"), http("p1:80"), std::nullopt)},
      // Only the first "=" separates.
      {"http=p1=x", manual(http("p1=x:80"), std::nullopt, std::nullopt)},
      // Only U+0020 splits: a tab stays inside the piece (and is trimmed at its ends).
      {"http=p1\thttps=p2", manual(http("p1\thttps=p2:80"), std::nullopt, std::nullopt)},
      {"\thttp=p1\t", manual(http("p1:80"), std::nullopt, std::nullopt)},
      // IPv6 literals: a port is completed only after the bracket.
      {"[::1]", manual(http("[::1]:80"), http("[::1]:80"), std::nullopt)},
      {"socks=[fe80::1]:1085", manual(std::nullopt, std::nullopt, socks("[fe80::1]:1085"))},
      {"https=[::1]", manual(std::nullopt, http("[::1]:443"), std::nullopt)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.proxy);
    EXPECT_EQ(quellor::parse_manual_proxy(c.proxy, std::nullopt), c.expected);
  }
}

TEST(ProxyString, BypassListIsKeptOnlyWithAManualSection) {
  const auto with_bypass = quellor::parse_manual_proxy("p1:8080", "localhost;*.corp;<local>");
  ASSERT_TRUE(with_bypass);
  EXPECT_EQ(with_bypass->bypass, BypassList::parse("localhost;*.corp;<local>"));
  EXPECT_TRUE(with_bypass->bypass.local());
  EXPECT_EQ(quellor::parse_manual_proxy("ftp=p1", "localhost"), std::nullopt);
}

TEST(SystemProxySettings, AssembledFromTheFourValues) {
  struct Case {
    const char* what;
    bool auto_detect;
    std::optional<std::string> url, proxy, bypass;
    SystemProxySettings expected;
  };
  const Case cases[] = {
      {"nothing set",
       false,
       std::nullopt,
       std::nullopt,
       std::nullopt,
       {false, std::nullopt, std::nullopt, RawProxySettings{}}},
      {"empty texts count as absent",
       true,
       "",
       "",
       "",
       {true, std::nullopt, std::nullopt, RawProxySettings{}}},
      {"url kept",
       false,
       "http://pac.test/p.pac",
       std::nullopt,
       std::nullopt,
       {false, "http://pac.test/p.pac", std::nullopt, RawProxySettings{}}},
      {"bypass without proxy: no manual section, raw shows it",
       false,
       std::nullopt,
       std::nullopt,
       "localhost",
       {false, std::nullopt, std::nullopt, RawProxySettings{std::nullopt, "localhost"}}},
      {"proxy naming nothing usable",
       false,
       std::nullopt,
       "ftp=p1:21",
       "localhost",
       {false, std::nullopt, std::nullopt, RawProxySettings{"ftp=p1:21", "localhost"}}},
      {"manual with bypass",
       false,
       std::nullopt,
       "http=p1;socks=s1",
       "*.corp",
       {false, std::nullopt, manual(http("p1:80"), std::nullopt, socks("s1:1080"), "*.corp"),
        RawProxySettings{"http=p1;socks=s1", "*.corp"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(quellor::make_system_proxy_settings(c.auto_detect, c.url, c.proxy, c.bypass),
              c.expected);
  }
  EXPECT_EQ(SystemProxySettings{},
            (SystemProxySettings{false, std::nullopt, std::nullopt, std::nullopt}));
}

TEST(DnsSuffixes, TrimmedStrippedOfDotsAndDeduplicatedCaseSensitively) {
  EXPECT_EQ(quellor::clean_dns_suffixes({"corp.example.com.", " corp.example.com", "..x..",
                                         "Corp.Example.com", "", " . ", "x", "a..b"}),
            (std::vector<std::string>{"corp.example.com", "x", "Corp.Example.com", "a..b"}));
}

TEST(DesktopSettings, MappedToTheSystemSettings) {
  DesktopProxySettings full;
  full.mode = "manual";
  full.autoconfig_url = "http://pac.test/p.pac";
  full.ignore_hosts = {"localhost", "127.0.0.0/8", "::1"};
  full.http = {"proxy.test", 3128};
  full.https = {"::1", 8443};
  full.socks = {"socks.test", 1080};
  const auto with = [&](auto change) {
    DesktopProxySettings d = full;
    change(d);
    return d;
  };
  const std::string full_proxy = "http=proxy.test:3128;https=[::1]:8443;socks=socks.test:1080";
  const std::string default_bypass = "localhost;127.0.0.0/8;::1";

  using Rejected = std::vector<quellor::RejectedProxyHost>;
  struct Case {
    const char* what;
    std::optional<DesktopProxySettings> desktop;
    SystemProxySettings expected;
    Rejected rejected = {};
  };
  const Case cases[] = {
      {"no schema: the empty settings value", std::nullopt, SystemProxySettings{}},
      {"manual: every server, IPv6 in brackets, ignored hosts as bypass",
       full,
       {false, std::nullopt,
        manual(http("proxy.test:3128"), http("[::1]:8443"), socks("socks.test:1080"),
               default_bypass),
        RawProxySettings{full_proxy, default_bypass}}},
      {"manual: an IPv6 address bare (trimmed) or already in brackets",
       with([](auto& d) {
         d.http.host = " 2001:db8::1 ";
         d.https.host = "[fe80::1]";
       }),
       {false, std::nullopt,
        manual(http("[2001:db8::1]:3128"), http("[fe80::1]:8443"), socks("socks.test:1080"),
               default_bypass),
        RawProxySettings{"http=[2001:db8::1]:3128;https=[fe80::1]:8443;socks=socks.test:1080",
                         default_bypass}}},
      // The proxy string would split the http host into a SOCKS entry and lose its port, and
      // bracket the https host and its port as an IPv6 address.
      {"manual: hosts the proxy string would split or misread count as not set",
       with([](auto& d) {
         d.http = {"hp.example socks=evil.example", 3128};
         d.https = {"sp.example:8443", 3129};
         d.socks.host = "";
       }),
       {false, std::nullopt, std::nullopt, RawProxySettings{std::nullopt, default_bypass}},
       Rejected{{"http", "hp.example socks=evil.example"}, {"https", "sp.example:8443"}}},
      {"manual: ';', ',' and ':' outside IPv6; credentials are not shown",
       with([](auto& d) {
         d.http.host = "a;b.test";
         d.https.host = "user:secret@proxy.test";
         d.socks.host = "socks.test,1080";
       }),
       {false, std::nullopt, std::nullopt, RawProxySettings{std::nullopt, default_bypass}},
       Rejected{{"http", "a;b.test"}, {"https", "***@proxy.test"}, {"socks", "socks.test,1080"}}},
      {"manual: white space, an unclosed bracket and a key in a host",
       with([](auto& d) {
         d.http.host = "proxy\t.test";
         d.https.host = "[::1";
         d.socks.host = "x=y";
         d.ignore_hosts = {};
       }),
       {false, std::nullopt, std::nullopt, RawProxySettings{}},
       Rejected{{"http", "proxy\t.test"}, {"https", "[::1"}, {"socks", "x=y"}}},
      {"manual: one host with an IPv6 zone leaves the other protocols as they are",
       with([](auto& d) { d.https.host = "fe80::1%eth0"; }),
       {false, std::nullopt,
        manual(http("proxy.test:3128"), std::nullopt, socks("socks.test:1080"), default_bypass),
        RawProxySettings{"http=proxy.test:3128;socks=socks.test:1080", default_bypass}},
       Rejected{{"https", "fe80::1%eth0"}}},
      {"manual: servers without host or port are left out",
       with([](auto& d) {
         d.http.port = 0;
         d.https.host = "";
         d.socks.host = "  ";
         d.ignore_hosts = {};
       }),
       {false, std::nullopt, std::nullopt, RawProxySettings{}}},
      {"manual: only socks",
       with([](auto& d) {
         d.http.host = "";
         d.https.port = 0;
         d.ignore_hosts = {"*.corp"};
       }),
       {false, std::nullopt, manual(std::nullopt, std::nullopt, socks("socks.test:1080"), "*.corp"),
        RawProxySettings{"socks=socks.test:1080", "*.corp"}}},
      {"manual: ports outside 1..65535 are not ports",
       with([](auto& d) {
         d.http.port = -1;
         d.https.port = 65536;
         d.socks.port = 65535;
       }),
       {false, std::nullopt,
        manual(std::nullopt, std::nullopt, socks("socks.test:65535"), default_bypass),
        RawProxySettings{"socks=socks.test:65535", default_bypass}}},
      // The desktop keeps one user name and password, for the http proxy, and an https proxy
      // shares them only when it is that same server. They stay out of the raw proxy string.
      {"manual: authentication gives the http proxy its credentials, percent-encoded",
       with([](auto& d) { d.http_authentication = {true, "ann", "p@ss w:rd/%"}; }),
       {false, std::nullopt,
        manual(http("http://ann:p%40ss%20w%3Ard%2F%25@proxy.test:3128"), http("[::1]:8443"),
               socks("socks.test:1080"), default_bypass),
        RawProxySettings{full_proxy, default_bypass}}},
      {"manual: an https proxy that is the http proxy shares its credentials",
       with([](auto& d) {
         d.https = {" proxy.test ", 3128};
         d.http_authentication = {true, "ann@corp", ""};
       }),
       {false, std::nullopt,
        manual(http("http://ann%40corp@proxy.test:3128"), http("http://ann%40corp@proxy.test:3128"),
               socks("socks.test:1080"), default_bypass),
        RawProxySettings{"http=proxy.test:3128;https=proxy.test:3128;socks=socks.test:1080",
                         default_bypass}}},
      {"manual: on the same host but another port, the https proxy gets none",
       with([](auto& d) {
         d.https = {"proxy.test", 3129};
         d.http_authentication = {true, "ann", "pw"};
       }),
       {false, std::nullopt,
        manual(http("http://ann:pw@proxy.test:3128"), http("proxy.test:3129"),
               socks("socks.test:1080"), default_bypass),
        RawProxySettings{"http=proxy.test:3128;https=proxy.test:3129;socks=socks.test:1080",
                         default_bypass}}},
      {"manual: authentication off, credentials stored: none are used",
       with([](auto& d) { d.http_authentication = {false, "ann", "pw"}; }),
       {false, std::nullopt,
        manual(http("proxy.test:3128"), http("[::1]:8443"), socks("socks.test:1080"),
               default_bypass),
        RawProxySettings{full_proxy, default_bypass}}},
      {"manual: authentication on without a user name: none are used",
       with([](auto& d) { d.http_authentication = {true, "", "pw"}; }),
       {false, std::nullopt,
        manual(http("proxy.test:3128"), http("[::1]:8443"), socks("socks.test:1080"),
               default_bypass),
        RawProxySettings{full_proxy, default_bypass}}},
      {"auto: credentials play no part",
       with([](auto& d) {
         d.mode = "auto";
         d.http_authentication = {true, "ann", "pw"};
       }),
       {false, "http://pac.test/p.pac", std::nullopt, RawProxySettings{}}},
      {"auto with a URL: the auto-configuration URL",
       with([](auto& d) { d.mode = "auto"; }),
       {false, "http://pac.test/p.pac", std::nullopt, RawProxySettings{}}},
      {"auto without a URL: auto-detection",
       with([](auto& d) {
         d.mode = "auto";
         d.autoconfig_url = "";
       }),
       {true, std::nullopt, std::nullopt, RawProxySettings{}}},
      {"none",
       with([](auto& d) { d.mode = "none"; }),
       {false, std::nullopt, std::nullopt, RawProxySettings{}}},
      {"unknown mode",
       with([](auto& d) { d.mode = "Manual"; }),
       {false, std::nullopt, std::nullopt, RawProxySettings{}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rejected rejected;
    EXPECT_EQ(quellor::system_proxy_settings_from_desktop(c.desktop, &rejected), c.expected);
    EXPECT_EQ(rejected, c.rejected);
  }
}

TEST(ResolvConf, SearchAndDomainLinesInFileOrder) {
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"search list then domain",
       "nameserver 10.0.0.1\nsearch a.example.com example.com\ndomain corp.example.com\n",
       {"a.example.com", "example.com", "corp.example.com"}},
      {"tabs, CRLF, trailing dots, repeats",
       "search\ta.example.com.\t example.com\r\n"
       "domain example.com.\r\n",
       {"a.example.com", "example.com"}},
      {"letter case makes a different name",
       "search Example.com example.com",
       {"Example.com", "example.com"}},
      {"comments, other keywords, leading blanks and bare keywords are not lines of ours",
       "# search c1.test\n; search c2.test\n searchx x.test\n  search indented.test\n"
       "searchlist y.test\nsearch\noptions ndots:2\n",
       {}},
      {"no final newline", "domain last.test", {"last.test"}},
      {"bytes that are not UTF-8 become U+FFFD",
       "search a\xff.test b\xc3\xa9.test",
       {"a\xef\xbf\xbd.test", "b\xc3\xa9.test"}},
      {"empty", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(quellor::dns_suffixes_from_resolv_conf(c.text), c.expected);
  }
}

TEST(LinuxPlatform, ReadsSuffixesFromItsFileAndNeverHasADhcpUrl) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("quellor-resolv-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto path = dir / "resolv.conf";
  std::ofstream(path) << "search corp.example.com. example.com\n";

  quellor::LinuxSystemProxyPlatform platform({path.string(), "org.veltaro.test.absent"});
  EXPECT_EQ(platform.dns_suffixes(), (std::vector<std::string>{"corp.example.com", "example.com"}));
  const auto dhcp = platform.detect_autoproxy_url();
  ASSERT_TRUE(dhcp.has_value());
  EXPECT_EQ(*dhcp, std::nullopt);
  // No schema: the empty settings value, and a watcher that never calls.
  EXPECT_EQ(platform.read_ie_proxy_settings(), SystemProxySettings{});
  EXPECT_NE(platform.start_settings_watcher([] {}), nullptr);

  quellor::LinuxSystemProxyPlatform missing({(dir / "absent.conf").string()});
  EXPECT_EQ(missing.dns_suffixes(), std::vector<std::string>{});
  std::filesystem::remove_all(dir);
}

TEST(FakePlatform, AnswersWhatItIsGivenAndNotifiesLiveWatchersOnly) {
  quellor::FakeSystemProxyPlatform fake;
  SystemProxySettings settings;
  settings.auto_detect = true;
  fake.set_settings(settings);
  fake.set_dhcp(common::fail(std::string("query failed")));
  fake.set_dns_suffixes({"b.test", "b.test."});
  EXPECT_EQ(fake.read_ie_proxy_settings(), settings);
  EXPECT_EQ(fake.detect_autoproxy_url().error(), "query failed");
  EXPECT_EQ(fake.dns_suffixes(), (std::vector<std::string>{"b.test", "b.test."}));
  EXPECT_EQ(fake.settings_reads(), 1u);
  EXPECT_EQ(fake.dhcp_queries(), 1u);
  EXPECT_EQ(fake.suffix_queries(), 1u);

  int first = 0;
  int second = 0;
  auto watcher_one = fake.start_settings_watcher([&] { ++first; });
  auto watcher_two = fake.start_settings_watcher([&] { ++second; });
  fake.notify_change();
  watcher_one.reset();
  fake.notify_change();
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 2);
  EXPECT_EQ(fake.live_watchers(), 1u);

  fake.fail_watchers();
  int never = 0;
  auto failed = fake.start_settings_watcher([&] { ++never; });
  ASSERT_NE(failed, nullptr);
  fake.notify_change();
  EXPECT_EQ(never, 0);
  EXPECT_EQ(fake.watchers_started(), 3u);
}

}  // namespace
