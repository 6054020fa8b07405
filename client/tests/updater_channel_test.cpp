// The updater: its version order and release record as tables, and update_check and
// update_install through the dispatcher against the service double (TLS with the test CA), each
// with a proxy selection of its own.
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client_test_support.h"
#include "eventually.h"
#include "http_test_support.h"
#include "network/http/capped_body.h"
#include "network_test_support.h"
#include "pac_fetch_server.h"
#include "peer_process.h"
#include "updater/body_limits.h"
#include "updater/package_download.h"
#include "updater/release_record.h"
#include "updater/semantic_version.h"
#include "updater_test_support.h"

namespace {

using namespace updater_test;
using client::updater::compare_versions;
using client::updater::parse_semantic_version;
using client::updater::read_release_record;
using client_test::describe;
using client_test::json_payload;

// ---- the version order ----

TEST(SemanticVersion, SyntaxIsStrict) {
  const char* valid[] = {"0.0.0",
                         "1.2.3",
                         "10.20.30",
                         "1.0.0-alpha",
                         "1.0.0-alpha.1",
                         "1.0.0-0.3.7",
                         "1.0.0-x-y-z.--",
                         "1.0.0+20130313144700",
                         "1.0.0-beta+exp.sha.5114f85",
                         "1.0.0+0001",
                         "18446744073709551615.0.0"};
  const char* invalid[] = {"",
                           "1",
                           "1.2",
                           "1.2.3.4",
                           "01.2.3",
                           "1.02.3",
                           "1.2.03",
                           "v1.2.3",
                           "1.2.3-",
                           "1.2.3+",
                           "1.2.3-01",
                           "1.2.3-a..b",
                           "1.2.3-a_b",
                           "1.2.3+a..b",
                           " 1.2.3",
                           "1.2.3 ",
                           "-1.2.3",
                           "1.2.-3",
                           "18446744073709551616.0.0",
                           "1.2.3-\xc3\xa9"};
  for (const char* text : valid) {
    EXPECT_TRUE(parse_semantic_version(text)) << text;
  }
  for (const char* text : invalid) {
    EXPECT_FALSE(parse_semantic_version(text)) << text;
  }
}

TEST(SemanticVersion, OrderRanksCoreThenPreReleaseThenBuild) {
  // Each pair ranks strictly ascending; the order must agree both ways round.
  const std::pair<const char*, const char*> ascending[] = {
      {"1.0.0", "2.0.0"},
      {"2.0.0", "2.1.0"},
      {"2.1.0", "2.1.1"},
      {"1.9.0", "1.10.0"},
      {"1.0.0-alpha", "1.0.0"},
      {"1.0.0-alpha", "1.0.0-alpha.1"},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta"},
      {"1.0.0-alpha.beta", "1.0.0-beta"},
      {"1.0.0-beta", "1.0.0-beta.2"},
      {"1.0.0-beta.2", "1.0.0-beta.11"},
      {"1.0.0-beta.11", "1.0.0-rc.1"},
      {"1.0.0-RC.1", "1.0.0-rc.1"},
      {"1.0.0-99999999999999999999", "1.0.0-100000000000000000000"},
      {"1.0.0-rc.1+build.9", "1.0.0"},
      {"1.0.0", "1.0.0+build"},
      {"1.0.0+build", "1.0.0+build.1"},
      {"1.0.0+2", "1.0.0+10"},
      {"1.0.0+10", "1.0.0+a"},
      {"1.0.0+A", "1.0.0+a"},
  };
  for (const auto& [low, high] : ascending) {
    SCOPED_TRACE(std::string(low) + " < " + high);
    const auto a = parse_semantic_version(low);
    const auto b = parse_semantic_version(high);
    ASSERT_TRUE(a && b);
    EXPECT_LT(compare_versions(*a, *b), 0);
    EXPECT_GT(compare_versions(*b, *a), 0);
  }
  for (const char* text : {"1.0.0-rc.1", "1.0.0+007"}) {
    EXPECT_EQ(compare_versions(*parse_semantic_version(text), *parse_semantic_version(text)), 0);
  }
  // Leading zeros of a numeric build identifier do not count.
  EXPECT_EQ(
      compare_versions(*parse_semantic_version("1.0.0+007"), *parse_semantic_version("1.0.0+7")),
      0);
}

// ---- the release record ----

// The record's offer as one comparable line: "version|notes|url|signature" or "refused".
std::string offer_of(const std::string& body) {
  const auto offer = read_release_record(body);
  if (!offer) {
    return "refused";
  }
  return offer->version + "|" + offer->notes.value_or("(null)") + "|" + offer->url + "|" +
         offer->signature;
}

TEST(ReleaseRecord, ReadsTheEntryForThisClient) {
  const std::string tar = R"({"url":"https://u.test/tar","signature":"S-tar"})";
  const std::string plain = R"({"url":"http://u.test/plain","signature":"S-plain"})";
  struct Case {
    const char* name;
    std::string body;
    std::string expected;
  };
  const Case cases[] = {
      {"tar entry preferred",
       R"({"version":"1.2.3","notes":"n","platforms":{"linux-x86_64":)" + plain +
           R"(,"linux-x86_64-tar":)" + tar + "}}",
       "1.2.3|n|https://u.test/tar|S-tar"},
      {"only the plain key", R"({"version":"1.2.3","platforms":{"linux-x86_64":)" + plain + "}}",
       "1.2.3|(null)|http://u.test/plain|S-plain"},
      {"a tar entry without signature falls through",
       R"({"version":"1.2.3","platforms":{"linux-x86_64-tar":{"url":"https://u.test/tar"},)"
       R"("linux-x86_64":)" +
           plain + "}}",
       "1.2.3|(null)|http://u.test/plain|S-plain"},
      {"only a windows key", R"({"version":"1.2.3","platforms":{"windows-x86_64":)" + tar + "}}",
       "refused"},
      {"top-level form",
       R"({"version":"v1.2.3","notes":null,"pub_date":"2026-01-01T00:00:00Z",)"
       R"("url":"https://u.test/top","signature":"S-top","extra":[1]})",
       "1.2.3|(null)|https://u.test/top|S-top"},
      {"platforms wins over the top level",
       R"({"version":"1.2.3","url":"https://u.test/top","signature":"S-top","platforms":{}})",
       "refused"},
      {"leading v characters",
       R"({"version":"vv1.2.3-rc.1","url":"https://u.test/a",)"
       R"("signature":"s"})",
       "1.2.3-rc.1|(null)|https://u.test/a|s"},
      {"a repeated key keeps its last value",
       R"({"version":"9.9.9","version":"1.2.4","url":"https://u.test/a","signature":"s"})",
       "1.2.4|(null)|https://u.test/a|s"},
      {"version not SemVer", R"({"version":"1.2","url":"https://u.test/a","signature":"s"})",
       "refused"},
      {"version a number", R"({"version":1,"url":"https://u.test/a","signature":"s"})", "refused"},
      {"no version", R"({"url":"https://u.test/a","signature":"s"})", "refused"},
      {"notes a number",
       R"({"version":"1.2.3","notes":5,"url":"https://u.test/a","signature":"s"})", "refused"},
      {"pub_date an object",
       R"({"version":"1.2.3","pub_date":{},"url":"https://u.test/a","signature":"s"})", "refused"},
      {"platforms not an object", R"({"version":"1.2.3","platforms":[)" + tar + "]}", "refused"},
      {"platforms null",
       R"({"version":"1.2.3","platforms":null,"url":"https://u.test/a",)"
       R"("signature":"s"})",
       "refused"},
      {"no top-level signature", R"({"version":"1.2.3","url":"https://u.test/a"})", "refused"},
      {"url not http or https", R"({"version":"1.2.3","url":"ftp://u.test/a","signature":"s"})",
       "refused"},
      {"url relative", R"({"version":"1.2.3","url":"/a","signature":"s"})", "refused"},
      {"not an object", R"(["1.2.3"])", "refused"},
      {"not JSON", "version=1.2.3", "refused"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(offer_of(c.body), c.expected) << c.name;
  }
}

// ---- the commands through the dispatcher ----

// An application whose updater plugin points at the site, with a selection over a resolver
// that answers DIRECT (loopback targets never ask it).
struct UpdaterApp {
  explicit UpdaterApp(client::UpdaterPlugin plugin) {
    plugin.selection = selection.get();
    client::AppBuilder builder = client::client_builder();
    builder.plugin(std::move(plugin));
    t = client_test::make_test_app(std::move(builder));
  }

  std::string check() { return answer("update_check", "{}"); }
  std::string install(const std::string& expected) {
    nlohmann::json args = {{"expectedVersion", expected}};
    return answer("update_install", args.dump());
  }
  // Both fetch the release record, up to 1 MiB of it, from the site; the answer is given the tests'
  // whole patience, and a command that outlasts it is told apart from one that failed.
  std::string answer(const std::string& command, const std::string& args) {
    std::future<client_test::Reply> reply =
        client_test::start_call(*t.app, "main", command, json_payload(args));
    if (reply.wait_for(test_support::kPatience) != std::future_status::ready) {
      return "no answer in time";
    }
    return describe(reply.get());
  }

  network_test::Fixture fakes;
  std::unique_ptr<client::network::ProxySelection> selection = fakes.selection();
  client_test::TestApp t;
};

// Where the records below offer their package: a loopback port reserved and closed again, so an
// install that gets as far as the download is refused there, whatever listens on this machine.
const std::string& refused_package_url() {
  static const std::string url =
      "https://127.0.0.1:" + std::to_string(test_support::free_loopback_port()) + "/p.tar";
  return url;
}

// A record offering 1.0.6 whose signature text makes it `size` bytes long.
std::string record_of_size(std::uint64_t size) {
  const std::string head =
      R"({"version":"1.0.6","url":")" + refused_package_url() + R"(","signature":")";
  return head + std::string(size - head.size() - 2, 's') + "\"}";
}

const std::string kCheckFailed = R"(rejected {"code":"updater_check_failed"})";
const std::string kMismatch = R"(rejected {"code":"updater_version_mismatch"})";
const std::string kInstallFailed = R"(rejected {"code":"updater_install_failed"})";

TEST(UpdaterCommands, ChannelAnswersAndWhatTheCommandsMakeOfThem) {
  struct Case {
    const char* name;
    nlohmann::json answer;
    std::string check;
  };
  const auto record = [](const char* version, nlohmann::json notes = nullptr) {
    nlohmann::json r = {{"version", version}, {"url", refused_package_url()}, {"signature", "s"}};
    if (!notes.is_null()) {
      r["notes"] = notes;
    }
    return nlohmann::json{{"body", r.dump()}};
  };
  const Case cases[] = {
      {"204", {{"status", 204}, {"framing", "none"}}, "value null"},
      {"a newer release", record("1.0.6", "fixes"), R"(value {"version":"1.0.6","notes":"fixes"})"},
      {"without notes", record("1.0.6"), R"(value {"version":"1.0.6","notes":null})"},
      {"leading v", record("v1.2.3"), R"(value {"version":"1.2.3","notes":null})"},
      {"a pre-release of the next patch", record("1.0.6-rc.1"),
       R"(value {"version":"1.0.6-rc.1","notes":null})"},
      {"the running version", record("1.0.5"), "value null"},
      {"the running version with build metadata", record("1.0.5+b1"),
       R"(value {"version":"1.0.5+b1","notes":null})"},
      {"an older release", record("1.0.4"), "value null"},
      {"a pre-release of the running version", record("1.0.5-rc.1"), "value null"},
      {"500", {{"status", 500}, {"body", "{}"}}, kCheckFailed},
      {"a malformed record", {{"body", R"({"version":"1.0.6"})"}}, kCheckFailed},
      {"a record of 1 MiB + 1 bytes",
       {{"body", record_of_size(client::updater::kReleaseRecordLimit + 1)},
        {"framing", "chunked"},
        {"chunk_size", 65536}},
       kCheckFailed},
  };
  Site site;
  UpdaterApp app(site.plugin());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    site.service().script("GET", kChannelPath, c.answer);
    EXPECT_EQ(app.check(), c.check);
    // The install asks again: no offer is a mismatch, a failed check keeps its code.
    const std::string install = app.install("1.0.6");
    if (c.check == "value null") {
      EXPECT_EQ(install, kMismatch);
    } else if (c.check == kCheckFailed) {
      EXPECT_EQ(install, kCheckFailed);
    }
  }
  // Nothing but the channel was asked for: no download was ever started.
  for (const std::string& target : site.targets()) {
    EXPECT_EQ(target, kChannelPath);
  }
}

TEST(UpdaterCommands, RecordCapAdmitsARecordOfExactlyTheCap) {
  Site site;
  UpdaterApp app(site.plugin());
  site.service().script(
      "GET", kChannelPath,
      {{"body", record_of_size(client::updater::kReleaseRecordLimit)}, {"framing", "chunked"}});
  EXPECT_EQ(app.check(), R"(value {"version":"1.0.6","notes":null})");
}

TEST(UpdaterCommands, ARedirectIsNotFollowed) {
  Site site;
  UpdaterApp app(site.plugin());
  site.service().script(
      "GET", kChannelPath,
      {{"status", 302}, {"headers", ServiceDouble::header_lines({{"Location", "/elsewhere"}})}});
  EXPECT_EQ(app.check(), kCheckFailed);
  EXPECT_EQ(site.targets(), std::vector<std::string>{kChannelPath});
}

TEST(UpdaterCommands, RequestsAskForJsonThenForThePackage) {
  Site site;
  const UpdatePackage package = site.package(kOffered, keys().release);
  site.serve_record(site.record(kOffered, package.signature_text));
  // A 404 stops the install after its download was asked for.
  UpdaterApp app(site.plugin());
  EXPECT_EQ(app.install(std::string(kOffered)), kInstallFailed);
  const std::vector<ServiceDouble::Request> requests = site.service().requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto accept_lines = [](const ServiceDouble::Request& request) {
    std::vector<std::string> lines;
    for (const std::string& line : request.header_lines) {
      if (common::ascii_lower(line).starts_with("accept")) {
        lines.push_back(line);
      }
    }
    return lines;
  };
  EXPECT_EQ(requests[0].target, kChannelPath);
  EXPECT_EQ(accept_lines(requests[0]), std::vector<std::string>{"Accept: application/json"});
  EXPECT_EQ(requests[1].target, "/packages/update.tar");
  EXPECT_EQ(accept_lines(requests[1]),
            std::vector<std::string>{"Accept: application/octet-stream"});
  EXPECT_TRUE(site.install_unchanged());
}

TEST(UpdaterCommands, OriginDecidesBeforeAnythingIsSent) {
  Site site;
  struct Case {
    const char* name;
    std::string origin;
    std::string answer;
  };
  const Case cases[] = {
      {"plain http", "http://127.0.0.1:" + std::to_string(site.service().http_port()),
       kCheckFailed},
      {"not a URL", "not an origin", R"(rejected {"code":"updater_unconfigured"})"},
      {"a bad port", "https://127.0.0.1:99999", R"(rejected {"code":"updater_unconfigured"})"},
  };
  site.serve_record(site.record(kOffered, "s"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdaterApp app(site.plugin(c.origin));
    EXPECT_EQ(app.check(), c.answer);
    EXPECT_EQ(app.install(std::string(kOffered)), c.answer);
  }
  EXPECT_TRUE(site.service().requests().empty());
}

TEST(UpdaterCommands, ExpectedVersionMustMatchByteForByte) {
  Site site;
  UpdaterApp app(site.plugin());
  for (const char* offered : {"1.0.6", "1.0.6-rc.1"}) {
    site.serve_record(site.record(offered, "s"));
    for (const std::string expected : {"v" + std::string(offered), std::string(offered) + " ",
                                       std::string("1.0.6-RC.1"), std::string("1.0.7")}) {
      SCOPED_TRACE(std::string(offered) + " against \"" + expected + "\"");
      EXPECT_EQ(app.install(expected), kMismatch);
    }
  }
  for (const std::string& target : site.targets()) {
    EXPECT_EQ(target, kChannelPath);
  }
}

TEST(UpdaterCommands, FailedInstallsLeaveTheInstallAlone) {
  Site site;
  const UpdatePackage good = site.package(kOffered, keys().release);
  const UpdatePackage other_key = site.package(kOffered, keys().other);
  const UpdatePackage older = site.package("1.0.4", keys().release);
  Bytes changed = good.archive;
  changed[changed.size() / 3] ^= 0x01;
  struct Case {
    const char* name;
    std::string signature;
    std::optional<Bytes> archive;  // absent: the download is answered 404
    nlohmann::json extra = nlohmann::json::object();
  };
  const Case cases[] = {
      {"signed with another key", other_key.signature_text, other_key.archive},
      {"download answered 404", good.signature_text, std::nullopt},
      {"a changed package", good.signature_text, changed},
      {"a signature that is not one", "bm90IGEgc2lnbmF0dXJl", good.archive},
      {"the package's VERSION names an older version", older.signature_text, older.archive},
      // Refused on its head: the body, a byte every ten seconds, would outlast the call.
      {"a declared length of 1 GiB + 1",
       good.signature_text,
       good.archive,
       {{"content_length", client::updater::kPackageLimit + 1},
        {"trickle", {{"bytes", 1}, {"interval", 10}}}}},
  };
  UpdaterApp app(site.plugin());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    site.serve_record(site.record(kOffered, c.signature));
    if (c.archive) {
      site.serve_package("/packages/update.tar", *c.archive, c.extra);
    } else {
      site.service().script("GET", "/packages/update.tar", nullptr);
    }
    EXPECT_EQ(app.install(std::string(kOffered)), kInstallFailed);
    EXPECT_TRUE(site.install_unchanged());
  }
  // An unusable key refuses every package, the good one included.
  client::UpdaterPlugin keyless = site.plugin();
  keyless.pubkey = "not a key";
  UpdaterApp without_key(keyless);
  site.serve_record(site.record(kOffered, good.signature_text));
  site.serve_package("/packages/update.tar", good.archive);
  EXPECT_EQ(without_key.install(std::string(kOffered)), kInstallFailed);
  EXPECT_TRUE(site.install_unchanged());
}

// ---- the time limits ----

TEST(UpdaterLimits, TheWholeDownloadLimitFollowsTheDeclaredSizeAboveAFloor) {
  using std::chrono::milliseconds;
  const client::UpdaterLimits defaults;
  EXPECT_EQ(defaults.check, milliseconds(30'000));
  EXPECT_EQ(defaults.download_idle, milliseconds(30'000));
  struct Case {
    const char* name;
    std::optional<std::uint64_t> declared;
    std::uint64_t rate;
    milliseconds expected;
  };
  constexpr std::uint64_t kCap = client::updater::kPackageLimit;
  const Case cases[] = {
      {"an empty package: the floor", 0, defaults.download_min_rate, defaults.download_floor},
      {"just under the floor", 119 * 32 * 1024, 32 * 1024, milliseconds(120'000)},
      {"just over the floor", 121 * 32 * 1024, 32 * 1024, milliseconds(121'000)},
      {"300 MB at 32 KiB/s", 300'000'000, 32 * 1024, milliseconds(9'155'274)},
      {"rounded up to the next millisecond", 400'000, 3, milliseconds(133'333'334)},
      {"undeclared: as long as the largest package", std::nullopt, 32 * 1024,
       milliseconds(32'768'000)},
      {"declared beyond the cap counts as the cap", kCap * 4, 32 * 1024, milliseconds(32'768'000)},
      {"a rate of 0 counts as 1", 5, 0, milliseconds(120'000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client::UpdaterLimits limits;
    limits.download_min_rate = c.rate;
    EXPECT_EQ(client::whole_download_limit(limits, c.declared), c.expected);
  }
}

// A channel or a package server that holds its answer, stops sending or sends too slowly ends
// the command with its own failure code once a limit passes, long before the server would go on;
// nothing is installed from a package cut short. The limits are shortened for the test.
TEST(UpdaterCommands, TransfersThatStallOrCrawlFailWithTheCommandsCode) {
  using namespace std::chrono_literals;
  Site site;
  const UpdatePackage good = site.package(kOffered, keys().release);
  const auto trickle = [](int bytes, double interval) {
    return nlohmann::json{{"trickle", {{"bytes", bytes}, {"interval", interval}}}};
  };
  // The limit a case runs out. The others are out of its reach, so that a command whose limit is
  // not kept outlasts the call's patience instead of ending by another limit.
  enum class Limit { check, idle, whole };
  struct Case {
    const char* name;
    std::optional<nlohmann::json> channel;  // absent: the record of the good package
    std::optional<nlohmann::json> package;  // extra answer keys for the package
    std::string check;
    std::string install;
    Limit ends_by;
  };
  const Case cases[] = {
      {"the channel never answers", nlohmann::json{{"never", true}}, std::nullopt, kCheckFailed,
       kCheckFailed, Limit::check},
      {"the channel's record stops after its head",
       nlohmann::json{{"body", site.record(kOffered, good.signature_text).dump()},
                      {"trickle", {{"bytes", 8}, {"interval", 60}}}},
       std::nullopt, kCheckFailed, kCheckFailed, Limit::check},
      {"the package never answers", std::nullopt, nlohmann::json{{"never", true}},
       R"(value {"version":"1.0.6","notes":"what changed"})", kInstallFailed, Limit::idle},
      {"the package stops halfway", std::nullopt, trickle(int(good.archive.size() / 2), 60),
       R"(value {"version":"1.0.6","notes":"what changed"})", kInstallFailed, Limit::idle},
      // About half a minute for the whole package at this pace, beyond the call's patience.
      {"the package crawls, a piece well within the idle limit each time", std::nullopt,
       trickle(16, 0.05), R"(value {"version":"1.0.6","notes":"what changed"})", kInstallFailed,
       Limit::whole},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client::UpdaterPlugin plugin = site.plugin();
    // The check's limit covers its whole answer; the download's idle limit each wait for bytes,
    // and its whole limit here is the floor (the rate makes the size count for nothing). Running
    // out is the case's outcome whenever it comes, so the case's own limit may be short.
    plugin.limits.check = c.ends_by == Limit::check ? 800ms : test_support::kPatience;
    plugin.limits.download_idle = c.ends_by == Limit::idle ? 800ms : network_test::kForever;
    plugin.limits.download_floor = c.ends_by == Limit::whole ? 1500ms : network_test::kForever;
    plugin.limits.download_min_rate = 1'000'000'000;
    UpdaterApp app(plugin);
    if (c.channel) {
      site.service().script("GET", kChannelPath, *c.channel);
    } else {
      site.serve_record(site.record(kOffered, good.signature_text));
    }
    site.serve_package("/packages/update.tar", good.archive,
                       c.package.value_or(nlohmann::json::object()));
    EXPECT_EQ(app.check(), c.check);
    EXPECT_EQ(app.install(std::string(kOffered)), c.install);
    EXPECT_TRUE(site.install_unchanged());
  }
}

// The package download on its own: a slow but steady body finishes when its declared size allows
// the time, and fails at the floor when it does not; a body that stops fails at the idle limit.
TEST(UpdaterDownload, TheWholeLimitGrowsWithTheDeclaredSize) {
  using namespace std::chrono_literals;
  Site site;
  // 20 pieces of 1000 bytes, one every 50 ms: about a second in all.
  site.service().script("GET", "/steady",
                        {{"body_size", 20000},
                         {"body_fill", "p"},
                         {"trickle", {{"bytes", 1000}, {"interval", 0.05}}}});
  site.service().script("GET", "/stopping",
                        {{"body_size", 20000},
                         {"body_fill", "p"},
                         {"trickle", {{"bytes", 1000}, {"interval", 60}}}});
  network_test::Fixture fakes;
  const std::unique_ptr<client::network::ProxySelection> selection = fakes.selection();
  kit::Runtime runtime(network_test::test_runtime());
  const auto download = [&](const std::string& path, client::UpdaterLimits limits) {
    client::UpdaterPlugin plugin = site.plugin();
    plugin.selection = selection.get();
    plugin.limits = limits;
    const std::optional<std::string> body = network_test::run(
        runtime, client::updater::download_package(plugin, http_test::url(site.origin() + path)));
    return body ? "whole, " + std::to_string(body->size()) + " bytes" : std::string("failed");
  };
  client::UpdaterLimits limits;
  limits.download_idle = 5s;
  limits.download_floor = 200ms;
  limits.download_min_rate = 1'000;  // 20000 bytes: 20 s
  EXPECT_EQ(download("/steady", limits), "whole, 20000 bytes");
  limits.download_min_rate = 1'000'000'000;  // the floor alone
  EXPECT_EQ(download("/steady", limits), "failed");
  // The whole limit far beyond the patience (2000 s): only the idle limit can end this one.
  limits.download_idle = 500ms;
  limits.download_min_rate = 10;
  EXPECT_EQ(download("/stopping", limits), "failed");
}

// A body that grows past the cap while it is read is refused; one of exactly the cap is whole.
TEST(UpdaterCappedBody, RefusesABodyGrowingPastItsCap) {
  Site site;
  site.service().script("GET", "/body",
                        {{"body_size", 300000}, {"framing", "chunked"}, {"chunk_size", 70000}});
  kit::Runtime runtime(network_test::test_runtime());
  const auto read = [&](std::uint64_t limit) {
    const auto task = [](client::network::HttpClient client, std::string url,
                         std::uint64_t cap) -> kit::Task<std::optional<std::size_t>> {
      kit::Task<common::Expected<client::network::HttpResponse, client::network::HttpError>>
          sending = client.send(http_test::get(url));
      auto response = co_await std::move(sending);
      if (!response) {
        throw std::runtime_error("no answer");
      }
      kit::Task<common::Expected<std::string, client::network::BodyStop>> reading =
          client::network::read_capped_body(*response, cap);
      const common::Expected<std::string, client::network::BodyStop> body =
          co_await std::move(reading);
      co_return body ? std::optional<std::size_t>(body->size()) : std::nullopt;
    };
    return network_test::run(
        runtime,
        task(http_test::build(http_test::test_config()),
             "https://127.0.0.1:" + std::to_string(site.service().https_port()) + "/body", limit));
  };
  EXPECT_EQ(read(300000), std::optional<std::size_t>(300000));
  EXPECT_EQ(read(299999), std::nullopt);
}

// ---- the route ----

// The channel at an address that is no loopback target, so that the selection decides: a
// configured auto-configuration script that answers 404 leaves no route, and nothing is sent.
TEST(UpdaterRoute, ACheckWithoutARouteSendsNothing) {
  Site site;
  pac_fetch_test::TestServer pac([](const pac_fetch_test::Request&) {
    return pac_fetch_test::Reply{pac_fetch_test::http_response(404, "no script here")};
  });
  auto platform = std::make_shared<quellor::FakeSystemProxyPlatform>();
  platform->set_settings(quellor::make_system_proxy_settings(
      false, "http://127.0.0.1:" + std::to_string(pac.port()) + "/proxy.pac", {}, {}));
  quellor::ResolverServices services;
  services.platform = platform;
  services.environment = quellor::EnvProxySettings::from_environment({});
  services.probe_local_address = [] { return std::optional<std::string>("192.0.2.7"); };
  client::network::ProxySelection selection(client::network::selection_resolver_for(
      quellor::ProxyResolver::create({}, std::move(services))));

  client::UpdaterPlugin plugin =
      site.plugin("https://[::ffff:127.0.0.1]:" + std::to_string(site.service().https_port()));
  site.serve_record(site.record(kOffered, "s"));
  client::AppBuilder builder = client::client_builder();
  plugin.selection = &selection;
  builder.plugin(std::move(plugin));
  client_test::TestApp t = client_test::make_test_app(std::move(builder));
  EXPECT_EQ(describe(client_test::call(*t.app, "main", "update_check", json_payload("{}"))),
            kCheckFailed);
  EXPECT_EQ(describe(client_test::call(*t.app, "main", "update_install",
                                       json_payload(R"({"expectedVersion":"1.0.6"})"))),
            kCheckFailed);
  EXPECT_TRUE(site.service().requests().empty());
}

}  // namespace
