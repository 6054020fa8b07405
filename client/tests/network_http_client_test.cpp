// The HTTP client against the service double directly: what it refuses to send, what a broken
// answer gives, its two time limits, the per-request proxy function, the fixed route's rule, TLS
// verification, and the connection closed when a response or request is dropped.
#include <pthread.h>

#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/sanitizer_slowdown.h"
#include "http_test_support.h"
#include "loopback.h"
#include "peer_process.h"
#include "service_double.h"
#include "temp_folder.h"

namespace {

using namespace http_test;
using namespace std::chrono_literals;
using client::network::apply_proxy_route;
using client::network::ProxyFunction;
using client::network::Route;

class HttpClientDirect : public ::testing::Test {
 protected:
  std::string http(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(double_.http_port()) + path;
  }
  std::string https(const std::string& host, const std::string& path) {
    return "https://" + host + ":" + std::to_string(double_.https_port()) + path;
  }
  Fetched exchange(HttpClientConfig config, HttpRequest request,
                   std::size_t chunks = std::numeric_limits<std::size_t>::max()) {
    return run(runtime_, fetch(build(std::move(config)), std::move(request), chunks));
  }

  kit::Runtime runtime_{test_runtime()};
  test_support::TempFolder folder_;
  test_support::ServiceDouble double_{folder_.path()};
};

// Requests that would not be well-formed HTTP/1.1, or whose framing the client owns, go nowhere.
TEST_F(HttpClientDirect, RefusedRequestsSendNothing) {
  struct Case {
    const char* name;
    HttpRequest request;
  };
  std::vector<Case> cases;
  auto with_header = [&](const char* name, std::string header, std::string value) {
    HttpRequest request = get(http("/refused"));
    request.headers.emplace_back(std::move(header), std::move(value));
    cases.push_back({name, std::move(request)});
  };
  with_header("line feed in a value", "X-A", "a\r\nX-Injected: 1");
  with_header("own Host", "Host", "elsewhere");
  with_header("own length", "content-length", "3");
  with_header("chunked framing", "Transfer-Encoding", "chunked");
  with_header("name with a space", "X A", "1");
  HttpRequest method = get(http("/refused"));
  method.method = "GE T";
  cases.push_back({"method with a space", std::move(method)});
  cases.push_back({"ftp target", get("ftp://127.0.0.1/refused")});
  for (Case& c : cases) {
    const Fetched got = exchange(test_config(), std::move(c.request));
    ASSERT_TRUE(got.error) << c.name;
    EXPECT_EQ(got.error->kind(), Kind::protocol) << c.name;
    EXPECT_FALSE(got.error->timed_out()) << c.name;
  }
  EXPECT_TRUE(double_.connections().empty());
}

// Answers that break HTTP/1.1 fail without being time-outs; a 101 is handed out as the answer.
TEST_F(HttpClientDirect, BrokenAnswers) {
  double_.script(
      "GET", "/bad-field",
      {{"headers", test_support::ServiceDouble::header_lines({{"Bad Name", "x"}})}, {"body", "x"}});
  double_.script("GET", "/bad-status", {{"status", 20}, {"body", "x"}});
  double_.script("GET", "/short",
                 {{"body", "ten bytes!"}, {"content_length", 100}, {"close", true}});
  double_.script("GET", "/cut", {{"body", "0123456789"}, {"close_after", 30}});
  double_.script(
      "GET", "/bad-chunk",
      {{"headers", test_support::ServiceDouble::header_lines({{"Transfer-Encoding", "chunked"}})},
       {"framing", "none"},
       {"body", "zz\r\nnot a chunk\r\n"},
       {"close", true}});
  double_.script("GET", "/switch", {{"status", 101}, {"framing", "none"}});

  EXPECT_EQ(exchange(test_config(), get(http("/bad-field"))).outcome(), "error: protocol: failed");
  EXPECT_EQ(exchange(test_config(), get(http("/bad-status"))).outcome(), "error: protocol: failed");
  EXPECT_EQ(exchange(test_config(), get(http("/cut"))).outcome(), "error: io: failed");
  const Fetched short_body = exchange(test_config(), get(http("/short")));
  EXPECT_EQ(short_body.outcome(), "body error: io: failed");
  EXPECT_EQ(short_body.body(), "ten bytes!");
  EXPECT_EQ(exchange(test_config(), get(http("/bad-chunk"))).outcome(),
            "body error: protocol: failed");
  const Fetched switched = exchange(test_config(), get(http("/switch")));
  EXPECT_EQ(switched.outcome(), "101");
  EXPECT_TRUE(switched.chunks.empty());
}

// A head as long as 64 KiB allows goes through whole: a caller's own rule on a value decides.
TEST_F(HttpClientDirect, LongHeaderValuesReachTheCaller) {
  const std::string value(20000, 'v');
  double_.script("GET", "/long",
                 {{"headers", test_support::ServiceDouble::header_lines({{"X-Long", value}})}});
  const Fetched got = exchange(test_config(), get(http("/long")));
  EXPECT_EQ(got.outcome(), "200");
  EXPECT_EQ(got.values("x-long"), std::vector<std::string>{value});
  double_.script("GET", "/too-long",
                 {{"headers", test_support::ServiceDouble::header_lines(
                                  {{"X-Long", std::string(70000, 'v')}})}});
  EXPECT_EQ(exchange(test_config(), get(http("/too-long"))).outcome(), "error: protocol: failed");
}

TEST_F(HttpClientDirect, TimeLimits) {
  double_.script("GET", "/never", {{"never", true}});
  double_.script("GET", "/trickle",
                 {{"body_size", 2000}, {"trickle", {{"bytes", 1}, {"interval", 0.05}}}});

  HttpClientConfig limited = test_config();
  limited.time_limit = 300ms;
  const Fetched never = exchange(limited, get(http("/never")));
  ASSERT_TRUE(never.error);
  EXPECT_EQ(never.error->limit(), Limit::request);
  EXPECT_EQ(never.error->kind(), Kind::io);

  // The body outlasts the limit, while the double's head must beat it: the limit leaves a loaded
  // machine several seconds for that, and the body still takes a hundred seconds.
  HttpClientConfig roomy = test_config();
  roomy.time_limit = 5000ms * common::kSanitizerSlowdown;
  const Fetched trickle = exchange(roomy, get(http("/trickle")));
  EXPECT_EQ(trickle.status, 200);
  ASSERT_TRUE(trickle.body_error);
  EXPECT_EQ(trickle.body_error->limit(), Limit::request);

  // A request's own limit replaces the client's.
  HttpRequest own = get(http("/never"));
  own.time_limit = 200ms;
  const Fetched replaced = exchange(test_config(), std::move(own));
  ASSERT_TRUE(replaced.error);
  EXPECT_EQ(replaced.error->limit(), Limit::request);

  // Nothing listens: refused at once, not a time-out.
  const std::string refused =
      "http://127.0.0.1:" + std::to_string(test_support::free_loopback_port()) + "/";
  EXPECT_EQ(exchange(test_config(), get(refused)).outcome(), "error: connect: failed");
}

// A silent address (a listener whose backlog is full) takes only its share of the connection
// limit: the next address in the lookup's order still connects. The limit is counted from before
// the name lookup, and the silent address runs out half of what is left; the other half is several
// seconds, so that a loaded machine's stall cannot use it up before the live address's connect is
// seen, while a silent address that took the whole limit would leave it nothing.
TEST_F(HttpClientDirect, ConnectionLimitIsSharedByTheAddresses) {
  double_.script("GET", "/ping", {{"body", "pong"}});
  test_support::FullListener silent("127.0.0.2", double_.http_port());
  const std::string target = "http://service.test:" + std::to_string(double_.http_port()) + "/ping";

  HttpClientConfig both = test_config(FixedLookup({"127.0.0.2", "127.0.0.1"}));
  both.connect_limit = 8s;
  const Fetched second = exchange(both, get(target));
  EXPECT_EQ(second.outcome(), "200");
  EXPECT_EQ(second.body(), "pong");

  HttpClientConfig only_silent = test_config(FixedLookup({"127.0.0.2"}));
  only_silent.connect_limit = 300ms;
  const Fetched silent_only = exchange(only_silent, get(target));
  ASSERT_TRUE(silent_only.error);
  EXPECT_EQ(silent_only.error->limit(), Limit::connection);
  EXPECT_EQ(double_.requests().size(), 1u);
}

TEST_F(HttpClientDirect, PerRequestProxyFunction) {
  double_.script("GET", "/ping", {{"body", "pong"}});
  struct Calls {
    std::mutex mu;
    std::vector<std::string> threads;
    std::vector<std::string> urls;
  };
  auto calls = std::make_shared<Calls>();
  auto function = [calls](std::string answer) -> ProxyFunction {
    return [calls, answer](const common::ParsedUrl& target) -> Route {
      char name[16] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      std::lock_guard lock(calls->mu);
      calls->threads.emplace_back(name);
      calls->urls.push_back(target.text());
      if (answer.empty()) {
        return std::nullopt;
      }
      return url(answer);
    };
  };

  HttpClientConfig direct = test_config();
  direct.proxy = function("");
  EXPECT_EQ(exchange(direct, get(http("/ping"))).outcome(), "200");
  {
    std::lock_guard lock(calls->mu);
    ASSERT_EQ(calls->urls, std::vector<std::string>{http("/ping")});
    EXPECT_TRUE(calls->threads.at(0).starts_with("blocking")) << calls->threads.at(0);
  }

  // The sink proxy: nothing listens on its port, so the request fails at once.
  HttpClientConfig sink = test_config();
  sink.proxy = function(std::string(client::network::kSinkProxy));
  const Fetched sunk = exchange(sink, get(http("/ping")));
  ASSERT_TRUE(sunk.error);
  EXPECT_EQ(sunk.error->kind(), Kind::proxy);
  EXPECT_FALSE(sunk.error->timed_out());

  // A proxy URL no connection may take.
  HttpClientConfig unusable = test_config();
  unusable.proxy = function("socks4://127.0.0.1:1080");
  EXPECT_EQ(exchange(unusable, get(http("/ping"))).outcome(), "error: route: failed");

  EXPECT_EQ(double_.requests().size(), 1u);
  std::lock_guard lock(calls->mu);
  EXPECT_EQ(calls->urls.size(), 3u);
}

TEST(HttpClientRoute, ARefusedRouteIsAProgrammingError) {
  for (const char* route :
       {"socks4://127.0.0.1:1080", "socks5://127.0.0.1", "not a url", "http://user@:80"}) {
    try {
      apply_proxy_route({}, std::string_view(route));
      ADD_FAILURE() << route;
    } catch (const std::logic_error& e) {
      EXPECT_STREQ(e.what(), "validated proxy URL") << route;
    }
  }
  // Installing a route first removes whatever proxy the config had.
  HttpClientConfig config;
  config.proxy = ProxyFunction([](const common::ParsedUrl&) { return Route(); });
  config = apply_proxy_route(std::move(config), std::nullopt);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(config.proxy));
  config = apply_proxy_route(std::move(config), std::string_view("socks5h://127.0.0.1:1080"));
  ASSERT_TRUE(std::holds_alternative<common::ParsedUrl>(config.proxy));
  EXPECT_EQ(std::get<common::ParsedUrl>(config.proxy).text(), "socks5h://127.0.0.1:1080");
}

TEST_F(HttpClientDirect, TlsVerification) {
  double_.script("GET", "/ping", {{"body", "pong"}});
  FixedLookup names;  // every name is 127.0.0.1
  EXPECT_EQ(exchange(test_config(names), get(https("service.test", "/ping"))).outcome(), "200");
  EXPECT_EQ(exchange(test_config(names), get(https("service.test.", "/ping"))).outcome(), "200");
  // The IP literal is checked against the certificate's addresses.
  EXPECT_EQ(exchange(test_config(names), get(https("127.0.0.1", "/ping"))).outcome(), "200");
  // A name the certificate does not carry.
  EXPECT_EQ(exchange(test_config(names), get(https("wrong.test", "/ping"))).outcome(),
            "error: tls: failed");
  // The platform's roots alone do not know the test CA.
  HttpClientConfig unknown_ca = test_config(names);
  unknown_ca.connect.extra_trusted_pem.clear();
  EXPECT_EQ(exchange(unknown_ca, get(https("service.test", "/ping"))).outcome(),
            "error: tls: failed");
  EXPECT_EQ(double_.requests().size(), 3u);
}

// Dropping a response mid-body, or the task of a request still waiting for its answer, closes
// the connection at once; a body read to its end closes it as well.
TEST_F(HttpClientDirect, DroppingClosesTheConnection) {
  double_.script("GET", "/slow",
                 {{"body_size", 100000}, {"trickle", {{"bytes", 1000}, {"interval", 0.2}}}});
  double_.script("GET", "/held", {{"hold", "never-released"}});
  double_.script("GET", "/ping", {{"body", "pong"}});

  const Fetched first = exchange(test_config(), get(http("/slow")), 1);
  EXPECT_EQ(first.chunks.size(), 1u);
  EXPECT_TRUE(double_.wait_closed(0));

  auto [drop, dropped] = kit::make_oneshot<bool>();
  auto outcome_of = [](kit::Task<Fetched> work) -> kit::Task<std::string> {
    co_return (co_await std::move(work)).outcome();
  };
  auto held =
      droppable(outcome_of(fetch(build(test_config()), get(http("/held")))), std::move(dropped));
  auto outcome = std::async(std::launch::async, [&] { return run(runtime_, std::move(held)); });
  ASSERT_TRUE(double_.wait_requests(2));
  drop.send(true);
  EXPECT_EQ(outcome.get(), "dropped");
  EXPECT_TRUE(double_.wait_closed(1));

  EXPECT_EQ(exchange(test_config(), get(http("/ping"))).outcome(), "200");
  EXPECT_TRUE(double_.wait_closed(2));
}

}  // namespace
