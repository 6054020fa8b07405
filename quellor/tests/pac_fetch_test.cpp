// Tests of the PAC download against loopback HTTP and HTTPS servers started by the tests, and of
// the file branch against a private folder.
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/named_thread.h"
#include "common/parsed_url.h"
#include "common/sanitizer_slowdown.h"
#include "eventually.h"
#include "log/log.h"
#include "loopback.h"
#include "pac/pac_fetch.h"
#include "pac_fetch_server.h"
#include "peer_process.h"
#include "print.h"
#include "resolver/proxy_resolver.h"
#include "system/fake_system_proxy.h"
#include "temp_folder.h"
#include "test_pki.h"

namespace {

using namespace std::chrono_literals;
using pac_fetch_test::http_response;
using pac_fetch_test::Reply;
using pac_fetch_test::Request;
using pac_fetch_test::TestServer;
using quellor::fetch_pac_script;
using quellor::kPacScriptLimit;
using quellor::PacFetchOptions;
using quellor::SocketAddress;

// The limit of every download that is not about the limit: whole, it covers loading the trusted
// roots, every redirect and a mebibyte of body, so it is long enough that only a fault runs it out.
constexpr auto kLimit = test_support::kPatience;
const std::string kScript = "function FindProxyForURL(url, host) { return \"DIRECT\"; }";

std::string local_url(std::uint16_t port, const std::string& rest) {
  return "http://127.0.0.1:" + std::to_string(port) + rest;
}

// The display text of a failed download, or "ok: " and the text.
std::string outcome(const common::Expected<std::string, quellor::ProxyError>& result) {
  return result ? "ok: " + *result : result.error().display();
}

std::string fetch_failure(const std::string& url) {
  return "failed to fetch PAC script: " + url + ": ";
}

// Sends every host name to 127.0.0.1, on the port asked for or the one mapped to it, and records
// what it was asked and on which thread.
class LoopbackLookup {
 public:
  explicit LoopbackLookup(std::map<std::uint16_t, std::uint16_t> ports = {})
      : shared_(std::make_shared<Shared>()) {
    shared_->ports = std::move(ports);
  }

  quellor::EndpointLookup lookup() const {
    return [shared = shared_](
               const std::string& host,
               std::uint16_t port) -> common::Expected<std::vector<SocketAddress>, std::string> {
      std::lock_guard lock(shared->mu);
      shared->asked.emplace_back(host, port);
      shared->threads.push_back(common::current_thread_name());
      const auto mapped = shared->ports.find(port);
      return std::vector<SocketAddress>{
          {"127.0.0.1", mapped != shared->ports.end() ? mapped->second : port}};
    };
  }

  PacFetchOptions options() const { return {lookup(), test_support::test_pki().ca_cert}; }

  std::vector<std::pair<std::string, std::uint16_t>> asked() const {
    std::lock_guard lock(shared_->mu);
    return shared_->asked;
  }
  std::vector<std::string> threads() const {
    std::lock_guard lock(shared_->mu);
    return shared_->threads;
  }

 private:
  struct Shared {
    std::mutex mu;
    std::map<std::uint16_t, std::uint16_t> ports;
    std::vector<std::pair<std::string, std::uint16_t>> asked;
    std::vector<std::string> threads;
  };
  std::shared_ptr<Shared> shared_;
};

TestServer serving(std::string bytes) {
  return TestServer([bytes = std::move(bytes)](const Request&) { return Reply{bytes}; });
}

template <class F>
std::chrono::milliseconds time_of(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start);
}

TEST(LooksLikePac, NeedsTheExactEntryPointName) {
  const std::pair<std::string, bool> cases[] = {
      {kScript, true},
      {"FindProxyForURL", true},
      {"// FindProxyForURL is defined elsewhere", true},
      {"function FindProxyForURLEx(url, host) {}", true},
      {"findproxyforurl", false},
      {"FindProxyForUrl", false},
      {"FindProxyFor", false},
      {"", false},
      {"Find ProxyForURL", false},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(quellor::looks_like_pac(text), expected) << text;
  }
}

TEST(PacFetchHttp, SendsAPlainGetWithoutFragmentOrCredentials) {
  TestServer server = serving(http_response(200, kScript));
  const std::string port = std::to_string(server.port());
  const std::string urls[] = {
      "http://user:secret@127.0.0.1:" + port + "/dir/wpad.dat?a=1&b=%20#fragment",
      "http://127.0.0.1:" + port,
      "http://127.0.0.1:" + port + "/x?",
      "http://[::ffff:127.0.0.1]:" + port + "/v6",
  };
  for (const std::string& url : urls) {
    EXPECT_EQ(outcome(fetch_pac_script(url, kLimit)), "ok: " + kScript) << url;
  }
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 4u);
  const std::string tail =
      " HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nUser-Agent: quellor\r\n\r\n";
  EXPECT_EQ(requests[0].head, "GET /dir/wpad.dat?a=1&b=%20" + tail);
  EXPECT_EQ(requests[1].head, "GET /" + tail);
  EXPECT_EQ(requests[2].head, "GET /x?" + tail);
  EXPECT_EQ(requests[3].head, "GET /v6 HTTP/1.1\r\nHost: [::ffff:7f00:1]:" + port +
                                  "\r\nUser-Agent: quellor\r\n\r\n");
}

TEST(PacFetchHttp, HostNamesGoThroughTheLookupOnItsOwnThread) {
  TestServer server = serving(http_response(200, kScript));
  LoopbackLookup lookup({{80, server.port()}});
  const std::string explicit_port = std::to_string(server.port());
  EXPECT_EQ(outcome(fetch_pac_script("http://wpad.example.com/wpad.dat", kLimit, lookup.options())),
            "ok: " + kScript);
  EXPECT_EQ(outcome(fetch_pac_script("http://PAC.Test:" + explicit_port + "/p.pac", kLimit,
                                     lookup.options())),
            "ok: " + kScript);

  using Asked = std::vector<std::pair<std::string, std::uint16_t>>;
  EXPECT_EQ(lookup.asked(), (Asked{{"wpad.example.com", 80}, {"pac.test", server.port()}}));
  EXPECT_EQ(lookup.threads(), (std::vector<std::string>{"quellor-pac-dns", "quellor-pac-dns"}));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0].head.find("\r\nHost: wpad.example.com\r\n"), std::string::npos);
  EXPECT_NE(requests[1].head.find("\r\nHost: pac.test:" + explicit_port + "\r\n"),
            std::string::npos);
}

TEST(PacFetchHttp, OnlyStatuses200To299Succeed) {
  const std::pair<unsigned, bool> cases[] = {
      {199, false}, {200, true},  {204, true},  {299, true},  {300, false},
      {304, false}, {404, false}, {500, false}, {302, false},  // 302 without a Location
  };
  for (const auto& [status, succeeds] : cases) {
    const std::string body = status == 204 ? "" : kScript;
    TestServer server = serving(http_response(status, body));
    const std::string url = local_url(server.port(), "/s");
    const std::string expected =
        succeeds ? "ok: " + body : fetch_failure(url) + "HTTP status " + std::to_string(status);
    EXPECT_EQ(outcome(fetch_pac_script(url, kLimit)), expected) << status;
  }
  TestServer empty = serving(http_response(200, ""));
  EXPECT_EQ(outcome(fetch_pac_script(local_url(empty.port(), "/"), kLimit)), "ok: ");
}

// The failure text reaches the resolver's warnings: the script URL's password never shows.
TEST(PacFetchHttp, AFailureTextMasksThePasswordOfTheScriptUrl) {
  TestServer server = serving(http_response(404, ""));
  const std::string port = std::to_string(server.port());
  EXPECT_EQ(outcome(fetch_pac_script("http://ann:s3cret@127.0.0.1:" + port + "/s", kLimit)),
            fetch_failure("http://ann:***@127.0.0.1:" + port + "/s") + "HTTP status 404");
  EXPECT_EQ(outcome(fetch_pac_script("file://ann:s3cret@remote.example/x.pac", kLimit)),
            "failed to fetch PAC script: file://ann:***@remote.example/x.pac: unsupported file "
            "URL host");
}

TEST(PacFetchHttp, BodyLimitIsOneMebibyteHoweverItIsFramed) {
  const auto chunked = [](const std::string& body) {
    std::string out;
    for (std::size_t at = 0; at < body.size(); at += 100'000) {
      const std::string piece = body.substr(at, 100'000);
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
      out += size + piece + "\r\n";
    }
    return http_response(200, out + "0\r\n\r\n", {"Transfer-Encoding: chunked"});
  };
  const auto by_length = [](const std::string& body) { return http_response(200, body); };
  const auto to_end = [](const std::string& body) {
    return http_response(200, body, {"Connection: close"});
  };
  struct Framing {
    const char* name;
    std::function<std::string(const std::string&)> make;
  };
  const Framing framings[] = {{"length", by_length}, {"chunked", chunked}, {"to end", to_end}};
  for (const Framing& framing : framings) {
    for (const std::size_t size : {kPacScriptLimit, kPacScriptLimit + 1}) {
      const std::string body = "//" + std::string(size - 2, 'x');
      TestServer server = serving(framing.make(body));
      const std::string url = local_url(server.port(), "/big");
      const auto result = fetch_pac_script(url, kLimit);
      if (size == kPacScriptLimit) {
        ASSERT_TRUE(result) << framing.name << ": " << result.error().display();
        EXPECT_EQ(*result, body) << framing.name;
      } else {
        ASSERT_FALSE(result) << framing.name;
        EXPECT_EQ(result.error().display(), fetch_failure(url) + "PAC script exceeds 1 MiB")
            << framing.name;
      }
    }
  }
}

TEST(PacFetchHttp, TextMustBeUtf8AndKeepsItsByteOrderMark) {
  const std::string bom = "\xEF\xBB\xBF";
  TestServer with_bom = serving(http_response(200, bom + kScript));
  EXPECT_EQ(outcome(fetch_pac_script(local_url(with_bom.port(), "/"), kLimit)),
            "ok: " + bom + kScript);

  TestServer latin1 = serving(http_response(200, "// caf\xE9\n" + kScript));
  const std::string url = local_url(latin1.port(), "/latin1");
  EXPECT_EQ(outcome(fetch_pac_script(url, kLimit)),
            fetch_failure(url) + "invalid UTF-8 sequence of 1 bytes from index 6");
}

TEST(PacFetchHttp, UrlsThatCannotBeFetched) {
  const std::pair<std::string, std::string> cases[] = {
      {"ftp://127.0.0.1/wpad.dat", "unsupported PAC URL scheme"},
      {"FILE:///etc/wpad.dat", "unsupported PAC URL scheme"},
      {"file:/etc/wpad.dat", "unsupported PAC URL scheme"},
      {"data:text/plain,FindProxyForURL", "unsupported PAC URL scheme"},
      {"wpad.dat", "relative URL without a base"},
      {"", "relative URL without a base"},
      {"http://", "empty host"},
      {"http://127.0.0.1:99999/", "invalid port number"},
      {"http://[::1/", "invalid URL syntax"},
  };
  for (const auto& [url, message] : cases) {
    EXPECT_EQ(outcome(fetch_pac_script(url, kLimit)), fetch_failure(url) + message) << url;
  }
}

TEST(PacFetchHttp, LookupAndConnectFailuresNameTheirStep) {
  const quellor::EndpointLookup no_such_host =
      [](const std::string&,
         std::uint16_t) -> common::Expected<std::vector<SocketAddress>, std::string> {
    return common::fail(std::string("Name or service not known"));
  };
  const quellor::EndpointLookup no_address =
      [](const std::string&,
         std::uint16_t) -> common::Expected<std::vector<SocketAddress>, std::string> {
    return std::vector<SocketAddress>{};
  };
  const quellor::EndpointLookup throws =
      [](const std::string&,
         std::uint16_t) -> common::Expected<std::vector<SocketAddress>, std::string> {
    throw std::runtime_error("resolver exploded");
  };
  const std::string url = "http://wpad.example.com/wpad.dat";
  EXPECT_EQ(
      outcome(fetch_pac_script(url, kLimit, {no_such_host, {}})),
      fetch_failure(url) + "HTTP request failed: name lookup failed: Name or service not known");
  EXPECT_EQ(outcome(fetch_pac_script(url, kLimit, {no_address, {}})),
            fetch_failure(url) + "HTTP request failed: name lookup gave no address");
  EXPECT_EQ(outcome(fetch_pac_script(url, kLimit, {throws, {}})),
            fetch_failure(url) + "HTTP request failed: name lookup failed: resolver exploded");

  // A port that nobody listens on: reserved and closed again.
  const std::string refused = local_url(test_support::free_loopback_port(), "/");
  EXPECT_EQ(outcome(fetch_pac_script(refused, kLimit)),
            fetch_failure(refused) +
                "HTTP request failed: connect failed: Connection refused (os error 111)");

  // The peer closes without answering.
  TestServer hangs_up = serving("");
  const std::string closed = local_url(hangs_up.port(), "/");
  EXPECT_EQ(outcome(fetch_pac_script(closed, kLimit)),
            fetch_failure(closed) + "HTTP request failed: receive failed: end of stream");

  // The body ends before its declared length.
  TestServer short_body = serving("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nfunction");
  const std::string partial = local_url(short_body.port(), "/");
  EXPECT_EQ(outcome(fetch_pac_script(partial, kLimit)),
            fetch_failure(partial) + "read: partial message");
}

TEST(PacFetchHttp, SystemLookupAnswersAddressLiteralsWithoutAskingAnyone) {
  using Found = std::vector<SocketAddress>;
  EXPECT_EQ(quellor::system_endpoint_lookup("127.0.0.1", 8080), (Found{{"127.0.0.1", 8080}}));
  EXPECT_EQ(quellor::system_endpoint_lookup("::1", 443), (Found{{"::1", 443}}));
}

// ---- time limits ----

// The running threads of this process whose OS name is `name`: a thread leaves once its body has
// returned, joined or not.
std::size_t threads_named(const std::string& name) {
  std::size_t count = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string seen;
    count += std::getline(comm, seen) && seen == name ? 1 : 0;
  }
  return count;
}

// How much later than its limit a failed step may return on a busy machine.
// Upper bounds only guard against a limit that is never applied: the message names the step
// that timed out, and a loaded machine may take far longer than the limit to report it.
constexpr auto kSlack = test_support::kPatience;

// The limit of a download that runs out in a late step while the earlier ones must finish first:
// the limit bounds every step and the download as a whole from its start, so a short one would
// let a loaded machine run it out in an earlier step (setting up TLS, the connect, the test
// server's accept, the request's send, the answer's head) and name that step instead. Those steps
// take milliseconds; several seconds leave a stall of a whole second no way to turn the outcome.
constexpr std::chrono::milliseconds kRoomyLimit = 4000ms * common::kSanitizerSlowdown;

// "timed out after N ms", as a failed step of a download with this limit says it.
std::string timed_out_after(std::chrono::milliseconds limit) {
  return "timed out after " + std::to_string(limit.count()) + " ms";
}

// Makes one file the only trusted roots of the downloads while it lives: the system's store, read
// at every HTTPS download, would cost a share of the limit before the first step starts.
class TrustedRootsFile {
 public:
  TrustedRootsFile() {
    const std::string path = folder_.path() + "/roots.pem";
    std::ofstream(path) << test_support::test_pki().ca_cert;
    if (const char* previous = std::getenv("SSL_CERT_FILE")) {
      previous_ = previous;
    }
    ::setenv("SSL_CERT_FILE", path.c_str(), 1);
  }
  ~TrustedRootsFile() {
    if (previous_) {
      ::setenv("SSL_CERT_FILE", previous_->c_str(), 1);
    } else {
      ::unsetenv("SSL_CERT_FILE");
    }
  }
  TrustedRootsFile(const TrustedRootsFile&) = delete;
  TrustedRootsFile& operator=(const TrustedRootsFile&) = delete;

 private:
  test_support::TempFolder folder_;
  std::optional<std::string> previous_;
};

// Accepts, then neither reads nor answers.
const TestServer::Options kSilent{std::nullopt, true};

TEST(PacFetchTimeouts, ServerThatNeverAnswersFailsAfterTheLimit) {
  TestServer silent(kSilent, nullptr);
  const std::string url = local_url(silent.port(), "/wpad.dat");
  // The connect and the request's send must finish first.
  std::string message;
  const auto took = time_of([&] { message = outcome(fetch_pac_script(url, kRoomyLimit)); });
  EXPECT_EQ(message,
            fetch_failure(url) + "HTTP request failed: receive " + timed_out_after(kRoomyLimit));
  EXPECT_GE(took, kRoomyLimit);
  EXPECT_LE(took, kRoomyLimit + kSlack);
}

TEST(PacFetchTimeouts, LimitIsTruncatedToWholeMilliseconds) {
  TestServer silent(kSilent, nullptr);
  const std::string url = local_url(silent.port(), "/");
  EXPECT_EQ(outcome(fetch_pac_script(url, kRoomyLimit + 900us)),
            fetch_failure(url) + "HTTP request failed: receive " + timed_out_after(kRoomyLimit));
}

TEST(PacFetchTimeouts, NameLookupThatHangs) {
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
  };
  auto gate = std::make_shared<Gate>();
  const quellor::EndpointLookup hangs =
      [gate](const std::string&,
             std::uint16_t) -> common::Expected<std::vector<SocketAddress>, std::string> {
    std::unique_lock lock(gate->mu);
    gate->cv.wait_for(lock, test_support::kPatience, [&] { return gate->open; });
    return std::vector<SocketAddress>{{"127.0.0.1", 9}};
  };
  const std::string url = "http://wpad.example.com/wpad.dat";
  std::string message;
  const auto took = time_of([&] { message = outcome(fetch_pac_script(url, 200ms, {hangs, {}})); });
  EXPECT_EQ(message,
            fetch_failure(url) + "HTTP request failed: name lookup timed out after 200 ms");
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 200ms + kSlack);
  {
    std::lock_guard lock(gate->mu);
    gate->open = true;
  }
  gate->cv.notify_all();
  // The overrun lookup ends once its lookup returns, and the next download joins it (the thread
  // sanitizer reports a finished thread that nothing joined by the time the process ends).
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (threads_named("quellor-pac-dns") > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(threads_named("quellor-pac-dns"), 0u);
  const quellor::EndpointLookup unknown =
      [](const std::string&,
         std::uint16_t) -> common::Expected<std::vector<SocketAddress>, std::string> {
    return common::fail(std::string("no such name"));
  };
  EXPECT_EQ(outcome(fetch_pac_script(url, kLimit, {unknown, {}})),
            fetch_failure(url) + "HTTP request failed: name lookup failed: no such name");
}

TEST(PacFetchTimeouts, ConnectThatIsNeverCompleted) {
  test_support::FullListener full;
  const std::string url = local_url(full.port(), "/");
  std::string message;
  const auto took = time_of([&] { message = outcome(fetch_pac_script(url, 200ms)); });
  EXPECT_EQ(message, fetch_failure(url) + "HTTP request failed: connect timed out after 200 ms");
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 200ms + kSlack);
}

TEST(PacFetchTimeouts, TlsHandshakeWithAPeerThatNeverAnswers) {
  // Loading the trusted roots comes before the first step but within the download's limit: a
  // one-certificate file keeps it from eating the limit, which the handshake must run out after
  // the connect.
  TrustedRootsFile roots;
  TestServer silent(kSilent, nullptr);
  const std::string url = "https://127.0.0.1:" + std::to_string(silent.port()) + "/";
  std::string message;
  const auto took = time_of([&] { message = outcome(fetch_pac_script(url, kRoomyLimit)); });
  EXPECT_EQ(message, fetch_failure(url) + "HTTP request failed: TLS handshake " +
                         timed_out_after(kRoomyLimit));
  EXPECT_GE(took, kRoomyLimit);
  EXPECT_LT(took, kRoomyLimit + kSlack);
}

TEST(PacFetchTimeouts, SendingToAPeerThatNeverReads) {
  TestServer silent(kSilent, nullptr);
  // Far more than the loopback socket buffers of both ends hold while nobody reads.
  const std::string url = local_url(silent.port(), "/" + std::string(8 << 20, 'a'));
  std::string message;
  // Parsing the URL and the connect come first, within the limit.
  const auto took = time_of([&] { message = outcome(fetch_pac_script(url, kRoomyLimit)); });
  const std::string expected_end = ": HTTP request failed: send " + timed_out_after(kRoomyLimit);
  EXPECT_TRUE(message.ends_with(expected_end)) << message.substr(message.size() - 100);
  // Building and parsing a request of this size costs time of its own before the send starts
  // (tens of seconds under the thread sanitizer on a busy machine), so the upper bound only guards
  // against a hang.
  EXPECT_GE(took, kRoomyLimit);
  EXPECT_LT(took, kRoomyLimit + 60s);
}

TEST(PacFetchTimeouts, BodyThatStallsMidway) {
  TestServer stalls([](const Request&) {
    return Reply{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nfunction", true};
  });
  const std::string url = local_url(stalls.port(), "/");
  std::string message;
  // The server must accept and send the head within the limit.
  const auto took = time_of([&] { message = outcome(fetch_pac_script(url, kRoomyLimit)); });
  EXPECT_EQ(message, fetch_failure(url) + "read: " + timed_out_after(kRoomyLimit));
  EXPECT_GE(took, kRoomyLimit);
  EXPECT_LT(took, kRoomyLimit + kSlack);
}

// One byte every 10 ms: no receive comes near the limit of these tests, while the whole body takes
// at least three times the limit. No longer than that: a download that the limit failed to end
// must get the whole body before a stall of the server's own runs out a receive's limit.
TestServer trickling_server() {
  constexpr auto kPause = 10ms;
  constexpr auto kBody = static_cast<std::size_t>(3 * (kRoomyLimit / kPause));
  return TestServer([](const Request&) {
    return Reply{"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n", false,
                 std::string(kBody, 'x'), kPause};
  });
}

TEST(PacFetchTimeouts, BodyThatTricklesInFailsAtTheLimitOfTheWholeDownload) {
  TestServer trickles = trickling_server();
  const std::string url = local_url(trickles.port(), "/");
  EXPECT_EQ(outcome(fetch_pac_script(url, kRoomyLimit)),
            fetch_failure(url) + "read: " + timed_out_after(kRoomyLimit));
}

// The resolver holds the configured URL's lock across the download, so a download without an
// end would hold every resolution that needs the script.
TEST(PacFetchTimeouts, TricklingScriptHoldsNoResolutionPastTheLimit) {
  TestServer trickles = trickling_server();
  const std::string pac_url = local_url(trickles.port(), "/proxy.pac");
  auto platform = std::make_shared<quellor::FakeSystemProxyPlatform>();
  platform->set_settings(
      quellor::make_system_proxy_settings(false, pac_url, "proxy.test:3128", std::nullopt));
  quellor::ResolverOptions options;
  options.auto_config_url_fetch_timeout = kRoomyLimit;
  quellor::ResolverServices services;
  services.platform = platform;
  services.environment = quellor::EnvProxySettings::from_environment({});
  const auto resolver = quellor::ProxyResolver::create(options, std::move(services));
  quellor::log::Capture log;

  // The second resolution waits for the first one's download, then uses its remembered failure.
  std::vector<quellor::ProxyList> answers(2);
  {
    std::vector<common::NamedThread> threads;
    for (std::size_t i = 0; i < answers.size(); ++i) {
      threads.emplace_back("resolve-" + std::to_string(i), [&, i] {
        const auto url = common::ParsedUrl::parse("http://host" + std::to_string(i) + ".test/");
        answers[i] = resolver->resolve(url.value()).value_or(quellor::ProxyList{});
      });
    }
  }
  const quellor::ProxyList manual{quellor::ProxyEntry::http("proxy.test:3128")};
  EXPECT_EQ(answers, (std::vector<quellor::ProxyList>{manual, manual}));
  EXPECT_EQ(trickles.requests().size(), 1u);
  EXPECT_EQ(log.records(),
            (std::vector<quellor::log::Record>{
                {quellor::log::Level::Warning, quellor::log::Target::Resolver,
                 fetch_failure(pac_url) + "read: " + timed_out_after(kRoomyLimit)}}));
}

// ---- TLS ----

TestServer tls_server(const std::string& cert, const std::string& key, std::string reply) {
  return TestServer({.tls = TestServer::Tls{cert, key}},
                    [reply = std::move(reply)](const Request&) { return Reply{reply}; });
}

TEST(PacFetchTls, VerifiedByNameWithSniOrByAddress) {
  const auto& pki = test_support::test_pki();
  TestServer server = tls_server(pki.server_cert, pki.server_key, http_response(200, kScript));
  LoopbackLookup lookup;
  const std::string port = std::to_string(server.port());
  EXPECT_EQ(outcome(fetch_pac_script("https://pac.test:" + port + "/wpad.dat?x=1#f", kLimit,
                                     lookup.options())),
            "ok: " + kScript);
  EXPECT_EQ(outcome(fetch_pac_script("https://127.0.0.1:" + port + "/", kLimit, lookup.options())),
            "ok: " + kScript);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].sni, "pac.test");
  EXPECT_EQ(requests[0].head, "GET /wpad.dat?x=1 HTTP/1.1\r\nHost: pac.test:" + port +
                                  "\r\nUser-Agent: quellor\r\n\r\n");
  // An address is checked against the certificate's addresses and never sent as a name.
  EXPECT_EQ(requests[1].sni, "");
}

TEST(PacFetchTls, CertificateFromNoTrustedIssuerIsRefused) {
  const auto& pki = test_support::test_pki();
  TestServer server =
      tls_server(pki.untrusted_cert, pki.untrusted_key, http_response(200, kScript));
  LoopbackLookup lookup;
  const std::string url = "https://pac.test:" + std::to_string(server.port()) + "/";
  EXPECT_EQ(outcome(fetch_pac_script(url, kLimit, lookup.options())),
            fetch_failure(url) +
                "HTTP request failed: TLS handshake failed: certificate verify failed: "
                "self-signed certificate");
  // Without the test CA the properly issued certificate is refused as well.
  TestServer issued = tls_server(pki.server_cert, pki.server_key, http_response(200, kScript));
  const std::string issued_url = "https://pac.test:" + std::to_string(issued.port()) + "/";
  EXPECT_EQ(outcome(fetch_pac_script(issued_url, kLimit, {lookup.lookup(), {}})),
            fetch_failure(issued_url) +
                "HTTP request failed: TLS handshake failed: certificate verify failed: "
                "unable to get local issuer certificate");
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(issued.requests().empty());
}

TEST(PacFetchTls, CertificateForAnotherHostIsRefused) {
  const auto& pki = test_support::test_pki();
  TestServer server = tls_server(pki.server_cert, pki.server_key, http_response(200, kScript));
  LoopbackLookup lookup;
  const std::string port = std::to_string(server.port());
  const std::string cases[] = {
      "https://other.test:" + port + "/",
      "https://sub.pac.test:" + port + "/",
      "https://test:" + port + "/",
  };
  for (const std::string& url : cases) {
    EXPECT_EQ(outcome(fetch_pac_script(url, kLimit, lookup.options())),
              fetch_failure(url) +
                  "HTTP request failed: TLS handshake failed: certificate verify failed: "
                  "hostname mismatch")
        << url;
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST(PacFetchTls, TrustedPemThatHoldsNoCertificateFailsTheSetUp) {
  const std::string url = "https://127.0.0.1:9/";
  const auto result = fetch_pac_script(url, kLimit, {{}, "not a certificate"});
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().display().starts_with(fetch_failure(url) + "TLS setup failed: "))
      << result.error().display();
}

// ---- redirects ----

// Replies by request target; routes can be added once the ports they name are known.
class Routes {
 public:
  void add(const std::string& target, std::string reply) {
    std::lock_guard lock(shared_->mu);
    shared_->replies[target] = std::move(reply);
  }
  TestServer::Handler handler() const {
    return [shared = shared_](const Request& request) {
      std::lock_guard lock(shared->mu);
      const auto found = shared->replies.find(request.target);
      return Reply{found != shared->replies.end() ? found->second : http_response(404, "")};
    };
  }

 private:
  struct Shared {
    std::mutex mu;
    std::map<std::string, std::string> replies;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

std::string redirect(unsigned status, const std::string& location,
                     std::vector<std::string> headers = {}) {
  headers.push_back("Location: " + location);
  return http_response(status, "", headers);
}

std::vector<std::string> targets_of(const TestServer& server) {
  std::vector<std::string> out;
  for (const Request& request : server.requests()) {
    out.push_back(request.target);
  }
  return out;
}

TEST(PacFetchRedirects, EachRedirectStatusIsFollowedFromTheCurrentUrl) {
  Routes routes;
  // The first redirect declares a body far over the limit and never sends it: only the final
  // body counts.
  routes.add("/start", redirect(301, "/dir/a", {"Content-Length: 3000000", "Connection: close"}));
  routes.add("/dir/a", redirect(302, "b?q=1"));
  routes.add("/dir/b?q=1", redirect(303, "http://redirect.test/c#part"));
  routes.add("/c", redirect(307, "sub/../d"));
  routes.add("/d", redirect(308, "/final"));
  routes.add("/final", http_response(200, kScript));
  TestServer server(routes.handler());
  LoopbackLookup lookup({{80, server.port()}});
  const std::string url = local_url(server.port(), "/start#top");
  EXPECT_EQ(outcome(fetch_pac_script(url, kLimit, lookup.options())), "ok: " + kScript);
  EXPECT_EQ(targets_of(server),
            (std::vector<std::string>{"/start", "/dir/a", "/dir/b?q=1", "/c", "/d", "/final"}));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 6u);
  EXPECT_NE(requests[3].head.find("\r\nHost: redirect.test\r\n"), std::string::npos);
}

TEST(PacFetchRedirects, AtMostTenAreFollowed) {
  Routes routes;
  for (int i = 0; i < 11; ++i) {
    routes.add("/r" + std::to_string(i), redirect(302, "/r" + std::to_string(i + 1)));
  }
  routes.add("/r10", http_response(200, kScript));
  TestServer server(routes.handler());
  EXPECT_EQ(outcome(fetch_pac_script(local_url(server.port(), "/r0"), kLimit)), "ok: " + kScript);
  EXPECT_EQ(server.requests().size(), 11u);

  // One more hop than allowed: the eleventh redirect fails, named by the URL first asked for.
  const std::string url = local_url(server.port(), "/r-1");
  routes.add("/r-1", redirect(307, "/r0"));
  EXPECT_EQ(outcome(fetch_pac_script(url, kLimit)), fetch_failure(url) + "HTTP status 302");
  EXPECT_EQ(server.requests().size(), 11u + 11u);
}

TEST(PacFetchRedirects, RefusedRedirectsFailWithTheirStatus) {
  const std::pair<unsigned, std::string> cases[] = {
      {301, "ftp://127.0.0.1/wpad.dat"},
      {302, "file:///etc/wpad.dat"},
      {307, "http://[::1/"},
      {308, "http://"},
      {300, "/ok"},
      {304, "/ok"},
      {303, ""},
  };
  for (const auto& [status, location] : cases) {
    Routes routes;
    routes.add("/from", location.empty() ? http_response(status, "") : redirect(status, location));
    routes.add("/ok", http_response(200, kScript));
    TestServer server(routes.handler());
    const std::string url = local_url(server.port(), "/from");
    EXPECT_EQ(outcome(fetch_pac_script(url, kLimit)),
              fetch_failure(url) + "HTTP status " + std::to_string(status))
        << status << " " << location;
    EXPECT_EQ(targets_of(server), std::vector<std::string>{"/from"});
  }
}

TEST(PacFetchRedirects, UpToHttpsButNeverDownToHttp) {
  const auto& pki = test_support::test_pki();
  Routes plain_routes;
  Routes tls_routes;
  TestServer plain(plain_routes.handler());
  TestServer tls({.tls = TestServer::Tls{pki.server_cert, pki.server_key}}, tls_routes.handler());
  const std::string plain_port = std::to_string(plain.port());
  const std::string tls_port = std::to_string(tls.port());
  plain_routes.add("/up", redirect(302, "https://pac.test:" + tls_port + "/script"));
  plain_routes.add("/script", http_response(200, kScript));
  tls_routes.add("/script", http_response(200, kScript));
  tls_routes.add("/down", redirect(301, "http://127.0.0.1:" + plain_port + "/script"));
  LoopbackLookup lookup;

  EXPECT_EQ(outcome(fetch_pac_script(local_url(plain.port(), "/up"), kLimit, lookup.options())),
            "ok: " + kScript);
  EXPECT_EQ(targets_of(tls), std::vector<std::string>{"/script"});

  const std::string down = "https://pac.test:" + tls_port + "/down";
  EXPECT_EQ(outcome(fetch_pac_script(down, kLimit, lookup.options())),
            fetch_failure(down) + "HTTP status 301");
  EXPECT_EQ(targets_of(plain), std::vector<std::string>{"/up"});
}

// ---- files ----

class PacFetchFile : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "pac_fetch_XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string write(const std::string& name, const std::string& bytes) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  std::string dir_;
};

TEST_F(PacFetchFile, ReadsTheDecodedLocalPathWithoutTimeLimit) {
  write("my script.pac", kScript);
  const std::string url = "file://" + dir_ + "/my%20script.pac";
  // The limit is for HTTP only: even none at all leaves a file readable.
  EXPECT_EQ(outcome(fetch_pac_script(url, 0s)), "ok: " + kScript);
  EXPECT_EQ(outcome(fetch_pac_script("file://localhost" + dir_ + "/my%20script.pac", 0s)),
            "ok: " + kScript);
  EXPECT_EQ(outcome(fetch_pac_script(url + "?query#fragment", kLimit)), "ok: " + kScript);

  // A missing file is named by its path, not by the URL.
  EXPECT_EQ(outcome(fetch_pac_script("file://" + dir_ + "/missing%20file.pac", kLimit)),
            "failed to fetch PAC script: " + dir_ +
                "/missing file.pac: No such file or directory (os error 2)");
}

TEST_F(PacFetchFile, FallsBackToTheRawPathAfterTheScheme) {
  // No decoded path for these: a path that decodes to no UTF-8, a URL that does not parse.
  write("%FF.pac", kScript);
  write("raw name.pac", kScript);
  for (const std::string& url :
       {"file://" + dir_ + "/%FF.pac", "file://" + dir_ + "/raw name.pac",
        "file://localhost" + dir_ + "/%FF.pac", "file://LocalHost" + dir_ + "/raw name.pac"}) {
    EXPECT_EQ(outcome(fetch_pac_script(url, kLimit)), "ok: " + kScript) << url;
  }
}

// A remote host names a network share elsewhere; read as a path it would be a file relative to
// the working directory, which is where this test puts one to show that nothing is read.
TEST_F(PacFetchFile, RemoteHostsAreRefusedWithoutReadingAnything) {
  const std::string host = std::filesystem::path(dir_).filename().string();
  std::filesystem::create_directory(host);
  std::ofstream(host + "/wpad.dat", std::ios::binary) << kScript;
  for (const std::string& url : {"file://" + host + "/wpad.dat", "file://" + host + "/wpad%2Edat",
                                 "file://" + host + "/wpad.dat?raw name"}) {
    EXPECT_EQ(outcome(fetch_pac_script(url, kLimit)),
              "failed to fetch PAC script: " + url + ": unsupported file URL host");
  }
  std::filesystem::remove_all(host);
}

TEST_F(PacFetchFile, SizeAndEncodingChecks) {
  const std::string exact = write("exact.pac", std::string(kPacScriptLimit, 'x'));
  const auto read = fetch_pac_script("file://" + exact, kLimit);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->size(), kPacScriptLimit);
  const std::string over = write("over.pac", std::string(kPacScriptLimit + 1, 'x'));
  EXPECT_EQ(outcome(fetch_pac_script("file://" + over, kLimit)),
            "failed to fetch PAC script: " + over + ": PAC script exceeds 1 MiB");

  const std::string bom = "\xEF\xBB\xBF";
  const std::string with_bom = write("bom.pac", bom + kScript);
  EXPECT_EQ(outcome(fetch_pac_script("file://" + with_bom, kLimit)), "ok: " + bom + kScript);

  const std::pair<std::string, std::string> bad[] = {
      {"ab\xFF", "invalid UTF-8 sequence of 1 bytes from index 2"},
      {"\xC0\xAF", "invalid UTF-8 sequence of 1 bytes from index 0"},          // overlong
      {"a\xED\xA0\x80", "invalid UTF-8 sequence of 1 bytes from index 1"},     // surrogate
      {"\xF4\x90\x80\x80", "invalid UTF-8 sequence of 1 bytes from index 0"},  // over U+10FFFF
      {"\xE2\x82x", "invalid UTF-8 sequence of 2 bytes from index 0"},
      {"xy\xF0\x9F\x98z", "invalid UTF-8 sequence of 3 bytes from index 2"},
      {"abc\xE2\x82", "incomplete UTF-8 byte sequence from index 3"},
      {"\x80", "invalid UTF-8 sequence of 1 bytes from index 0"},
  };
  for (const auto& [bytes, message] : bad) {
    const std::string path = write("bad.pac", bytes);
    EXPECT_EQ(outcome(fetch_pac_script("file://" + path, kLimit)),
              "failed to fetch PAC script: " + path + ": " + message);
  }
  const std::string good = write("good.pac", "// \xE2\x82\xAC \xF0\x9F\x98\x80 \xED\x9F\xBF\n");
  EXPECT_TRUE(fetch_pac_script("file://" + good, kLimit));
}

TEST_F(PacFetchFile, WhatCannotBeReadFailsWithoutBlocking) {
  EXPECT_EQ(outcome(fetch_pac_script("file://" + dir_, kLimit)),
            "failed to fetch PAC script: " + dir_ + ": read: Is a directory (os error 21)");
  // A FIFO without a writer is opened without waiting for one and reads as empty.
  const std::string fifo = dir_ + "/fifo.pac";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(outcome(fetch_pac_script("file://" + fifo, kLimit)), "ok: ");
}

// ---- concurrency ----

TEST(PacFetchConcurrency, DownloadsOnSeveralThreadsAtOnce) {
  TestServer server = serving(http_response(200, kScript));
  LoopbackLookup lookup;
  std::vector<std::string> results(6);
  {
    std::vector<common::NamedThread> threads;
    for (std::size_t i = 0; i < results.size(); ++i) {
      threads.emplace_back("pac-fetch-" + std::to_string(i), [&, i] {
        const std::string url =
            "http://pac.test:" + std::to_string(server.port()) + "/" + std::to_string(i);
        results[i] = outcome(fetch_pac_script(url, kLimit, lookup.options()));
      });
    }
  }
  for (const std::string& result : results) {
    EXPECT_EQ(result, "ok: " + kScript);
  }
  EXPECT_EQ(server.requests().size(), results.size());
}

}  // namespace
