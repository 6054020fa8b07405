// Tests of WPAD discovery: the candidate list, and discovery with a scripted resolver that sends
// candidates to a loopback server, never answers, or has no such name.
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/named_thread.h"
#include "log/log.h"
#include "pac_fetch_server.h"
#include "print.h"
#include "system/fake_system_proxy.h"
#include "wpad/wpad_discovery.h"

namespace {

using namespace std::chrono_literals;
using pac_fetch_test::http_response;
using pac_fetch_test::Reply;
using pac_fetch_test::Request;
using pac_fetch_test::TestServer;
using quellor::AutoConfigOutcome;
using quellor::AutoConfigStatus;
using quellor::SocketAddress;
using quellor::log::Level;
using quellor::log::Record;
using quellor::log::Target;
using Strings = std::vector<std::string>;

// Each name's probe runs on a thread of its own, which a loaded machine may start seconds late,
// and the download beside it may wait as long. Where no probe or download is meant to time out,
// discovery gets limits that only a fault runs out.
constexpr auto kAnswerLimit = 20s;
// The rows that check a probe's time-out wait it out. Where every probe times out, nothing has to
// beat the limit and it is short; where another probe of the same discovery must answer within
// it, it leaves that probe the margin of a loaded machine.
constexpr auto kTimeOut = 1s;
constexpr auto kTimeOutBesideAnAnswer = 10s;
const std::string kScript = "function FindProxyForURL(url, host) { return \"PROXY p1:8080\"; }";

TEST(WpadCandidates, StopAtTheRegistrableDomain) {
  struct Case {
    Strings suffixes;
    Strings expected;
  };
  const Case cases[] = {
      {{"a.b.example.co.uk"},
       {"wpad.a.b.example.co.uk", "wpad.b.example.co.uk", "wpad.example.co.uk"}},
      {{"example.com"}, {"wpad.example.com"}},
      // Single labels and public suffixes give nothing.
      {{"corp"}, {}},
      {{"co.uk"}, {}},
      {{"com"}, {}},
      // Trailing dots and blanks make no difference.
      {{" a.example.com. "}, {"wpad.a.example.com", "wpad.example.com"}},
      {{"..a.example.com.."}, {"wpad.a.example.com", "wpad.example.com"}},
      {{"", " ", "...", " . "}, {}},
      // Shared candidates are listed once, where they first appear.
      {{"a.example.com", "example.com"}, {"wpad.a.example.com", "wpad.example.com"}},
      {{"example.com", "a.example.com"}, {"wpad.example.com", "wpad.a.example.com"}},
      {{"a.example.com", "b.example.com"},
       {"wpad.a.example.com", "wpad.example.com", "wpad.b.example.com"}},
      // Letter case does not change the lookup, and candidates keep the suffix's spelling.
      {{"A.Example.CO.UK"}, {"wpad.A.Example.CO.UK", "wpad.Example.CO.UK"}},
      // An inner ".." is an empty label of its own.
      {{"a..example.com"}, {"wpad.a..example.com", "wpad..example.com", "wpad.example.com"}},
      // No whole label before the public part: no registrable domain.
      {{"b..com"}, {}},
      // Wildcard and private entries of the list are public suffixes too.
      {{"x.foo.bar.ck"}, {"wpad.x.foo.bar.ck", "wpad.foo.bar.ck"}},
      {{"team.example.blogspot.com"},
       {"wpad.team.example.blogspot.com", "wpad.example.blogspot.com"}},
      {{"blogspot.com"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.suffixes));
    EXPECT_EQ(quellor::wpad_candidates(c.suffixes), c.expected);
  }
}

// A resolver scripted per name: an address (the name exists), no address, an error, a throw, or
// an answer that only comes when the test ends. It records what it was asked and on which thread.
class ScriptedResolver {
 public:
  enum class Answer { Exists, NoAddress, Error, Throws, Never };

  explicit ScriptedResolver(std::map<std::string, Answer> answers)
      : shared_(std::make_shared<Shared>()) {
    shared_->answers = std::move(answers);
  }
  // Ends every wait of a never-answering lookup, so that no probe thread outlives the test by
  // more than a moment.
  ~ScriptedResolver() {
    {
      std::lock_guard lock(shared_->mu);
      shared_->released = true;
    }
    shared_->cv.notify_all();
  }

  std::shared_ptr<const quellor::EndpointLookup> lookup() const {
    return std::make_shared<const quellor::EndpointLookup>(
        [shared = shared_](
            const std::string& host,
            std::uint16_t port) -> common::Expected<std::vector<SocketAddress>, std::string> {
          std::unique_lock lock(shared->mu);
          shared->asked.push_back(host + ":" + std::to_string(port));
          shared->threads.push_back(common::current_thread_name());
          const auto found = shared->answers.find(host);
          const Answer answer = found == shared->answers.end() ? Answer::NoAddress : found->second;
          switch (answer) {
            case Answer::Exists:
              return std::vector<SocketAddress>{{"127.0.0.1", port}};
            case Answer::NoAddress:
              return std::vector<SocketAddress>{};
            case Answer::Error:
              return common::fail(std::string("Name or service not known"));
            case Answer::Throws:
              throw std::runtime_error("resolver failed");
            case Answer::Never:
              // Bounded all the same: a test that forgot to end it must not hang.
              shared->cv.wait_for(lock, 30s, [&] { return shared->released; });
              return common::fail(std::string("released"));
          }
          return std::vector<SocketAddress>{};
        });
  }

  Strings asked() const {
    std::lock_guard lock(shared_->mu);
    return shared_->asked;
  }
  Strings threads() const {
    std::lock_guard lock(shared_->mu);
    return shared_->threads;
  }

 private:
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool released = false;
    std::map<std::string, Answer> answers;
    Strings asked;
    Strings threads;
  };
  std::shared_ptr<Shared> shared_;
};

using Answer = ScriptedResolver::Answer;

// The Host header of a request.
std::string host_of(const Request& request) {
  const std::string marker = "\r\nHost: ";
  const std::size_t at = request.head.find(marker);
  if (at == std::string::npos) {
    return {};
  }
  const std::size_t start = at + marker.size();
  return request.head.substr(start, request.head.find("\r\n", start) - start);
}

// A loopback server answering per Host header, with 404 for hosts it does not know, and the
// options that send every download of a name on port 80 to it.
class WpadServer {
 public:
  explicit WpadServer(std::map<std::string, std::string> replies)
      : server_([replies = std::move(replies)](const Request& request) {
          const auto found = replies.find(host_of(request));
          return Reply{found != replies.end() ? found->second : http_response(404, "missing")};
        }) {}

  quellor::WpadOptions options(std::shared_ptr<const quellor::EndpointLookup> resolver) const {
    quellor::WpadOptions options;
    options.resolver = std::move(resolver);
    options.fetch.lookup = [port = server_.port()](const std::string&, std::uint16_t) {
      return common::Expected<std::vector<SocketAddress>, std::string>(
          std::vector<SocketAddress>{{"127.0.0.1", port}});
    };
    return options;
  }

  Strings hosts() const {
    Strings out;
    for (const Request& request : server_.requests()) {
      out.push_back(host_of(request) + " " + request.target);
    }
    return out;
  }

 private:
  TestServer server_;
};

AutoConfigOutcome discover(const Strings& suffixes, const quellor::WpadOptions& options,
                           std::chrono::nanoseconds dns_limit = kAnswerLimit) {
  quellor::FakeSystemProxyPlatform platform;
  platform.set_dns_suffixes(suffixes);
  return quellor::discover_wpad(platform, dns_limit, kAnswerLimit, options);
}

std::string fetch_failure(const std::string& host, const std::string& detail) {
  return "failed to fetch PAC script: http://" + host + "/wpad.dat: " + detail;
}

TEST(WpadDiscovery, NoSuffixesMeansNothingFoundWithoutProbeOrDownload) {
  ScriptedResolver resolver({});
  WpadServer server({});
  EXPECT_EQ(discover({}, server.options(resolver.lookup())),
            AutoConfigOutcome::of(AutoConfigStatus::NothingFound));
  EXPECT_EQ(discover({"corp", "co.uk"}, server.options(resolver.lookup())),
            AutoConfigOutcome::of(AutoConfigStatus::NothingFound));
  EXPECT_EQ(resolver.asked(), Strings{});
  EXPECT_EQ(server.hosts(), Strings{});
}

TEST(WpadDiscovery, FirstResolvingCandidateWithAValidScriptWins) {
  ScriptedResolver resolver({{"wpad.a.b.example.com", Answer::Exists},
                             {"wpad.b.example.com", Answer::NoAddress},
                             {"wpad.example.com", Answer::Exists},
                             {"wpad.other.test", Answer::Exists}});
  WpadServer server({{"wpad.example.com", http_response(200, kScript)},
                     {"wpad.other.test", http_response(200, kScript)}});
  quellor::log::Capture log;

  EXPECT_EQ(discover({"a.b.example.com", "other.test"}, server.options(resolver.lookup())),
            AutoConfigOutcome::found_script("http://wpad.example.com/wpad.dat", kScript));

  EXPECT_EQ(resolver.asked(),
            (Strings{"wpad.a.b.example.com:80", "wpad.b.example.com:80", "wpad.example.com:80"}));
  // The probe thread's name, as the system keeps it (15 bytes).
  EXPECT_EQ(resolver.threads(), Strings(3, "quellor-wpad-dn"));
  EXPECT_EQ(server.hosts(),
            (Strings{"wpad.a.b.example.com /wpad.dat", "wpad.example.com /wpad.dat"}));
  EXPECT_EQ(log.records(),
            (std::vector<Record>{
                {Level::Debug, Target::Wpad,
                 "WPAD: " + fetch_failure("wpad.a.b.example.com", "HTTP status 404")},
                {Level::Info, Target::Wpad, "WPAD: using http://wpad.example.com/wpad.dat"}}));
}

TEST(WpadDiscovery, FailuresDecideTheOutcomeWhenNothingIsFound) {
  const std::string not_pac = http_response(200, "<html>login</html>");
  struct Case {
    const char* what;
    Strings suffixes;
    std::map<std::string, Answer> answers;
    std::map<std::string, std::string> replies;
    AutoConfigOutcome expected;
    std::chrono::seconds dns_limit = kAnswerLimit;
  };
  const Case cases[] = {
      {"no candidate exists: nothing found, no message",
       {"a.example.com"},
       {{"wpad.a.example.com", Answer::NoAddress}, {"wpad.example.com", Answer::Error}},
       {},
       AutoConfigOutcome::of(AutoConfigStatus::NothingFound)},
      {"a DNS server that never answers: the first probe's time-out",
       {"a.example.com"},
       {{"wpad.a.example.com", Answer::Never}, {"wpad.example.com", Answer::Never}},
       {},
       AutoConfigOutcome::lookup_failed(
           "DNS probe for wpad.a.example.com failed: timed out waiting on channel"),
       kTimeOut},
      {"a probe that ends without an answer",
       {"example.com"},
       {{"wpad.example.com", Answer::Throws}},
       {},
       AutoConfigOutcome::lookup_failed(
           "DNS probe for wpad.example.com failed: channel is empty and sending half is closed")},
      {"a download failure outranks a later probe time-out",
       {"a.example.com"},
       {{"wpad.a.example.com", Answer::Exists}, {"wpad.example.com", Answer::Never}},
       {},
       AutoConfigOutcome::fetch_failed(fetch_failure("wpad.a.example.com", "HTTP status 404")),
       kTimeOutBesideAnAnswer},
      {"a download failure outranks an earlier probe time-out",
       {"a.example.com"},
       {{"wpad.a.example.com", Answer::Never}, {"wpad.example.com", Answer::Exists}},
       {{"wpad.example.com", not_pac}},
       AutoConfigOutcome::fetch_failed("http://wpad.example.com/wpad.dat does not look like a "
                                       "PAC script"),
       kTimeOutBesideAnAnswer},
      {"the last download failure wins",
       {"a.example.com"},
       {{"wpad.a.example.com", Answer::Exists}, {"wpad.example.com", Answer::Exists}},
       {{"wpad.a.example.com", not_pac}},
       AutoConfigOutcome::fetch_failed(fetch_failure("wpad.example.com", "HTTP status 404"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedResolver resolver(c.answers);
    WpadServer server(c.replies);
    EXPECT_EQ(discover(c.suffixes, server.options(resolver.lookup()), c.dns_limit), c.expected);
  }
}

TEST(WpadDiscovery, ATextThatIsNotAScriptIsWarnedAboutAndTheNextCandidateTried) {
  ScriptedResolver resolver(
      {{"wpad.a.example.com", Answer::Exists}, {"wpad.example.com", Answer::Exists}});
  WpadServer server({{"wpad.a.example.com", http_response(200, "findproxyforurl")},
                     {"wpad.example.com", http_response(200, kScript)}});
  quellor::log::Capture log;
  EXPECT_EQ(discover({"a.example.com"}, server.options(resolver.lookup())),
            AutoConfigOutcome::found_script("http://wpad.example.com/wpad.dat", kScript));
  const auto records = log.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0],
            (Record{Level::Warning, Target::Wpad,
                    "WPAD: http://wpad.a.example.com/wpad.dat does not look like a PAC script"}));
}

}  // namespace
