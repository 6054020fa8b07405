// The producer report: how the command layer decodes its argument, the rules its numbers must
// keep, its store in the live port of the test device owner under the preview identifier, and its
// answers on this platform's manager.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/native_services.h"
#include "client_test_support.h"
#include "common/clock.h"
#include "common/json_reader.h"
#include "context/app_identity.h"
#include "native_api/dispatch.h"
#include "neighbour_test_support.h"
#include "support/test_device_owner.h"
#include "tessary_api/tessary_owner.h"
#include "tessary_api/tessary_producer_report.h"
#include "tessary_api/tessary_usb_manager.h"

namespace {

using namespace client::tessary;
using client_test::call;
using client_test::describe;
using client_test::json_payload;
using tessary_test::Kind;
using tessary_test::TestDeviceOwner;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// A connection id that no stream in these tests holds; under a live stream, a report naming it is
// refused with tessary_local_not_ready like any other id that does not match exactly.
constexpr char kConnection[] = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
// 2^53, the first counter value the rules refuse: the rule rows accept 2^53 - 1 and refuse 2^53
// for ticks, entry counts, elapsed time, timing values and drops.
constexpr std::uint64_t k2p53 = 9007199254740992u;

// The text describe() is expected to give for a command refused with that code, so that
// rejected("x") is the quoted code after the word rejected.
std::string rejected(std::string_view code) {
  return "rejected \"" + std::string(code) + "\"";
}

// A timing holds exactly eight bins; the decoder refuses a ninth as invalid_value.
Json zero_bins() {
  return Json::array({0, 0, 0, 0, 0, 0, 0, 0});
}

// Keys in the order count, sumUs, maxUs, bins; the rule rows require maxUs not above sumUs, bins
// adding up to count, and sumUs 0 when count is 0.
Json timing(std::uint64_t count, std::uint64_t sum_us, std::uint64_t max_us, Json bins) {
  return Json{{"count", count}, {"sumUs", sum_us}, {"maxUs", max_us}, {"bins", std::move(bins)}};
}

// A consistent report with every key in its declared order, as the page sends it: one timing in
// use, two drops counted.
Json page_report() {
  // Exactly sixteen timings; rows with fifteen or seventeen are refused as invalid_value.
  Json timings = Json::array();
  for (int i = 0; i < 16; ++i) {
    timings.push_back(timing(0, 0, 0, zero_bins()));
  }
  // Timing 2 keeps every timing rule: bins 1 + 2 = 3 match count 3, and maxUs 10 does not exceed
  // sumUs 10.
  timings[2] = timing(3, 10, 10, Json::array({1, 2, 0, 0, 0, 0, 0, 0}));
  // Ticks 12 >= captured 10 >= delivered 9 and all ages below a day, so the port accepts it;
  // performance is the 25th and last key, which is why erasing value 24 of the array form removes
  // only performance.
  return Json{{"generation", 3},
              {"epoch", 9},
              {"ticks", 12},
              {"captured", 10},
              {"delivered", 9},
              {"producerStage", "read"},
              {"producerAgeMs", 5},
              {"deliveryStage", "write"},
              {"deliveryAgeMs", 2},
              {"lastTickAgeMs", 16},
              {"lastCaptureAgeMs", 33},
              {"lastDeliveryAgeMs", 40},
              {"pending", true},
              {"releasePending", false},
              {"visibility", "hidden"},
              {"rafEntries", 20},
              {"updateEntries", 20},
              {"outputEntries", 19},
              {"runtimeGeneration", 2},
              {"lastOwnerAgeMs", 1},
              {"nativeEntries", 18},
              {"clockKind", "native-pull"},
              {"nativeSequence", 17},
              {"nativeElapsedUs", 600000},
              {"performance",
               {{"timings", timings}, {"drops", Json::array({0, 1, 0, 0, 0, 0, 0, 2})}}}};
}

// The record's values in its key order.
Json values_of(const Json& record) {
  // ordered_json iterates in insertion order, so the array matches the positional form the reader
  // accepts in place of an object.
  Json values = Json::array();
  for (const auto& item : record.items()) {
    values.push_back(item.value());
  }
  return values;
}

// The report is taken by value, so the caller's copy, often page_report() or a row's base, stays
// unchanged.
Json changed(Json report, const std::function<void(Json&)>& change) {
  change(report);
  return report;
}

// The report as the command layer reads it: decoded, or the name of the reader's refusal.
struct Decoded {
  std::optional<ProducerReport> report;
  std::string refusal;
};

// Parsing and reading are separate steps, and either may refuse; both refusals are turned into the
// same reason name, and an empty refusal means the report decoded.
Decoded decode(const std::string& text) {
  auto value = common::parse_json(text);
  if (!value) {
    return {std::nullopt, std::string(common::json_refusal_name(value.error().reason))};
  }
  auto report = read_producer_report(*value);
  if (!report) {
    return {std::nullopt, std::string(common::json_refusal_name(report.error().reason))};
  }
  return {*report, ""};
}

// Only for reports known to decode: on a refusal, value() on the empty optional throws
// std::bad_optional_access.
ProducerReport decoded(const Json& report) {
  return decode(report.dump()).report.value();
}

// Built by concatenation so that report_text goes in as written, letting rows with repeated keys
// or oversized numbers reach the command layer unchanged.
std::string report_args(const std::string& connection, std::uint32_t ticket,
                        const std::string& report_text) {
  return R"({"connectionId":")" + connection + R"(","ticket":)" + std::to_string(ticket) +
         R"(,"report":)" + report_text + "}";
}

// Embedded assets with only the identifier replaced; the live tests use it to build the preview
// identifier's app.
client::context::AppContext context_named(std::string_view identifier) {
  auto context = client::context::build_app_context(client::context::EmbeddedAssets{});
  context.config.identifier = std::string(identifier);
  return context;
}

// Rotates the auth epoch and signs in under the new one; value() throws if rotation fails. The
// tests show a new sign-in drops a link made under the previous one.
void sign_in_anew(client::App& app) {
  auto& auth = app.state<client::NativeServices>()->clients()->auth_state;
  neighbour_test::sign_in(auth, client::auth::rotate_auth_epoch(*auth).value());
}

// ---- decoding ----

struct DecoderRow {
  std::string name;
  std::string report;   // the argument's JSON text
  std::string refusal;  // the reader's refusal; empty when it decodes
  // What a decoded report must hold.
  std::function<void(const ProducerReport&)> check;
};

std::vector<DecoderRow> decoder_rows() {
  const Json page = page_report();
  // The reference decode: rows that only reshape the page's report must decode to exactly this.
  const ProducerReport as_sent = decoded(page);
  const auto same = [as_sent](const ProducerReport& r) { EXPECT_EQ(r, as_sent); };
  // A missing or null performance, or the 24-value array, decodes to the default WebPerformance
  // rather than being refused.
  const auto zero_performance = [](const ProducerReport& r) {
    EXPECT_EQ(r.performance, WebPerformance{});
  };
  // The four age fields are optional: null and absent both decode to empty.
  const auto no_ages = [](const ProducerReport& r) {
    EXPECT_FALSE(r.last_tick_age_ms || r.last_capture_age_ms || r.last_delivery_age_ms ||
                 r.last_owner_age_ms);
  };
  const std::vector<const char*> ages{"lastTickAgeMs", "lastCaptureAgeMs", "lastDeliveryAgeMs",
                                      "lastOwnerAgeMs"};

  // Walking from the end inserts the keys in reverse order, so the row shows the reader matches
  // object keys by name, not by position.
  Json reversed = Json::object();
  for (auto it = page.crbegin(); it != page.crend(); ++it) {
    reversed[it.key()] = it.value();
  }
  // size() - 1 is the closing brace, so a second "epoch" goes in as the last key; this only works
  // on text, since a Json object cannot hold a key twice.
  std::string repeated = page.dump();
  repeated.insert(repeated.size() - 1, R"(,"epoch":9)");
  Json values = values_of(page);
  Json values24 = values;
  values24.erase(24);
  Json values26 = values;
  // One value too many in the positional form, refused as unexpected_key.
  values26.push_back(0);
  std::string ticks_as_number = page.dump();
  // 10 is the length of "ticks":12; editing the text keeps the 12.0 spelling that a Json integer
  // would not produce when dumped.
  ticks_as_number.replace(ticks_as_number.find(R"("ticks":12)"), 10, R"("ticks":12.0)");
  std::string beyond_64_bits = page.dump();
  // 10 is the length of "drops":[0; the first drop becomes 2^64, one past the largest 64-bit
  // value.
  beyond_64_bits.replace(beyond_64_bits.find(R"("drops":[0)"), 10,
                         R"("drops":[18446744073709551616)");
  std::string one_point_zero = page.dump();
  // 14 is the length of "generation":3, replaced by 1.0 to show that a whole-valued decimal is
  // still not an integer.
  one_point_zero.replace(one_point_zero.find(R"("generation":3)"), 14, R"("generation":1.0)");

  return {
      {"keys in their declared order", page.dump(), "", same},
      {"keys in reverse order", reversed.dump(), "", same},
      {"the 25 values as an array", values.dump(), "", same},
      {"24 values: no performance", values24.dump(), "", zero_performance},
      {"performance absent",
       changed(page, [](Json& r) { r.erase("performance"); }).dump(), "", zero_performance},
      {"performance null", changed(page, [](Json& r) { r["performance"] = nullptr; }).dump(),
       "", zero_performance},
      {"the four ages null",
       changed(page, [&](Json& r) { for (const char* k : ages) r[k] = nullptr; }).dump(), "",
       no_ages},
      {"the four ages absent",
       changed(page, [&](Json& r) { for (const char* k : ages) r.erase(k); }).dump(), "",
       no_ages},
      {"performance and a timing as arrays",
       changed(page,
               [](Json& r) {
                 // Timing 2 is converted before performance itself, since once p is an array its
                 // timings can no longer be reached by key.
                 Json& p = r["performance"];
                 p["timings"][2] = values_of(p["timings"][2]);
                 p = values_of(p);
               })
           .dump(),
       "", same},
      {"a 26th key", changed(page, [](Json& r) { r["frames"] = 0; }).dump(), "unexpected_key", {}},
      {"26 values", values26.dump(), "unexpected_key", {}},
      {"a repeated key", repeated, "duplicate_key", {}},
      {"a required key missing", changed(page, [](Json& r) { r.erase("ticks"); }).dump(),
       "missing_key", {}},
      {"23 values", changed(values24, [](Json& v) { v.erase(23); }).dump(), "missing_key", {}},
      {"15 timings",
       changed(page, [](Json& r) { r["performance"]["timings"].erase(15); }).dump(),
       "invalid_value", {}},
      {"17 timings",
       changed(page,
               [](Json& r) {
                 // A seventeenth zero timing, valid in itself, so only the count of timings is at
                 // fault.
                 r["performance"]["timings"].push_back(timing(0, 0, 0, zero_bins()));
               })
           .dump(),
       "invalid_value", {}},
      {"9 bins",
       changed(page, [](Json& r) { r["performance"]["timings"][2]["bins"].push_back(0); }).dump(),
       "invalid_value", {}},
      {"7 drops", changed(page, [](Json& r) { r["performance"]["drops"].erase(7); }).dump(),
       "invalid_value", {}},
      {"a timing of 3 values",
       changed(page,
               [](Json& r) {
                 // Three positional values are one short of a timing's four, which the reader
                 // reports as missing_key, not invalid_value.
                 Json& t = r["performance"]["timings"][0];
                 t = Json::array({0, 0, 0});
               })
           .dump(),
       "missing_key", {}},
      {"a timing with a fifth key",
       changed(page, [](Json& r) { r["performance"]["timings"][0]["minUs"] = 0; }).dump(),
       "unexpected_key", {}},
      {"1.0 as an integer", one_point_zero, "not_integer", {}},
      {"12.0 as a counter", ticks_as_number, "not_integer", {}},
      {"a negative counter", changed(page, [](Json& r) { r["delivered"] = -1; }).dump(),
       "out_of_range", {}},
      {"generation beyond 32 bits",
       changed(page, [](Json& r) { r["generation"] = 4294967296u; }).dump(), "out_of_range", {}},
      {"a drop beyond 64 bits", beyond_64_bits, "out_of_range", {}},
      {"a stage in capitals", changed(page, [](Json& r) { r["producerStage"] = "Read"; }).dump(),
       "invalid_value", {}},
      {"a delivery stage of the producer",
       changed(page, [](Json& r) { r["deliveryStage"] = "encode"; }).dump(), "invalid_value", {}},
      {"an unknown clock", changed(page, [](Json& r) { r["clockKind"] = "native"; }).dump(),
       "invalid_value", {}},
      {"an unknown visibility",
       changed(page, [](Json& r) { r["visibility"] = "prerender"; }).dump(), "invalid_value", {}},
      {"a flag as a number", changed(page, [](Json& r) { r["pending"] = 1; }).dump(),
       "wrong_type", {}},
      {"a text", R"("report")", "wrong_type", {}},
  };
}

// Runs every row through both the reader and the real command, so the reader's verdict and the
// shipped command's answer are checked to agree.
TEST(TessaryProducerDecoder, TheCommandLayerTakesExactlyTheReportsShape) {
  client_test::TestApp shipped = client_test::make_test_app();
  for (const DecoderRow& row : decoder_rows()) {
    SCOPED_TRACE(row.name);
    const Decoded d = decode(row.report);
    EXPECT_EQ(d.refusal, row.refusal);
    // Refusing rows have no check, and a row that wrongly fails to decode is already caught by the
    // refusal comparison above.
    if (d.report && row.check) {
      row.check(*d.report);
    }
    if (row.refusal == "duplicate_key") {
      continue;  // the shell's own reading of the call refuses it: no payload to send
    }
    // A report the reader takes reaches the handler, which refuses any report of this build; one
    // it refuses never gets there.
    const std::string answer = describe(call(*shipped.app, "main", "tessary_usb_producer_report",
                                             json_payload(report_args(kConnection, 1, row.report))));
    // rfind with position 0 is a prefix test: every refused report gets the command layer's
    // invalid-args refusal for `report`, whatever the reason.
    if (row.refusal.empty()) {
      EXPECT_EQ(answer, rejected("tessary_media_permission_denied"));
    } else {
      EXPECT_EQ(answer.rfind("refused invalid args `report`", 0), 0u) << answer;
    }
  }
}

// Ticket above 2^32 - 1, a negative ticket, a numeric connection id and a missing report are all
// refused before the handler runs.
TEST(TessaryProducerDecoder, TheOtherArgumentsAreTheCommandLayersToo) {
  client_test::TestApp shipped = client_test::make_test_app();
  const std::string report = page_report().dump();
  for (const std::string& args : {
           R"({"connectionId":")" + std::string(kConnection) + R"(","ticket":4294967296,"report":)" +
               report + "}",
           R"({"connectionId":")" + std::string(kConnection) + R"(","ticket":-1,"report":)" +
               report + "}",
           R"({"connectionId":7,"ticket":1,"report":)" + report + "}",
           R"({"connectionId":")" + std::string(kConnection) + R"(","ticket":1})",
       }) {
    EXPECT_EQ(call(*shipped.app, "main", "tessary_usb_producer_report", json_payload(args)).kind,
              platform::shell::Reply::Kind::refusal)
        << args.substr(0, 100);
  }
  // 4294967295 is the largest 32-bit ticket; it passes the command layer and reaches the handler's
  // build refusal.
  EXPECT_EQ(describe(call(*shipped.app, "main", "tessary_usb_producer_report",
                          json_payload(report_args(kConnection, 4294967295u, report)))),
            rejected("tessary_media_permission_denied"));
}

// ---- a live stream of the test device owner, under the preview identifier ----

// The link's clock is a manual one, so that receipts are exact.
struct PreviewStream {
  // The order matters: the owner runs on the manual clock, goes into the manager's usb slot, and
  // the manager is registered before setup_app, so setup keeps it instead of making its own.
  explicit PreviewStream(tessary_test::OwnerOptions options = {}) : script(options) {
    owner = start_tessary_owner(script.loop(), kTessaryOwnerQueueCapacity, clock);
    manager->usb_slot = TessaryBackendSlot<TessaryOwnerHandle>(owner);
    t = client_test::make_test_app(client::client_builder(), /*setup=*/false,
                                   context_named(client::context::kPreviewIdentifier));
    EXPECT_TRUE(t.app->states().try_manage(manager));
    EXPECT_TRUE(client::setup_app(*t.app).has_value());
  }
  // Shuts the owner down before members are destroyed, so its loop stops while the clock and
  // script still exist.
  ~PreviewStream() { tessary_owner_shutdown(*owner); }

  // Every call comes from the "main" window, the only one the shell grants the command.
  std::string run(const std::string& command, const std::string& args = "{}") {
    return describe(call(*t.app, "main", command, json_payload(args)));
  }

  // Signs in, connects the first device and starts a stream; answers the connection id.
  std::string start() {
    // Signing in comes first, since connect answers tessary_login_required while signed out.
    sign_in_anew(*t.app);
    run("tessary_usb_scan");
    const std::string connected =
        run("tessary_usb_connect", Json{{"candidateId", tessary_test::candidate_id(0)}}.dump());
    EXPECT_EQ(connected.rfind("value ", 0), 0u) << connected;
    // The connection id is read from the owner's status rather than parsed from the connect
    // answer.
    const std::string connection = tessary_owner_status(*owner).value().connection_id.value();
    const std::string started = run(
        "tessary_usb_local_start",
        Json{{"connectionId", connection}, {"avatarName", "Aria"}, {"fps", 25}}.dump());
    EXPECT_EQ(started.rfind("value ", 0), 0u) << started;
    return connection;
  }

  std::string report(const std::string& connection, std::uint32_t ticket, const Json& report) {
    return run("tessary_usb_producer_report", report_args(connection, ticket, report.dump()));
  }

  // The last report the owner's local port holds, empty until one is accepted.
  std::optional<TessaryProducerReceipt> stored() { return TestDeviceOwner::stored_report(*owner); }

  common::ManualClock clock;  // outlives the link that reads it
  TestDeviceOwner script;
  std::shared_ptr<TessaryOwnerHandle> owner;
  std::shared_ptr<client::TessaryUsbManager> manager =
      std::make_shared<client::TessaryUsbManager>();
  client_test::TestApp t;
};

// The ticket the test owner gives a stream by default; the first live test checks the local port
// holds it.
constexpr std::uint32_t kTicket = tessary_test::OwnerOptions{}.ticket;

// Casting to unsigned char keeps std::toupper defined for bytes above 127; used to show ids are
// compared case-sensitively.
std::string upper(std::string text) {
  for (char& ch : text) {
    ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  }
  return text;
}

TEST(TessaryProducerLive, OnlyTheLiveStreamOfTheConnectionAndTicketTakesTheReport) {
  {
    // start_until "opening" leaves the stream short of live, so even the right connection and
    // ticket are refused and nothing is stored.
    PreviewStream opening({.start_until = "opening"});
    const std::string connection = opening.start();
    EXPECT_EQ(opening.owner->local_port->lock()->ticket, kTicket);
    EXPECT_EQ(opening.report(connection, kTicket, page_report()),
              rejected("tessary_local_not_ready"));
    EXPECT_FALSE(opening.stored());
  }
  PreviewStream live;
  const std::string connection = live.start();
  // Whole milliseconds of the link's age.
  live.clock.advance(1500ms + 999999ns);
  // 1500 ms plus 999999 ns is just under 1501 ms, yet the answer and the receipt are 1500: the
  // fraction is dropped, not rounded.
  EXPECT_EQ(live.report(connection, kTicket, page_report()), "value 1500");
  auto stored = live.stored();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->report, decoded(page_report()));
  EXPECT_EQ(stored->receipt_ms, 1500u);
  EXPECT_EQ(stored->ticket, kTicket);

  // Later reports of the link: never a smaller receipt, each replacing the one before.
  const Json next = changed(page_report(), [](Json& r) { r["generation"] = 4; });
  // With the clock unmoved the receipt stays 1500; after 250 ms more it is 1750, and the newer
  // report replaces the stored one.
  EXPECT_EQ(live.report(connection, kTicket, next), "value 1500");
  live.clock.advance(250ms);
  EXPECT_EQ(live.report(connection, kTicket, next), "value 1750");
  stored = live.stored();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->report, decoded(next));
  EXPECT_EQ(stored->receipt_ms, 1750u);

  // Refused reports leave it as it is.
  const Json other = changed(page_report(), [](Json& r) { r["generation"] = 5; });
  // Another ticket, ticket 0, the id in capitals, another id and the id with a trailing space are
  // each refused alike: only exact equality matches.
  for (const auto& [id, ticket] : std::vector<std::pair<std::string, std::uint32_t>>{
           {connection, kTicket + 1},
           {connection, 0},
           {upper(connection), kTicket},
           {kConnection, kTicket},
           {connection + " ", kTicket},
       }) {
    EXPECT_EQ(live.report(id, ticket, other), rejected("tessary_local_not_ready"))
        << id << " " << ticket;
  }
  // A report of the right stream that breaks a rule (producerAgeMs one day plus 1 ms) is refused
  // with a different code, tessary_local_invalid.
  EXPECT_EQ(live.report(connection, kTicket,
                        changed(other, [](Json& r) { r["producerAgeMs"] = 86400001; })),
            rejected("tessary_local_invalid"));
  stored = live.stored();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->report, decoded(next));
  EXPECT_EQ(stored->receipt_ms, 1750u);

  // A stream that ended no longer takes reports of its ticket.
  live.owner->local_port->lock()->phase = "closed";
  // Setting the phase directly stands for the stream ending; the stored receipt stays at 1750.
  EXPECT_EQ(live.report(connection, kTicket, other), rejected("tessary_local_not_ready"));
  EXPECT_EQ(live.stored()->receipt_ms, 1750u);
}

struct RuleRow {
  std::string name;
  std::function<void(Json&)> change;
  // Whether the live port accepts the report after the change.
  bool passes;
};

void set_timing(Json& r, std::size_t i, Json t) {
  r["performance"]["timings"][i] = std::move(t);
}

// In the order of the rules; each row keeps every rule before the one it is about.
std::vector<RuleRow> rule_rows() {
  // Only the first and last bins are set, so a row can place its whole count in one bin.
  const auto bins = [](std::uint64_t b0, std::uint64_t b7 = 0) {
    return Json::array({b0, 0, 0, 0, 0, 0, 0, b7});
  };
  // The rows bound ages at 86400000 ms inclusive, keep counters below 2^53, require ticks >=
  // captured >= delivered, and hold each timing's sum, max, bins and zero-count rules.
  return {
      {"producerAgeMs one day", [](Json& r) { r["producerAgeMs"] = 86400000; }, true},
      {"producerAgeMs a day and 1 ms", [](Json& r) { r["producerAgeMs"] = 86400001; }, false},
      {"deliveryAgeMs a day and 1 ms", [](Json& r) { r["deliveryAgeMs"] = 86400001; }, false},
      {"lastTickAgeMs a day and 1 ms", [](Json& r) { r["lastTickAgeMs"] = 86400001; }, false},
      {"lastCaptureAgeMs null", [](Json& r) { r["lastCaptureAgeMs"] = nullptr; }, true},
      {"lastCaptureAgeMs absent", [](Json& r) { r.erase("lastCaptureAgeMs"); }, true},
      {"lastCaptureAgeMs a day and 1 ms", [](Json& r) { r["lastCaptureAgeMs"] = 86400001; },
       false},
      {"lastDeliveryAgeMs a day and 1 ms", [](Json& r) { r["lastDeliveryAgeMs"] = 86400001; },
       false},
      {"lastOwnerAgeMs a day and 1 ms", [](Json& r) { r["lastOwnerAgeMs"] = 86400001; }, false},
      {"ticks 2^53 - 1", [](Json& r) { r["ticks"] = k2p53 - 1; }, true},
      {"ticks 2^53", [](Json& r) { r["ticks"] = k2p53; }, false},
      {"rafEntries 2^53", [](Json& r) { r["rafEntries"] = k2p53; }, false},
      {"updateEntries 2^53", [](Json& r) { r["updateEntries"] = k2p53; }, false},
      {"outputEntries 2^53", [](Json& r) { r["outputEntries"] = k2p53; }, false},
      {"nativeEntries 2^53", [](Json& r) { r["nativeEntries"] = k2p53; }, false},
      {"nativeElapsedUs 2^53", [](Json& r) { r["nativeElapsedUs"] = k2p53; }, false},
      {"captured 4 of ticks 4",
       [](Json& r) {
         r["ticks"] = 4;
         r["captured"] = 4;
         r["delivered"] = 4;
       },
       true},
      {"delivered 5 of captured 4",
       [](Json& r) {
         r["ticks"] = 4;
         r["captured"] = 4;
         r["delivered"] = 5;
       },
       false},
      {"captured 5 of ticks 4",
       [](Json& r) {
         r["ticks"] = 4;
         r["captured"] = 5;
         r["delivered"] = 0;
       },
       false},
      {"maxUs 10 of sumUs 10", [=](Json& r) { set_timing(r, 15, timing(3, 10, 10, bins(1, 2))); },
       true},
      {"maxUs 11 of sumUs 10", [=](Json& r) { set_timing(r, 15, timing(3, 10, 11, bins(1, 2))); },
       false},
      {"bins adding up to 2 of count 3",
       [=](Json& r) { set_timing(r, 0, timing(3, 10, 10, bins(1, 1))); }, false},
      {"count 0 with sumUs 1", [=](Json& r) { set_timing(r, 7, timing(0, 1, 0, bins(0))); },
       false},
      {"a timing at 2^53 - 1",
       [=](Json& r) { set_timing(r, 1, timing(k2p53 - 1, k2p53 - 1, k2p53 - 1, bins(0, k2p53 - 1))); },
       true},
      {"a bin at 2^53", [=](Json& r) { set_timing(r, 1, timing(k2p53, k2p53, 1, bins(0, k2p53))); },
       false},
      {"sumUs 2^53", [=](Json& r) { set_timing(r, 1, timing(1, k2p53, 1, bins(1))); }, false},
      {"a drop at 2^53 - 1", [](Json& r) { r["performance"]["drops"][7] = k2p53 - 1; }, true},
      {"a drop at 2^53", [](Json& r) { r["performance"]["drops"][7] = k2p53; }, false},
      {"no rule for generations, sequences, flags and stages",
       [](Json& r) {
         // 4294967295 is the largest 32-bit value; these fields and the flag and stage values
         // carry no cross-field rule.
         for (const char* key : {"generation", "epoch", "runtimeGeneration", "nativeSequence"}) {
           r[key] = 4294967295u;
         }
         r["pending"] = false;
         r["releasePending"] = true;
         r["producerStage"] = "idle";
         r["deliveryStage"] = "credit";
         r["clockKind"] = "window";
         r["visibility"] = "visible";
       },
       true},
  };
}

// The clock moves 1 ms before every row, so the nth row's accepted report answers "value n", and
// receipt counts rows whether or not they pass.
TEST(TessaryProducerLive, AReportThatBreaksARuleIsRefusedAndNotStored) {
  PreviewStream live;
  const std::string connection = live.start();
  std::uint64_t receipt = 0;
  for (const RuleRow& row : rule_rows()) {
    SCOPED_TRACE(row.name);
    live.clock.advance(1ms);
    const Json report = changed(page_report(), row.change);
    // Taken before the call so a refused row can be shown to leave the stored report and its
    // receipt exactly as they were.
    const auto before = live.stored();
    const std::string answer = live.report(connection, kTicket, report);
    ++receipt;
    if (row.passes) {
      EXPECT_EQ(answer, "value " + std::to_string(receipt));
      ASSERT_TRUE(live.stored());
      EXPECT_EQ(live.stored()->report, decoded(report));
    } else {
      EXPECT_EQ(answer, rejected("tessary_local_invalid"));
      EXPECT_EQ(live.stored().has_value(), before.has_value());
      if (before) {
        EXPECT_EQ(live.stored()->receipt_ms, before->receipt_ms);
        EXPECT_EQ(live.stored()->report, before->report);
      }
    }
  }
}

TEST(TessaryProducerLive, AnOwnerOrLinkThatIsNotUsableAnswersTheOwnerChecksCode) {
  const Json report = page_report();
  {
    // Signed in, no connection yet.
    PreviewStream unlinked;
    // Signed in but never connected, so the owner check finds no link.
    sign_in_anew(*unlinked.t.app);
    EXPECT_EQ(unlinked.report(kConnection, kTicket, report), rejected("tessary_link_not_ready"));
  }
  {
    // A new sign-in ends the link made under the old one: the owner check's first look drops
    // it, and its second finds no link.
    PreviewStream moved;
    const std::string connection = moved.start();
    sign_in_anew(*moved.t.app);
    EXPECT_EQ(moved.report(connection, kTicket, report), rejected("tessary_link_not_ready"));
    // Link id 0 shows the link was dropped, not merely refused for this call.
    EXPECT_EQ(moved.owner->link->link_id.load(), 0u);
    EXPECT_FALSE(moved.stored());
  }
  {
    PreviewStream ended;
    const std::string connection = ended.start();
    // Reported before the clock moves, so the receipt is 0 ms.
    EXPECT_EQ(ended.report(connection, kTicket, report), "value 0");
    // Scripts the owner to end its loop on the microphone stop, which the next command sends.
    ended.script.script(Kind::mic_stop, {tessary_test::end_loop()});
    ended.run("tessary_usb_local_mic_stop", Json{{"connectionId", connection}}.dump());
    ASSERT_TRUE(neighbour_test::eventually([&] { return ended.owner->owner_ended->load(); }));
    // The clock moves so that a wrongly stored report would show a receipt other than 0.
    ended.clock.advance(5ms);
    EXPECT_EQ(ended.report(connection, kTicket, changed(report, [](Json& r) { r["epoch"] = 1; })),
              rejected("tessary_owner_unavailable"));
    EXPECT_EQ(ended.stored()->report, decoded(report));
    EXPECT_EQ(ended.stored()->receipt_ms, 0u);
  }
  {
    PreviewStream stopped;
    const std::string connection = stopped.start();
    // A shut-down owner answers like one that ended on its own.
    tessary_owner_shutdown(*stopped.owner);
    EXPECT_EQ(stopped.report(connection, kTicket, report), rejected("tessary_owner_unavailable"));
  }
  {
    PreviewStream poisoned;
    const std::string connection = poisoned.start();
    // After neighbour_test::poison on the local port, the report is refused with the same owner
    // code.
    neighbour_test::poison(*poisoned.owner->local_port);
    EXPECT_EQ(poisoned.report(connection, kTicket, report), rejected("tessary_owner_unavailable"));
  }
}

// ---- this platform ----

TEST(TessaryProducerPlatform, TheShippedBuildRefusesEveryDecodableReport) {
  // Delivered 11 exceeds captured 10 and an age passes one day, yet it is refused with the same
  // code as a valid report: the build refusal comes before any rule.
  const Json broken = changed(page_report(), [](Json& r) {
    r["delivered"] = 11;
    r["lastCaptureAgeMs"] = 86400001;
  });
  client_test::TestApp shipped = client_test::make_test_app();
  // Signed out and signed in alike, so the build refusal also comes before the sign-in check.
  for (bool signed_in : {false, true}) {
    if (signed_in) {
      sign_in_anew(*shipped.app);
    }
    for (const Json& report : {page_report(), broken}) {
      EXPECT_EQ(describe(call(*shipped.app, "main", "tessary_usb_producer_report",
                              json_payload(report_args(kConnection, kTicket, report.dump())))),
                rejected("tessary_media_permission_denied"))
          << signed_in;
    }
  }
  // The shell grants the command to "main" only; the handler itself refuses any other window
  // before it looks at the build.
  auto manager = shipped.app->state<client::TessaryUsbManager>();
  auto services = shipped.app->state<client::NativeServices>();
  for (std::string_view identifier :
       {client::context::kApplicationIdentifier, client::context::kPreviewIdentifier}) {
    EXPECT_EQ(tessary_usb_producer_report_impl(kConnection, kTicket, decoded(broken), "developer",
                                               identifier, *manager, *services)
                  .error()
                  .text(),
              "tessary_pairing_inactive");
  }
  // Through the shell, the developer window is refused before the handler is reached.
  EXPECT_EQ(call(*shipped.app, "developer", "tessary_usb_producer_report",
                 json_payload(report_args(kConnection, kTicket, page_report().dump())))
                .kind,
            platform::shell::Reply::Kind::refusal);
}

// Setup runs with the default manager, so no transport stands behind its usb side.
TEST(TessaryProducerPlatform, ThePreviewBuildWithoutTransportStopsAtTheManagerStep) {
  client_test::TestApp preview = client_test::make_test_app(
      client::client_builder(), true, context_named(client::context::kPreviewIdentifier));
  const std::string args = report_args(kConnection, kTicket, page_report().dump());
  // Signed out, the sign-in check answers first; signed in, the manager step answers
  // tessary_platform_unsupported.
  EXPECT_EQ(describe(call(*preview.app, "main", "tessary_usb_producer_report", json_payload(args))),
            rejected("tessary_login_required"));
  sign_in_anew(*preview.app);
  EXPECT_EQ(describe(call(*preview.app, "main", "tessary_usb_producer_report", json_payload(args))),
            rejected("tessary_platform_unsupported"));
  // The rules are the port's: without one, a broken report gets no further either.
  const Json broken = changed(page_report(), [](Json& r) { r["ticks"] = k2p53; });
  // Breaks the ticks rule, yet gets the same answer as a valid report.
  EXPECT_EQ(describe(call(*preview.app, "main", "tessary_usb_producer_report",
                          json_payload(report_args(kConnection, kTicket, broken.dump())))),
            rejected("tessary_platform_unsupported"));
}

}  // namespace
