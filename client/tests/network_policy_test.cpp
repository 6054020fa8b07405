// Tests of the route rules: target URL normalisation, the loopback targets that never reach the
// resolver, and turning the first entry of an answer into a route.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "network/policy/choose_proxy.h"
#include "network/policy/target_url.h"
#include "network_test_support.h"

namespace {

using namespace network_test;
using client::network::choose_proxy;
using client::network::normalize_target_url;
using client::network::proxy_url_acceptable;

TEST(ProxySelectionRules, NormalizeTargetUrl) {
  struct Case {
    const char* url;
    const char* expected;  // the normalised text, or "error: ..."
  };
  const Case cases[] = {
      {"http://h.test/a?b=1", "http://h.test/a?b=1"},
      {"https://h.test/", "https://h.test/"},
      {"ws://h.test/chat?x=1", "http://h.test/chat?x=1"},
      {"wss://h.test/chat", "https://h.test/chat"},
      {"ftp://h.test/f", "error: network_proxy_unavailable"},
      {"file:///tmp/x", "error: network_proxy_unavailable"},
      {"socks5://h.test:1080", "error: network_proxy_unavailable"},
      {"mailto:someone@h.test", "error: network_proxy_unavailable"},
      // A port equal to the new scheme's default becomes implicit; any other stays.
      {"ws://h.test:80/", "http://h.test/"},
      {"ws://h.test:443/", "http://h.test:443/"},
      {"wss://h.test:443/", "https://h.test/"},
      {"wss://h.test:80/", "https://h.test:80/"},
      {"https://h.test:8443/", "https://h.test:8443/"},
      // Credentials, path and query stay; the fragment too (the resolver drops it for its key).
      {"wss://user:p%40ss@h.test:9000/p/q?r=s#f", "https://user:p%40ss@h.test:9000/p/q?r=s#f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto normalised = normalize_target_url(url(c.url));
    const std::string got =
        normalised ? normalised->text() : "error: " + std::string(normalised.error().text());
    EXPECT_EQ(got, c.expected);
  }
}

// Loopback targets are routed directly whatever the resolver would say; lookalikes reach it.
TEST(ProxySelectionRules, LoopbackTargetsNeverReachTheResolver) {
  kit::Runtime runtime(test_runtime());
  const std::vector<std::string> hosts = {"localhost", "LOCALHOST", "127.0.0.1", "127.255.3.4",
                                          "[::1]",     "[0:0::1]"};
  const std::vector<std::string> schemes = {"ws", "wss", "http", "https"};
  const std::vector<std::string> ports = {"", ":1", ":80", ":443", ":65535"};
  for (const std::string& scheme : schemes) {
    for (const std::string& host : hosts) {
      for (const std::string& port : ports) {
        const std::string target = scheme + "://" + host + port + "/path?q";
        SCOPED_TRACE(target);
        Fixture f;
        f.resolver->set_answer(answer("PROXY p.test:1"));
        auto selection = f.selection();
        EXPECT_EQ(resolve_text(runtime, *selection, target), "DIRECT");
        EXPECT_EQ(text(selection->proxy_for_request(url(target))), "DIRECT");
        EXPECT_EQ(f.resolver->lookups(), 0u);
        EXPECT_EQ(f.resolver->reports(), 0u);
      }
    }
  }

  // "127.1" and "0x7f.0.0.1" are names to the parser, so they take the safe side: the resolver.
  for (const char* target : {"http://localhost./", "https://[::ffff:127.0.0.1]/",
                             "ws://[::127.0.0.1]:1/", "http://127.1/", "http://0x7f.0.0.1/",
                             "wss://localhost.localdomain/", "http://128.0.0.1/"}) {
    SCOPED_TRACE(target);
    Fixture f;
    f.resolver->set_answer(answer("PROXY p.test:1"));
    auto selection = f.selection();
    EXPECT_EQ(resolve_text(runtime, *selection, target), "http://p.test:1/");
    EXPECT_EQ(text(selection->proxy_for_request(url(target))), "http://p.test:1/");
    EXPECT_EQ(f.resolver->async_resolves(), 1u);
    EXPECT_EQ(f.resolver->resolves(), 1u);
  }
}

TEST(ProxySelectionRules, ChooseProxy) {
  struct Case {
    const char* name;
    ProxyEntry entry;
    const char* expected;  // the route's text, "DIRECT", or "error: ..."
  };
  const char* const refused = "error: network_proxy_unavailable";
  const Case cases[] = {
      {"DIRECT", ProxyEntry::direct(), "DIRECT"},
      {"SOCKS address", ProxyEntry::socks("host.test:1080"), "socks5h://host.test:1080"},
      {"HTTP address", ProxyEntry::http("host.test:3128"), "http://host.test:3128/"},
      {"HTTP address on the default port", ProxyEntry::http("host.test:80"), "http://host.test/"},
      {"TLS proxy without a port", ProxyEntry::http("https://h.test"), "https://h.test/"},
      {"TLS proxy with a port", ProxyEntry::http("https://h.test:8443"), "https://h.test:8443/"},
      {"IPv6 HTTP proxy", ProxyEntry::http("[::1]:3128"), "http://[::1]:3128/"},
      {"SOCKS URL in an HTTP entry", ProxyEntry::http("socks5://s.test:1081"),
       "socks5://s.test:1081"},
      {"credentials kept", ProxyEntry::http("http://user:pw@h.test:8080"),
       "http://user:pw@h.test:8080/"},
      {"SOCKS without a port", ProxyEntry::socks("host.test"), refused},
      {"socks5 URL without a port", ProxyEntry::socks("socks5://host.test"), refused},
      {"socks4a scheme", ProxyEntry::socks("socks4a://h.test:1"), refused},
      {"socks4 scheme in an HTTP entry", ProxyEntry::http("socks4://h.test:1"), refused},
      {"ftp scheme", ProxyEntry::http("ftp://h.test:21"), refused},
      {"bad percent-encoding fails the parse", ProxyEntry::http("http://a%2@h.test:1"), refused},
      {"no host", ProxyEntry::http(":8080"), refused},
      {"empty address", ProxyEntry::http(""), refused},
      {"unbracketed IPv6", ProxyEntry::http("::1:3128"), refused},
      {"port out of range", ProxyEntry::socks("h.test:65536"), refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text(choose_proxy(c.entry)), c.expected);
  }
  // The default port of an https proxy is 443.
  EXPECT_EQ(choose_proxy(ProxyEntry::http("https://h.test")).value()->port_or_known_default(),
            443);
}

TEST(ProxySelectionRules, ProxyUrlAcceptable) {
  for (const char* accepted : {"http://h.test/", "https://h.test/", "http://h.test:3128/",
                               "socks5://h.test:1080", "socks5h://[::1]:1080",
                               "http://u:p@h.test:1/"}) {
    EXPECT_TRUE(proxy_url_acceptable(url(accepted))) << accepted;
  }
  for (const char* refused : {"socks5://h.test", "socks5h://h.test/", "socks4://h.test:1080",
                              "ws://h.test:1/", "wss://h.test/", "ftp://h.test:21/",
                              "file:///tmp/p"}) {
    EXPECT_FALSE(proxy_url_acceptable(url(refused))) << refused;
  }
}

// Only the first entry counts: a later, usable entry never rescues an unusable first one.
TEST(ProxySelectionRules, UnusableFirstEntryFailsTheList) {
  kit::Runtime runtime(test_runtime());
  for (const ProxyEntry& first :
       {ProxyEntry::socks("s.test"), ProxyEntry::socks("socks4a://h.test:1")}) {
    SCOPED_TRACE(first.address());
    Fixture f;
    ProxyList list = {first, ProxyEntry::http("good.test:3128"), ProxyEntry::direct()};
    f.resolver->set_answer(list);
    auto selection = f.selection();
    EXPECT_EQ(resolve_text(runtime, *selection, "https://a.test/"),
              "error: network_proxy_unavailable");
    EXPECT_EQ(text(selection->proxy_for_request(url("https://a.test/"))),
              "http://127.0.0.1:0/");
  }
}

}  // namespace
