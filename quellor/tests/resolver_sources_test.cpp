// Tests of the resolver's sources: their fixed order with the manual proxy's choice of entry, the
// log lines of the auto-configuration steps, what a PAC evaluation is given, URLs without a host,
// the system report, evaluate_script, failures of the system services and the local-address
// probe.
#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log/log.h"
#include "print.h"
#include "resolver/local_address.h"
#include "resolver/proxy_resolver.h"
#include "resolver_fakes.h"

namespace {

using namespace resolver_test;
using quellor::AutoConfigOutcome;
using quellor::AutoConfigStatus;
using quellor::ProxyResolver;
using quellor::ResolverOptions;
using quellor::log::Level;
using quellor::log::Record;
using quellor::log::Target;

constexpr char kDhcpUrl[] = "http://dhcp.test/wpad.dat";
constexpr char kWpadUrl[] = "http://wpad.example.test/wpad.dat";
constexpr char kConfigUrl[] = "http://config.test/proxy.pac";

// Everything one resolution may consult, and what it must answer.
struct SourceCase {
  const char* name = "";
  quellor::EnvironmentBlock environment = {};
  quellor::SystemProxySettings settings = {};
  std::optional<std::string> dhcp_url = {};
  AutoConfigOutcome wpad = AutoConfigOutcome::of(AutoConfigStatus::NothingFound);
  std::map<std::string, std::string> downloads = {};  // URL -> text; others fail
  std::map<std::string, std::string> answers = {};    // script -> PAC answer; others fail
  const char* url = "";
  const char* expected = "";
  std::size_t settings_reads = 1;
};

TEST(ResolverSources, AreTriedInOrder) {
  const SourceCase cases[] = {
      {.name = "environment proxy before the settings",
       .environment = {{"http_proxy", "env.test:3128"}},
       .settings = settings(true, kConfigUrl, "m.test:8080"),
       .url = "http://a.test/",
       .expected = "HTTP env.test:3128",
       .settings_reads = 0},
      {.name = "no_proxy match answers DIRECT without reading the settings",
       .environment = {{"HTTPS_PROXY", "env.test:3128"}, {"no_proxy", ".example.com"}},
       .settings = settings(false, {}, "m.test:8080"),
       .url = "https://www.example.com/",
       .expected = "DIRECT",
       .settings_reads = 0},
      {.name = "a refused environment proxy fails its URLs without reading the settings",
       .environment = {{"http_proxy", "http://"}, {"all_proxy", "env.test:1"}},
       .settings = settings(false, {}, "m.test:8080"),
       .url = "ws://a.test/",
       .expected = "error: invalid proxy configuration: http_proxy: proxy value is empty or has "
                   "no host",
       .settings_reads = 0},
      {.name = "a refused environment proxy leaves the other schemes alone",
       .environment = {{"https_proxy", "socks5://"}},
       .settings = settings(false, {}, "m.test:8080"),
       .url = "http://a.test/",
       .expected = "HTTP m.test:8080"},
      {.name = "an empty environment proxy counts as unset",
       .environment = {{"https_proxy", ""}},
       .settings = settings(false, {}, "http=m.test:8080;https=ms.test:8443"),
       .url = "https://a.test/",
       .expected = "HTTP ms.test:8443"},
      {.name = "environment credentials stay with the proxy",
       .environment = {{"https_proxy", "http://ann:pw@env.test:3128"}},
       .url = "https://a.test/",
       .expected = "HTTP http://ann:pw@env.test:3128",
       .settings_reads = 0},
      {.name = "environment without a proxy for the scheme moves on",
       .environment = {{"http_proxy", "env.test:3128"}},
       .settings = settings(false, {}, "http=m.test:8080;https=ms.test:8443"),
       .url = "https://a.test/",
       .expected = "HTTP ms.test:8443"},
      {.name = "script advertised by DHCP",
       .settings = settings(true, kConfigUrl, "m.test:8080"),
       .dhcp_url = kDhcpUrl,
       .downloads = {{kDhcpUrl, pac("dhcp")}, {kConfigUrl, pac("config")}},
       .answers = {{pac("dhcp"), "PROXY dhcp-proxy:8080"}, {pac("config"), "PROXY c:1"}},
       .url = "http://a.test/",
       .expected = "HTTP dhcp-proxy:8080"},
      {.name = "script found by WPAD",
       .settings = settings(true),
       .wpad = AutoConfigOutcome::found_script(kWpadUrl, pac("wpad")),
       .answers = {{pac("wpad"), "SOCKS wpad-socks:1080"}},
       .url = "http://a.test/",
       .expected = "SOCKS wpad-socks:1080"},
      {.name = "configured URL",
       .settings = settings(false, kConfigUrl, "m.test:8080"),
       .downloads = {{kConfigUrl, pac("config")}},
       .answers = {{pac("config"), "PROXY config-proxy:3128; DIRECT"}},
       .url = "https://a.test/",
       .expected = "HTTP config-proxy:3128; DIRECT"},
      {.name = "failing auto-detected script falls back to the configured URL",
       .settings = settings(true, kConfigUrl, "m.test:8080"),
       .wpad = AutoConfigOutcome::found_script(kWpadUrl, pac("broken")),
       .downloads = {{kConfigUrl, pac("config")}},
       .answers = {{pac("config"), "PROXY config-proxy:3128"}},
       .url = "http://a.test/",
       .expected = "HTTP config-proxy:3128"},
      {.name = "failed configured download falls back to the manual proxy",
       .settings = settings(false, kConfigUrl, "m.test:8080"),
       .url = "http://a.test/",
       .expected = "HTTP m.test:8080"},
      {.name = "script answer without a usable entry is DIRECT, not the manual proxy",
       .settings = settings(false, kConfigUrl, "m.test:8080"),
       .downloads = {{kConfigUrl, pac("config")}},
       .answers = {{pac("config"), "BOGUS x"}},
       .url = "http://a.test/",
       .expected = "DIRECT"},
      {.name = "manual proxy, host on the bypass list",
       .settings = settings(false, {}, "http=m.test:8080", "*.internal.test;<local>"),
       .url = "http://db.internal.test/",
       .expected = "DIRECT"},
      {.name = "manual proxy, plain host name bypassed by <local>",
       .settings = settings(false, {}, "http=m.test:8080", "*.internal.test;<local>"),
       .url = "http://intranet/",
       .expected = "DIRECT"},
      {.name = "manual proxy, host not on the bypass list",
       .settings = settings(false, {}, "http=m.test:8080", "*.internal.test;<local>"),
       .url = "http://www.example.com/",
       .expected = "HTTP m.test:8080"},
      {.name = "manual bypass rule with a port matches the scheme's default port",
       .settings = settings(false, {}, "http=m.test:8080;https=ms.test:8443", "a.test:443"),
       .url = "https://a.test/",
       .expected = "DIRECT"},
      {.name = "manual bypass rule with a port leaves other ports alone",
       .settings = settings(false, {}, "http=m.test:8080;https=ms.test:8443", "a.test:443"),
       .url = "https://a.test:8443/",
       .expected = "HTTP ms.test:8443"},
      {.name = "https with only http and socks entries takes socks",
       .settings = settings(false, {}, "http=m.test:8080;socks=s.test:1080"),
       .url = "https://a.test/",
       .expected = "SOCKS s.test:1080"},
      {.name = "ws takes the http entry",
       .settings = settings(false, {}, "http=m.test:8080;https=ms.test:8443;socks=s.test:1080"),
       .url = "ws://a.test/",
       .expected = "HTTP m.test:8080"},
      {.name = "wss takes the https entry",
       .settings = settings(false, {}, "http=m.test:8080;https=ms.test:8443;socks=s.test:1080"),
       .url = "wss://a.test/",
       .expected = "HTTP ms.test:8443"},
      {.name = "another scheme takes socks",
       .settings = settings(false, {}, "http=m.test:8080;https=ms.test:8443;socks=s.test:1080"),
       .url = "ftp://a.test/",
       .expected = "SOCKS s.test:1080"},
      {.name = "another scheme without a socks entry is DIRECT",
       .settings = settings(false, {}, "http=m.test:8080;https=ms.test:8443"),
       .url = "ftp://a.test/",
       .expected = "DIRECT"},
      {.name = "nothing configured",
       .settings = settings(false),
       .url = "http://a.test/",
       .expected = "DIRECT"},
  };
  for (const SourceCase& c : cases) {
    SCOPED_TRACE(c.name);
    Fakes fakes;
    fakes.platform->set_settings(c.settings);
    fakes.platform->set_dhcp(c.dhcp_url);
    fakes.set_wpad(c.wpad);
    for (const auto& [download_url, script] : c.downloads) {
      fakes.set_download(download_url, script);
    }
    for (const auto& [script, answer] : c.answers) {
      fakes.set_answer(script, answer);
    }
    auto resolver = ProxyResolver::create({}, fakes.services(env(c.environment)));
    EXPECT_EQ(text(resolver->resolve(url(c.url))), c.expected);
    EXPECT_EQ(fakes.platform->settings_reads(), c.settings_reads);
    if (!c.settings.auto_detect) {
      EXPECT_EQ(fakes.platform->dhcp_queries(), 0u);
      EXPECT_EQ(fakes.wpad_runs(), 0u);
    }
  }
}

TEST(ResolverSources, DhcpScriptSkipsWpadAndWpadRunsWhenDhcpGivesNothing) {
  struct Case {
    const char* name;
    std::optional<std::string> dhcp_text;  // absent: the download fails
    std::size_t wpad_runs;
  };
  const Case cases[] = {
      {"accepted DHCP script", pac("dhcp"), 0},
      {"DHCP text that is no PAC script", "var x = 1;", 1},
      {"failed DHCP download", std::nullopt, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fakes fakes;
    fakes.platform->set_settings(settings(true));
    fakes.platform->set_dhcp(std::optional<std::string>(kDhcpUrl));
    if (c.dhcp_text) {
      fakes.set_download(kDhcpUrl, *c.dhcp_text);
    }
    fakes.set_answer(pac("dhcp"), "PROXY d:1");
    auto resolver = ProxyResolver::create({}, fakes.services());
    (void)resolver->resolve(url("http://a.test/"));
    EXPECT_EQ(fakes.wpad_runs(), c.wpad_runs);
    EXPECT_EQ(fakes.downloads(), std::vector<std::string>{kDhcpUrl});
  }
}

TEST(ResolverSources, FailedDhcpQueryCountsAsNoUrl) {
  Fakes fakes;
  fakes.platform->set_settings(settings(true));
  fakes.platform->set_dhcp(common::fail(std::string("DHCP query failed")));
  fakes.set_wpad(AutoConfigOutcome::found_script(kWpadUrl, pac("wpad")));
  fakes.set_answer(pac("wpad"), "PROXY w:1");
  quellor::log::Capture capture;
  auto resolver = ProxyResolver::create({}, fakes.services());
  EXPECT_EQ(text(resolver->resolve(url("http://a.test/"))), "HTTP w:1");
  EXPECT_TRUE(fakes.downloads().empty());
  for (const Record& record : capture.records()) {
    EXPECT_EQ(record.message.find("DHCP query failed"), std::string::npos) << record.message;
  }
}

TEST(ResolverSources, LogLinesOfTheAutoConfigurationSteps) {
  struct Case {
    const char* name;
    bool auto_detect;
    std::optional<std::string> dhcp_text;    // with auto_detect: DHCP advertises kDhcpUrl
    std::optional<std::string> config_text;  // absent: the configured download fails
    std::vector<Record> expected;
  };
  const Case cases[] = {
      {"DHCP download fails",
       true,
       std::nullopt,
       pac("config"),
       {{Level::Debug, Target::Resolver,
         "WPAD: failed to fetch PAC script: http://dhcp.test/wpad.dat: no such script"}}},
      {"DHCP text is no PAC script",
       true,
       "var x = 1;",
       pac("config"),
       {{Level::Warning, Target::Resolver,
         "WPAD: DHCP URL http://dhcp.test/wpad.dat does not look like a PAC script"}}},
      {"DHCP script accepted but failing, configured script answers",
       true,
       pac("failing"),
       pac("config"),
       {{Level::Info, Target::Resolver, "WPAD: using DHCP URL http://dhcp.test/wpad.dat"},
        {Level::Warning, Target::Resolver,
         "PAC evaluation failed, falling back: PAC evaluation failed: no answer for this "
         "script"}}},
      {"configured download fails",
       false,
       std::nullopt,
       std::nullopt,
       {{Level::Warning, Target::Resolver,
         "failed to fetch PAC script: http://config.test/proxy.pac: no such script"}}},
      {"configured script times out",
       false,
       std::nullopt,
       pac("slow"),
       {{Level::Warning, Target::Resolver,
         "PAC evaluation failed, falling back: PAC evaluation timed out"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fakes fakes;
    fakes.platform->set_settings(settings(c.auto_detect, kConfigUrl));
    fakes.platform->set_dhcp(std::optional<std::string>(kDhcpUrl));
    if (c.dhcp_text) {
      fakes.set_download(kDhcpUrl, *c.dhcp_text);
    }
    if (c.config_text) {
      fakes.set_download(kConfigUrl, *c.config_text);
    }
    fakes.set_answer(pac("config"), "PROXY c:1");
    fakes.set_answer(pac("slow"), Result(common::fail(ProxyError::timeout())));
    quellor::log::Capture capture;
    auto resolver = ProxyResolver::create({}, fakes.services());
    (void)resolver->resolve(url("http://a.test/"));
    std::vector<Record> logged;
    for (const Record& record : capture.records()) {
      if (record.target == Target::Resolver) {
        logged.push_back(record);
      }
    }
    EXPECT_EQ(logged, c.expected);
  }
}

TEST(ResolverSources, ConfiguredTextIsEvaluatedEvenIfItDoesNotLookLikePac) {
  Fakes fakes;
  fakes.platform->set_settings(settings(false, kConfigUrl));
  fakes.set_download(kConfigUrl, "var odd = 1;");
  fakes.set_answer("var odd = 1;", "PROXY odd:1");
  auto resolver = ProxyResolver::create({}, fakes.services());
  EXPECT_EQ(text(resolver->resolve(url("http://a.test/"))), "HTTP odd:1");
  // The report checks the same text and refuses it.
  const quellor::SystemProxyReport report = resolver->system_settings();
  EXPECT_EQ(report.auto_config_url,
            AutoConfigOutcome::fetch_failed(std::string(kConfigUrl) +
                                            " does not look like a PAC script"));
}

TEST(ResolverSources, EvaluationIsGivenTheScriptUrlSettingsAndLocalAddress) {
  Fakes fakes;
  fakes.platform->set_settings(settings(false, kConfigUrl));
  fakes.set_download(kConfigUrl, pac("config"));
  fakes.set_answer(pac("config"), "PROXY c:1");

  auto defaults = ProxyResolver::create({}, fakes.services());
  (void)defaults->resolve(url("https://user:pw@a.test:8443/p?q#f"));
  ResolverOptions options;
  options.pac_eval_timeout = 5s;
  options.pac_engine = 3;
  fakes.set_local_address(std::nullopt);
  auto custom = ProxyResolver::create(options, fakes.services());
  (void)custom->resolve(url("http://b.test/"));

  const std::vector<Evaluation> evaluations = fakes.evaluations();
  ASSERT_EQ(evaluations.size(), 2u);
  EXPECT_EQ(evaluations[0].script, pac("config"));
  EXPECT_EQ(evaluations[0].url, "https://user:pw@a.test:8443/p?q#f");
  EXPECT_EQ(evaluations[0].local_address, "192.0.2.7");
  EXPECT_EQ(evaluations[0].timeout, 2s);
  EXPECT_EQ(evaluations[0].engine, 0);
  EXPECT_EQ(evaluations[1].local_address, std::nullopt);
  EXPECT_EQ(evaluations[1].timeout, 5s);
  EXPECT_EQ(evaluations[1].engine, 3);
  // The download limits: 3 s for the configured URL.
  EXPECT_EQ(fakes.download_limits(), (std::vector<std::chrono::nanoseconds>{3s, 3s}));
}

TEST(ResolverSources, AutoDetectionUsesTheWpadLimits) {
  Fakes fakes;
  fakes.platform->set_settings(settings(true));
  fakes.platform->set_dhcp(std::optional<std::string>(kDhcpUrl));
  auto resolver = ProxyResolver::create({}, fakes.services());
  (void)resolver->resolve(url("http://a.test/"));
  EXPECT_EQ(fakes.download_limits(), std::vector<std::chrono::nanoseconds>{2s});
  EXPECT_EQ(
      fakes.wpad_limits(),
      (std::vector<std::pair<std::chrono::nanoseconds, std::chrono::nanoseconds>>{{300ms, 2s}}));
}

TEST(ResolverSources, UrlWithoutHostFailsBeforeAnySource) {
  struct Case {
    const char* url;
    const char* payload;
  };
  const Case cases[] = {
      {"data:text/plain,hello", "data:text/plain,hello"},
      {"file:///etc/hosts", "file:///etc/hosts"},
      // The text ends up in logs and reports: a password is masked, the rest stays.
      {"foo://user:secret@/x#frag", "foo://user:***@/x#frag"},
      {"foo://user@/x", "foo://user@/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Fakes fakes;
    fakes.platform->set_settings(settings(true, kConfigUrl, "m.test:8080"));
    auto resolver = ProxyResolver::create({}, fakes.services(env({{"all_proxy", "env.test:1"}})));
    const Result result = resolver->resolve(url(c.url));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), ProxyError::invalid_url(c.payload));
    EXPECT_EQ(resolver->evaluate_script(pac("x"), url(c.url)).error(),
              ProxyError::invalid_url(c.payload));
    EXPECT_EQ(fakes.platform->settings_reads(), 0u);
    EXPECT_TRUE(fakes.evaluations().empty());
  }
}

// A refused variable is named once, when the resolver is built, with why and never with its
// value (which may hold a password); its failures are not kept in the result cache.
TEST(ResolverSources, ARefusedVariableIsNamedOnceAndFailsEveryTime) {
  quellor::log::Capture log;
  Fakes fakes;
  auto resolver = ProxyResolver::create(
      {}, fakes.services(env({{"HTTPS_PROXY", "http://ann:hunter2@"},
                              {"http_proxy", " "},
                              {"all_proxy", "http://ann:50%@p.test"}})));
  EXPECT_EQ(log.records(),
            (std::vector<Record>{
                {Level::Warning, Target::Resolver,
                 "proxy variable HTTPS_PROXY refused (proxy value is empty or has no host): the "
                 "requests it governs fail"},
                {Level::Warning, Target::Resolver,
                 "proxy variable all_proxy refused (proxy user name or password is not "
                 "percent-encoded UTF-8): the requests it governs fail"}}));
  log.clear();
  const std::string https_error =
      "error: invalid proxy configuration: HTTPS_PROXY: proxy value is empty or has no host";
  EXPECT_EQ(text(resolver->resolve(url("https://a.test/"))), https_error);
  EXPECT_EQ(text(resolver->resolve(url("https://a.test/"))), https_error);
  EXPECT_EQ(resolver->cached(url("https://a.test/")), std::nullopt);
  EXPECT_EQ(text(resolver->resolve(url("wss://a.test/"))), https_error);
  // The blank http_proxy is unset, so all_proxy governs http URLs.
  EXPECT_EQ(text(resolver->resolve(url("http://a.test/"))),
            "error: invalid proxy configuration: all_proxy: proxy user name or password is not "
            "percent-encoded UTF-8");
  EXPECT_EQ(fakes.platform->settings_reads(), 0u);
  EXPECT_TRUE(log.records().empty());
}

TEST(ResolverSystemSettings, ReportsEachAutoConfigurationAttempt) {
  using Expected = common::Expected<std::optional<std::string>, std::string>;
  struct Case {
    const char* name;
    bool auto_detect;
    Expected dhcp;
    AutoConfigOutcome wpad;
    std::optional<std::string> config_url;
    std::map<std::string, std::string> downloads;
    AutoConfigOutcome expected_dhcp;
    AutoConfigOutcome expected_wpad;
    AutoConfigOutcome expected_config;
    std::optional<quellor::FoundScript> expected_effective;
  };
  const auto found = [](const char* u, const std::string& s) {
    return AutoConfigOutcome::found_script(u, s);
  };
  const auto of = AutoConfigOutcome::of;
  const Case cases[] = {
      {"auto-detection off, no URL",
       false,
       Expected(std::optional<std::string>(kDhcpUrl)),
       found(kWpadUrl, pac("wpad")),
       std::nullopt,
       {},
       of(AutoConfigStatus::Disabled),
       of(AutoConfigStatus::Disabled),
       of(AutoConfigStatus::NoUrl),
       std::nullopt},
      {"DHCP query fails",
       true,
       Expected(common::fail(std::string("no DHCP"))),
       of(AutoConfigStatus::NothingFound),
       std::nullopt,
       {},
       AutoConfigOutcome::lookup_failed("no DHCP"),
       of(AutoConfigStatus::NothingFound),
       of(AutoConfigStatus::NoUrl),
       std::nullopt},
      {"DHCP advertises nothing, WPAD finds a script",
       true,
       Expected(std::nullopt),
       found(kWpadUrl, pac("wpad")),
       std::nullopt,
       {},
       of(AutoConfigStatus::NothingFound),
       found(kWpadUrl, pac("wpad")),
       of(AutoConfigStatus::NoUrl),
       quellor::FoundScript{kWpadUrl, pac("wpad")}},
      {"DHCP download fails",
       true,
       Expected(std::optional<std::string>(kDhcpUrl)),
       of(AutoConfigStatus::NothingFound),
       std::nullopt,
       {},
       AutoConfigOutcome::fetch_failed(
           "failed to fetch PAC script: http://dhcp.test/wpad.dat: no such script"),
       of(AutoConfigStatus::NothingFound),
       of(AutoConfigStatus::NoUrl),
       std::nullopt},
      {"DHCP text is no script; configured script found",
       true,
       Expected(std::optional<std::string>(kDhcpUrl)),
       of(AutoConfigStatus::NothingFound),
       kConfigUrl,
       {{kDhcpUrl, "var x;"}, {kConfigUrl, pac("config")}},
       AutoConfigOutcome::fetch_failed("http://dhcp.test/wpad.dat does not look like a PAC script"),
       of(AutoConfigStatus::NothingFound),
       found(kConfigUrl, pac("config")),
       quellor::FoundScript{kConfigUrl, pac("config")}},
      {"DHCP script wins over WPAD and configured, and WPAD still runs",
       true,
       Expected(std::optional<std::string>(kDhcpUrl)),
       found(kWpadUrl, pac("wpad")),
       kConfigUrl,
       {{kDhcpUrl, pac("dhcp")}, {kConfigUrl, pac("config")}},
       found(kDhcpUrl, pac("dhcp")),
       found(kWpadUrl, pac("wpad")),
       found(kConfigUrl, pac("config")),
       quellor::FoundScript{kDhcpUrl, pac("dhcp")}},
      {"configured download fails",
       false,
       Expected(std::nullopt),
       of(AutoConfigStatus::NothingFound),
       kConfigUrl,
       {},
       of(AutoConfigStatus::Disabled),
       of(AutoConfigStatus::Disabled),
       AutoConfigOutcome::fetch_failed(
           "failed to fetch PAC script: http://config.test/proxy.pac: no such script"),
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fakes fakes;
    fakes.platform->set_settings(settings(c.auto_detect, c.config_url));
    fakes.platform->set_dhcp(c.dhcp);
    fakes.set_wpad(c.wpad);
    for (const auto& [download_url, script] : c.downloads) {
      fakes.set_download(download_url, script);
    }
    auto resolver = ProxyResolver::create({}, fakes.services());
    const quellor::SystemProxyReport report = resolver->system_settings();
    EXPECT_EQ(report.settings, settings(c.auto_detect, c.config_url));
    EXPECT_EQ(report.dhcp, c.expected_dhcp);
    EXPECT_EQ(report.wpad, c.expected_wpad);
    EXPECT_EQ(report.auto_config_url, c.expected_config);
    EXPECT_EQ(report.effective_script, c.expected_effective);
    EXPECT_EQ(fakes.wpad_runs(), c.auto_detect ? 1u : 0u);
  }
}

TEST(ResolverSystemSettings, DownloadsAfreshAndCarriesTheEnvironmentRecords) {
  Fakes fakes;
  fakes.platform->set_settings(settings(false, kConfigUrl));
  fakes.set_download(kConfigUrl, pac("config"));
  const quellor::EnvProxySettings environment =
      env({{"HTTP_PROXY", "  h.test  "}, {"https_proxy", ""}, {"no_proxy", "a.test"}});
  auto resolver = ProxyResolver::create({}, fakes.services(environment));
  // https: the empty https_proxy counts as unset and leaves it to the settings.
  (void)resolver->resolve(url("https://b.test/"));
  const quellor::SystemProxyReport first = resolver->system_settings();
  const quellor::SystemProxyReport second = resolver->system_settings();
  EXPECT_EQ(first, second);
  // One download for the resolution (then cached), one for each report.
  EXPECT_EQ(fakes.downloads().size(), 3u);
  EXPECT_EQ(first.environment.http_proxy, environment.http_record);
  EXPECT_EQ(first.environment.https_proxy, environment.https_record);
  EXPECT_EQ(first.environment.https_proxy.error, std::string(quellor::kEnvProxyValueRejected));
  EXPECT_EQ(first.environment.all_proxy, environment.all_record);
  EXPECT_FALSE(first.environment.all_proxy.variable);
  EXPECT_EQ(first.environment.no_proxy, environment.no_proxy_record);
}

TEST(ResolverEvaluateScript, ReturnsTheEvaluationUnchanged) {
  Fakes fakes;
  fakes.set_answer(pac("empty"), "");
  fakes.set_answer(pac("proxy"), "PROXY p:1; DIRECT");
  fakes.set_answer(pac("timeout"), Result(common::fail(ProxyError::timeout())));
  auto resolver = ProxyResolver::create({}, fakes.services());
  EXPECT_EQ(text(resolver->evaluate_script(pac("empty"), url("http://a.test/"))), "");
  EXPECT_EQ(text(resolver->evaluate_script(pac("proxy"), url("http://a.test/"))),
            "HTTP p:1; DIRECT");
  EXPECT_EQ(text(resolver->evaluate_script(pac("timeout"), url("http://a.test/"))),
            "error: PAC evaluation timed out");
  const std::vector<Evaluation> evaluations = fakes.evaluations();
  ASSERT_EQ(evaluations.size(), 3u);
  EXPECT_EQ(evaluations[0].local_address, "192.0.2.7");
  EXPECT_EQ(evaluations[0].timeout, 2s);
  // Nothing of it is cached.
  EXPECT_FALSE(resolver->cached(url("http://a.test/")));
}

TEST(ResolverConstruction, WatcherThatCannotStartLeavesTheGenerationAtZero) {
  Fakes fakes;
  fakes.platform->fail_watchers();
  auto resolver = ProxyResolver::create({}, fakes.services());
  fakes.platform->notify_change();
  EXPECT_EQ(resolver->generation(), 0u);
  EXPECT_EQ(text(resolver->resolve(url("http://a.test/"))), "DIRECT");
}

TEST(ResolverConstruction, GenerationCountsSettingsChangesUntilTheResolverGoes) {
  Fakes fakes;
  auto resolver = ProxyResolver::create({}, fakes.services());
  EXPECT_EQ(fakes.platform->live_watchers(), 1u);
  fakes.platform->notify_change();
  fakes.platform->notify_change();
  EXPECT_EQ(resolver->generation(), 2u);
  resolver.reset();
  EXPECT_EQ(fakes.platform->live_watchers(), 0u);
}

// The fake platform, failing the call the test names once.
class ThrowingPlatform final : public quellor::SystemProxyPlatform {
 public:
  explicit ThrowingPlatform(std::shared_ptr<quellor::FakeSystemProxyPlatform> inner)
      : inner_(std::move(inner)) {}

  std::atomic<bool> throw_on_read{false};
  std::atomic<bool> throw_on_dhcp{false};

  quellor::SystemProxySettings read_ie_proxy_settings() override {
    if (throw_on_read.exchange(false)) {
      throw std::runtime_error("settings read failed");
    }
    return inner_->read_ie_proxy_settings();
  }
  common::Expected<std::optional<std::string>, std::string> detect_autoproxy_url() override {
    if (throw_on_dhcp.exchange(false)) {
      throw std::runtime_error("DHCP failed");
    }
    return inner_->detect_autoproxy_url();
  }
  std::vector<std::string> dns_suffixes() override { return inner_->dns_suffixes(); }
  std::unique_ptr<quellor::SettingsWatcher> start_settings_watcher(
      quellor::SettingsChanged on_change) override {
    return inner_->start_settings_watcher(std::move(on_change));
  }

 private:
  std::shared_ptr<quellor::FakeSystemProxyPlatform> inner_;
};

TEST(ResolverFailures, ExceptionUnderACacheLockLeavesTheCacheUsable) {
  Fakes fakes;
  fakes.platform->set_settings(settings(true, {}, "m.test:8080"));
  fakes.set_wpad(AutoConfigOutcome::found_script(kWpadUrl, pac("wpad")));
  fakes.set_answer(pac("wpad"), "PROXY w:1");
  auto platform = std::make_shared<ThrowingPlatform>(fakes.platform);
  quellor::ResolverServices services = fakes.services();
  services.platform = platform;
  auto resolver = ProxyResolver::create({}, services);

  platform->throw_on_read = true;
  EXPECT_THROW((void)resolver->resolve(url("http://a.test/")), std::runtime_error);
  platform->throw_on_dhcp = true;
  EXPECT_THROW((void)resolver->resolve(url("http://a.test/")), std::runtime_error);
  // Both locks were released and their caches are taken over by the next caller.
  EXPECT_EQ(text(resolver->resolve(url("http://a.test/"))), "HTTP w:1");
  EXPECT_EQ(text(resolver->resolve(url("http://b.test/"))), "HTTP w:1");
  EXPECT_EQ(fakes.wpad_runs(), 1u);
}

TEST(LocalAddressProbe, ReadsTheSocketsOwnAddress) {
  // A loopback target keeps the probe on this machine; nothing is sent either way.
  EXPECT_EQ(quellor::probe_local_address("127.0.0.1", 9), "127.0.0.1");
  EXPECT_EQ(quellor::probe_local_address("not an address", 53), std::nullopt);
  EXPECT_EQ(quellor::probe_local_address("::1", 53), std::nullopt);
}

}  // namespace
