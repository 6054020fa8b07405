// The HTTP client against the service double, directly (http and https) and through the real
// proxy programs (tinyproxy, tinyproxy behind a TLS relay, microsocks), one table of answers for
// every way: what comes through, what is sent, and that nothing is sent twice. Then the request
// forms the proxies see, proxy credentials, and the whole road from a proxy selection to an
// answer, with the proxy's credentials taken from the environment or the desktop's settings.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http_test_support.h"
#include "log/log.h"
#include "network/policy/selection_resolver.h"
#include "proxy_peers.h"
#include "service_double.h"
#include "system/linux_system_proxy.h"
#include "temp_folder.h"

namespace {

using namespace http_test;
using namespace std::chrono_literals;
using test_support::ProxyCredentials;

class HttpThroughPeers : public ::testing::Test {
 protected:
  std::string peer_folder(const std::string& name) {
    const std::string path = folder_.path() + "/" + name;
    std::filesystem::create_directory(path);
    return path;
  }

  Fetched exchange(const std::optional<std::string>& proxy, HttpRequest request) {
    HttpClientConfig config = test_config();
    config = client::network::apply_proxy_route(std::move(config), proxy);
    return run(runtime_, fetch(build(std::move(config)), std::move(request)));
  }

  kit::Runtime runtime_{test_runtime()};
  test_support::TempFolder folder_;
  test_support::ServiceDouble double_{peer_folder("double")};
};

// One way to the double: the proxy (none: direct), the target's origin, and whether the proxy
// forwards the request itself (then it rewrites the head and the double does not see the
// client's bytes).
struct Way {
  std::string name;
  std::optional<std::string> proxy;
  std::string origin;
  bool forwarded = false;
};

TEST_F(HttpThroughPeers, OneTableForEveryWay) {
  test_support::Tinyproxy tinyproxy(peer_folder("tinyproxy"));
  test_support::TlsRelay relay(peer_folder("relay"), tinyproxy.port());
  test_support::Microsocks microsocks(peer_folder("microsocks"));
  const std::string http_port = std::to_string(double_.http_port());
  const std::string https_port = std::to_string(double_.https_port());
  // Real proxies are given addresses, never names (they would ask the DNS).
  const std::string mapped_http = "http://[::ffff:127.0.0.1]:" + http_port;
  const std::string mapped_https = "https://[::ffff:127.0.0.1]:" + https_port;
  const std::string tiny = "http://127.0.0.1:" + std::to_string(tinyproxy.port());
  const std::string tls = "https://127.0.0.1:" + std::to_string(relay.port());
  const std::string socks = "socks5://127.0.0.1:" + std::to_string(microsocks.port());
  const std::vector<Way> ways = {
      {"direct http", std::nullopt, "http://127.0.0.1:" + http_port},
      {"direct https", std::nullopt, "https://127.0.0.1:" + https_port},
      {"tinyproxy forwarding", tiny, mapped_http, true},
      {"tinyproxy tunnel", tiny, mapped_https},
      {"TLS relay forwarding", tls, mapped_http, true},
      {"TLS relay tunnel", tls, mapped_https},
      {"microsocks http", socks, mapped_http},
      {"microsocks https", socks, mapped_https},
  };

  double_.script(
      "GET", "/headers",
      {{"status", 203},
       {"headers", test_support::ServiceDouble::header_lines(
                       {{"X-Repeat", "one"}, {"x-repeat", "two"}, {"X-Obs", "caf\u00e9 \u00ff"}})},
       {"body", "h"}});
  double_.script("GET", "/length", {{"body_size", 200000}, {"body_fill", "l"}});
  double_.script(
      "GET", "/chunked",
      {{"body_size", 150000}, {"body_fill", "c"}, {"framing", "chunked"}, {"chunk_size", 10000}});
  double_.script("GET", "/closed",
                 {{"body_size", 100000}, {"body_fill", "e"}, {"framing", "close"}});
  double_.script("GET", "/interim",
                 {{"interim", nlohmann::json::array({nlohmann::json::object({{"status", 100}})})},
                  {"body", "final"}});
  double_.script(
      "GET", "/redirect",
      {{"status", 302},
       {"headers", test_support::ServiceDouble::header_lines({{"Location", "/elsewhere"}})}});
  double_.script("GET", "/failure", {{"status", 500}, {"body", "no"}});
  double_.script("POST", "/echo", {{"status", 204}, {"framing", "none"}});

  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    std::size_t seen = double_.requests().size();
    // Every exchange reaches the double exactly once.
    auto once = [&](const std::string& path) {
      std::vector<test_support::ServiceDouble::Request> requests = double_.requests();
      EXPECT_EQ(requests.size(), seen + 1) << path;
      seen = requests.size();
      return requests.back();
    };

    const Fetched headers = exchange(way.proxy, get(way.origin + "/headers"));
    EXPECT_EQ(headers.outcome(), "203");
    // tinyproxy keeps one value of a repeated header when it forwards an answer.
    if (!way.forwarded) {
      EXPECT_EQ(headers.values("X-REPEAT"), (std::vector<std::string>{"one", "two"}));
    }
    EXPECT_EQ(headers.values("x-obs"), std::vector<std::string>{"caf\xe9 \xff"});
    once("/headers");

    for (const auto& [path, fill, size, declared] :
         {std::tuple{"/length", 'l', 200000, true}, std::tuple{"/chunked", 'c', 150000, false},
          std::tuple{"/closed", 'e', 100000, false}}) {
      const Fetched body = exchange(way.proxy, get(way.origin + path));
      once(path);
      if (way.proxy == tls && way.forwarded && path == std::string("/closed")) {
        // The relay ends its TLS stream without a closing alert once tinyproxy has closed: a
        // body that only the end of the stream delimits cannot be told from one cut short.
        EXPECT_EQ(body.outcome(), "body error: io: failed");
        continue;
      }
      EXPECT_EQ(body.outcome(), "200") << path;
      EXPECT_EQ(body.body(), std::string(size, fill)) << path;
      EXPECT_GT(body.chunks.size(), 1u) << path;
      if (declared) {
        EXPECT_EQ(body.content_length, std::uint64_t(size)) << path;
      }
    }

    const Fetched interim = exchange(way.proxy, get(way.origin + "/interim"));
    EXPECT_EQ(interim.outcome(), "200");
    EXPECT_EQ(interim.body(), "final");
    once("/interim");

    const Fetched redirect = exchange(way.proxy, get(way.origin + "/redirect"));
    EXPECT_EQ(redirect.outcome(), "302");
    EXPECT_EQ(redirect.values("location"), std::vector<std::string>{"/elsewhere"});
    once("/redirect");

    EXPECT_EQ(exchange(way.proxy, get(way.origin + "/failure")).outcome(), "500");
    once("/failure");

    // The head, byte for byte: Host with its port, the caller's headers in order, the length of
    // the body; nothing else.
    HttpRequest post{"POST",
                     url(way.origin + "/echo?q=1"),
                     {{"Accept", "application/json"}, {"x-b", "b\x80 value"}, {"X-A", ""}},
                     "{\"k\":1}",
                     std::nullopt};
    EXPECT_EQ(exchange(way.proxy, std::move(post)).outcome(), "204");
    const auto posted = once("/echo");
    EXPECT_EQ(posted.body, "{\"k\":1}");
    if (!way.forwarded) {
      const common::ParsedUrl origin = url(way.origin);
      const std::string host_line =
          "Host: " + std::string(origin.host()) + ":" + std::to_string(*origin.port());
      EXPECT_EQ(posted.method + " " + posted.target + " " + posted.version,
                "POST /echo?q=1 HTTP/1.1");
      EXPECT_EQ(posted.header_lines,
                (std::vector<std::string>{host_line, "Accept: application/json", "x-b: b\x80 value",
                                          "X-A: ", "Content-Length: 7"}));
      // Without a body there is no length either.
      HttpRequest bare = get(way.origin + "/echo");
      bare.method = "POST";
      EXPECT_EQ(exchange(way.proxy, std::move(bare)).outcome(), "204");
      EXPECT_EQ(once("/echo").header_lines, std::vector<std::string>{host_line});
    }
  }
}

// tinyproxy forwards an http target's request, which goes to it in absolute form; through
// microsocks the request keeps its origin form.
TEST_F(HttpThroughPeers, RequestFormsAndProxyCredentials) {
  double_.script("GET", "/form", {{"body", "ok"}});
  const std::string target = "http://[::ffff:127.0.0.1]:" + std::to_string(double_.http_port());

  test_support::Tinyproxy open(peer_folder("open"));
  EXPECT_EQ(exchange("http://127.0.0.1:" + std::to_string(open.port()), get(target + "/form?x=1"))
                .outcome(),
            "200");
  // The absolute form names the URL as the client normalised it.
  EXPECT_NE(open.log().find("GET http://[::ffff:7f00:1]:" + std::to_string(double_.http_port()) +
                            "/form?x=1 HTTP/1.1"),
            std::string::npos)
      << open.log();

  test_support::Microsocks microsocks(peer_folder("microsocks"));
  EXPECT_EQ(exchange("socks5h://127.0.0.1:" + std::to_string(microsocks.port()),
                     get(target + "/form?y=2"))
                .outcome(),
            "200");
  EXPECT_EQ(double_.requests().back().target, "/form?y=2");

  // With BasicAuth, the forwarded request carries the proxy URL's credentials.
  test_support::Tinyproxy guarded(peer_folder("guarded"), ProxyCredentials{"user", "s3cret"});
  const std::string guarded_port = std::to_string(guarded.port());
  const std::size_t before = double_.requests().size();
  EXPECT_EQ(
      exchange("http://user:s3cret@127.0.0.1:" + guarded_port, get(target + "/form")).outcome(),
      "200");
  EXPECT_EQ(double_.requests().size(), before + 1);
  // Without them the proxy itself answers, and the double sees nothing.
  EXPECT_EQ(exchange("http://127.0.0.1:" + guarded_port, get(target + "/form")).outcome(), "407");
  EXPECT_EQ(double_.requests().size(), before + 1);
}

// From a proxy selection whose resolver has https_proxy in its environment to the answer: the
// selection's route builds the client, and tinyproxy tunnels to the double.
TEST_F(HttpThroughPeers, FromSelectionToAnswer) {
  double_.script("GET", "/ping", {{"body", "pong"}});
  test_support::Tinyproxy tinyproxy(peer_folder("tinyproxy"));
  resolver_test::Fakes fakes;
  auto resolver = quellor::ProxyResolver::create(
      {}, fakes.services(resolver_test::env(
              {{"https_proxy", "http://127.0.0.1:" + std::to_string(tinyproxy.port())}})));
  ProxySelection selection(client::network::selection_resolver_for(resolver), {}, kPatientLimits);
  const std::string port = std::to_string(double_.https_port());
  const std::string target = "https://[::ffff:127.0.0.1]:" + port + "/ping";

  const common::Expected<Route, common::Code> route =
      run(runtime_, selection.resolve_proxy_async(url(target)));
  ASSERT_TRUE(route && *route) << text(route);
  common::Expected<HttpClient, HttpError> client = client::network::build_http_client(
      (*route)->text(), 15s, FixedLookup().options(test_support::test_pki().ca_cert));
  ASSERT_TRUE(client);
  const Fetched got = run(runtime_, fetch(std::move(*client), get(target)));
  EXPECT_EQ(got.outcome(), "200");
  EXPECT_EQ(got.body(), "pong");
  // The URL parser writes an IPv6 host in its shortest form, without a dotted tail.
  EXPECT_NE(tinyproxy.log().find("CONNECT [::ffff:7f00:1]:" + port + " HTTP/1.1"),
            std::string::npos)
      << tinyproxy.log();
}

// Credentials from the proxy variables (percent-encoded user information) and from the desktop's
// http proxy authentication reach tinyproxy (Basic) and microsocks (user name and password): the
// right ones get through on both roads of the program (the route of resolve_proxy_async for the
// service and sign-in clients, proxy_for_request for the updater's), wrong ones fail at the proxy
// and nothing reaches the double. No diagnostic record carries a password.
TEST_F(HttpThroughPeers, CredentialsFromTheSettingsReachTheProxy) {
  double_.script("GET", "/ping", {{"body", "pong"}});
  test_support::Tinyproxy tinyproxy(peer_folder("tinyproxy"),
                                    ProxyCredentials{"user", "s3cret-pass"});
  test_support::Microsocks microsocks(peer_folder("microsocks"), ProxyCredentials{"user", "p@ss"});
  const std::string tiny = "127.0.0.1:" + std::to_string(tinyproxy.port());
  const std::string socks = "127.0.0.1:" + std::to_string(microsocks.port());
  const std::string target =
      "https://[::ffff:127.0.0.1]:" + std::to_string(double_.https_port()) + "/ping";

  // The desktop's manual proxy for http and https targets: the same server, so that the https
  // proxy shares the http proxy's credentials.
  const auto desktop = [&](std::string user, std::string password) {
    platform::proxy_settings::DesktopProxySettings d;
    d.mode = "manual";
    d.http = {"127.0.0.1", tinyproxy.port()};
    d.https = d.http;
    d.http_authentication = {true, std::move(user), std::move(password)};
    return quellor::system_proxy_settings_from_desktop(d);
  };
  struct Case {
    const char* what;
    quellor::EnvironmentBlock environment;
    std::optional<quellor::SystemProxySettings> settings;
    bool through;
    const char* secret;  // never to appear in a record
  };
  const Case cases[] = {
      {"https_proxy with the right credentials",
       {{"https_proxy", "http://user:s3cret-pass@" + tiny}}, std::nullopt, true, "s3cret-pass"},
      {"https_proxy with a wrong password (401)",
       {{"https_proxy", "http://user:wrong-pass@" + tiny}}, std::nullopt, false, "wrong-pass"},
      {"https_proxy without credentials (407)", {{"https_proxy", "http://" + tiny}}, std::nullopt,
       false, "s3cret-pass"},
      {"all_proxy to SOCKS5 with the right credentials, percent-encoded",
       {{"all_proxy", "socks5://user:p%40ss@" + socks}}, std::nullopt, true, "p@ss"},
      {"all_proxy to SOCKS5 with a wrong password", {{"all_proxy", "socks5h://user:nope@" + socks}},
       std::nullopt, false, "nope"},
      {"the desktop's http proxy authentication", {}, desktop("user", "s3cret-pass"), true,
       "s3cret-pass"},
      {"the desktop's http proxy authentication, wrong password", {}, desktop("user", "wrong"),
       false, "wrong"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    quellor::log::Capture log;
    resolver_test::Fakes fakes;
    if (c.settings) {
      fakes.platform->set_settings(*c.settings);
    }
    auto resolver =
        quellor::ProxyResolver::create({}, fakes.services(resolver_test::env(c.environment)));
    ProxySelection selection(client::network::selection_resolver_for(resolver), {}, kPatientLimits);
    const std::size_t before = double_.requests().size();
    const std::string expected = c.through ? "200" : "error: proxy: failed";

    // The service and sign-in road: a client built for the resolved route.
    const common::Expected<Route, common::Code> route =
        run(runtime_, selection.resolve_proxy_async(url(target)));
    ASSERT_TRUE(route && *route) << text(route);
    common::Expected<HttpClient, HttpError> routed = client::network::build_http_client(
        (*route)->text(), 15s, FixedLookup().options(test_support::test_pki().ca_cert));
    ASSERT_TRUE(routed);
    EXPECT_EQ(run(runtime_, fetch(std::move(*routed), get(target))).outcome(), expected);

    // The updater's road: the route asked per request.
    HttpClientConfig config = test_config();
    config.proxy = client::network::ProxyFunction(
        [&selection](const common::ParsedUrl& to) { return selection.proxy_for_request(to); });
    const Fetched asked = run(runtime_, fetch(build(std::move(config)), get(target)));
    EXPECT_EQ(asked.outcome(), expected);
    if (c.through) {
      EXPECT_EQ(asked.body(), "pong");
    }

    EXPECT_EQ(double_.requests().size(), before + (c.through ? 2 : 0));
    for (const quellor::log::Record& record : log.records()) {
      EXPECT_EQ(record.message.find(c.secret), std::string::npos) << record.message;
    }
  }
}

}  // namespace
