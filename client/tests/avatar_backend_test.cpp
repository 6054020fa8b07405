// The avatar backend commands through the dispatcher: every request is refused, with the code that
// its rule, the services and its auth epoch decide; and the strict reading of their records.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/native_services.h"
#include "avatar_backend_api/backend_requests.h"
#include "avatar_runtime/backend_state.h"
#include "client_test_support.h"
#include "neighbour_test_support.h"

namespace {

using client_test::call;
using client_test::describe;
using client_test::json_payload;
using nlohmann::json;

// The valid request id used in every row. kOtherId fills the backend id and the key's request id.
// Both are lower-case and hyphenated, with 4 as the version digit, so only a row's change can
// break the id rule.
constexpr const char* kId = "0f8e5d3c-1a2b-4c3d-8e4f-5a6b7c8d9e0f";
constexpr const char* kOtherId = "7d6c5b4a-3f2e-4d1c-9b0a-1f2e3d4c5b6a";

// The request fields every command's record is built from.
struct Fields {
  // The defaults make a well-formed request. The loop below sets auth_epoch to the row's epoch
  // before the row's change is applied.
  int schema_version = 1;
  std::string request_id = kId;
  std::uint32_t auth_epoch = 0;  // the test's current epoch unless a row says otherwise
  std::string backend_id = kOtherId;
  std::string key_request_id = kOtherId;
  std::optional<std::uint32_t> key_epoch;  // the reference's unless a row says otherwise
};

// Builds the reference record. The reference commands send it as their whole request, and the
// other non-open commands nest it under "reference". Its authEpoch is always f.auth_epoch, so a
// voice row can set the key's epoch apart from it.
json reference_of(const Fields& f) {
  return {{"schemaVersion", f.schema_version},
          {"requestId", f.request_id},
          {"authEpoch", f.auth_epoch},
          {"backendId", f.backend_id}};
}

// Takes::open has no backendId, so a Breaks::reference row leaves the open command unbroken.
// Takes::voice commands also carry a key, so only they break under Breaks::voice.
enum class Takes { open, reference, voice };

struct Command {
  const char* name;
  Takes takes;
  // True when the answer depends on the services and the epoch. For these commands an older epoch,
  // failed services or a non-current reference turns "unavailable" into "permission_denied". Close
  // and the two detach commands have false, so they stay "unavailable" in every unbroken row.
  bool services;
  // Null for the voice commands: request_of then builds their reference-plus-key form.
  std::function<json(const Fields&)> request;
};

const std::vector<Command>& commands() {
  // A function-local static, built once and read by every row of the table test.
  static const std::vector<Command> all = {
      {"avatar_backend_open", Takes::open, true,
       [](const Fields& f) {
         return json{{"schemaVersion", f.schema_version},
                     {"requestId", f.request_id},
                     {"authEpoch", f.auth_epoch}};
       }},
      {"avatar_backend_status", Takes::reference, true, reference_of},
      {"avatar_backend_jpeg", Takes::reference, true, reference_of},
      {"avatar_backend_close", Takes::reference, false, reference_of},
      {"avatar_backend_usb_attach", Takes::reference, true,
       [](const Fields& f) {
         return json{{"reference", reference_of(f)}, {"connectionId", "x"}};
       }},
      {"avatar_backend_usb_detach", Takes::reference, false, reference_of},
      {"avatar_backend_microphone", Takes::reference, true,
       [](const Fields& f) {
         return json{{"reference", reference_of(f)}, {"active", true}};
       }},
      {"avatar_backend_voice_attach", Takes::voice, true, nullptr},
      {"avatar_backend_voice_status", Takes::voice, true, nullptr},
      {"avatar_backend_voice_detach", Takes::voice, false, nullptr},
  };
  return all;
}

// Uses the command's own builder when it has one; otherwise it builds the voice form. The key's
// authEpoch falls back to the reference's, so auth_epoch 2 with no key_epoch gives key authEpoch
// 2.
json request_of(const Command& c, const Fields& f) {
  if (c.request) {
    return c.request(f);
  }
  return {{"reference", reference_of(f)},
          {"key",
           {{"requestId", f.key_request_id}, {"authEpoch", f.key_epoch.value_or(f.auth_epoch)}}}};
}

// How a row's application is signed in when the calls are made.
enum class SignIn {
  current,     // signed in under the epoch the requests name
  begun_only,  // the epoch was begun, nobody signed in
  older,       // the requests name the epoch before a sign-out
  // The services never built, so no auth state exists and no epoch can be rotated.
  services_failed,
};

struct Row {
  const char* what;
  SignIn sign_in;
  // Runs after the epochs are set up, so a change written against f.auth_epoch works on the row's
  // real epoch.
  std::function<void(Fields&)> change;
  // Which commands the change breaks the rule of: none, all, those with a backend id, or the
  // voice commands.
  enum class Breaks { none, all, reference, voice } breaks;
  // Whether the epoch the reference names is the current one (the key's may differ).
  bool reference_current = true;
};

// Decides in order: a broken rule wins over everything else. Next, a services command sees the
// sign-in state. Anything left is "unavailable". Each outcome is a rejection, so the table asserts
// that no request is ever served. Example: in "key epoch current, reference's not", voice_attach
// is rejected, status is permission_denied because reference_current is false, and close is
// unavailable.
std::string expected(const Row& row, const Command& c) {
  const bool broken = row.breaks == Row::Breaks::all ||
                      (row.breaks == Row::Breaks::reference && c.takes != Takes::open) ||
                      (row.breaks == Row::Breaks::voice && c.takes == Takes::voice);
  if (broken) {
    return R"(rejected "avatar_backend_rejected")";
  }
  if (c.services && (row.sign_in == SignIn::older || row.sign_in == SignIn::services_failed ||
                     !row.reference_current)) {
    return R"(rejected "avatar_backend_permission_denied")";
  }
  return R"(rejected "avatar_backend_unavailable")";
}

TEST(AvatarBackend, EveryCommandRefusesEveryRequestWithTheCodeOfItsRuleServicesAndEpoch) {
  // The identity change, used by the rows that vary only the sign-in state.
  const auto keep = [](Fields&) {};
  const Row rows[] = {
      {"valid, current epoch", SignIn::current, keep, Row::Breaks::none},
      {"valid, nobody signed in", SignIn::begun_only, keep, Row::Breaks::none},
      {"valid, older epoch", SignIn::older, keep, Row::Breaks::none},
      {"valid, services failed", SignIn::services_failed, keep, Row::Breaks::none},
      {"schemaVersion 2", SignIn::current, [](Fields& f) { f.schema_version = 2; },
       Row::Breaks::all},
      {"authEpoch 0", SignIn::current, [](Fields& f) { f.auth_epoch = 0; }, Row::Breaks::all},
      {"upper-case request id", SignIn::current,
       [](Fields& f) { f.request_id = "0F8E5D3C-1A2B-4C3D-8E4F-5A6B7C8D9E0F"; }, Row::Breaks::all},
      {"version-1 request id", SignIn::current,
       [](Fields& f) { f.request_id = "0f8e5d3c-1a2b-1c3d-8e4f-5a6b7c8d9e0f"; }, Row::Breaks::all},
      {"32-digit request id", SignIn::current,
       [](Fields& f) { f.request_id = "0f8e5d3c1a2b4c3d8e4f5a6b7c8d9e0f"; }, Row::Breaks::all},
      {"braced backend id", SignIn::current,
       [](Fields& f) { f.backend_id = "{7d6c5b4a-3f2e-4d1c-9b0a-1f2e3d4c5b6a}"; },
       Row::Breaks::reference},
      {"variant digit 0", SignIn::current,
       [](Fields& f) {
         // The variant digit is 0 in both ids, yet the row breaks nothing. The id rule checks the
         // version digit but not the variant, as the last test shows.
         f.request_id = "0f8e5d3c-1a2b-4c3d-0e4f-5a6b7c8d9e0f";
         f.backend_id = "7d6c5b4a-3f2e-4d1c-0b0a-1f2e3d4c5b6a";
       },
       Row::Breaks::none},
      {"key epoch not the reference's", SignIn::current,
       [](Fields& f) { f.key_epoch = f.auth_epoch + 1; }, Row::Breaks::voice},
      {"key epoch current, reference's not", SignIn::current,
       [](Fields& f) {
         // The key names the current epoch and the reference the ended one before it. The voice
         // commands break on the mismatch, and reference_current is false for the rest.
         f.key_epoch = f.auth_epoch;
         f.auth_epoch -= 1;
       },
       Row::Breaks::voice, false},
      {"key id version 1", SignIn::current,
       [](Fields& f) { f.key_request_id = "7d6c5b4a-3f2e-1d1c-9b0a-1f2e3d4c5b6a"; },
       Row::Breaks::voice},
      {"key id equal to the request id", SignIn::current,
       [](Fields& f) { f.key_request_id = f.request_id; }, Row::Breaks::none},
  };

  // Each row builds a fresh application, so epochs and sessions never carry over between rows.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    client::auth::AuthConfig config;
    if (row.sign_in == SignIn::services_failed) {
      config.endpoint = "http://127.0.0.1:9";  // not an https origin: the services fail to build
    }
    // The config is the default one except in the services-failed row.
    client_test::TestApp t = client_test::make_test_app(client::client_builder(config));
    client::App& app = *t.app;
    // Kept to check, after each command, that no refusal left a backend session behind.
    auto backend = app.state<client::BackendState>();
    Fields fields;
    if (row.sign_in != SignIn::services_failed) {
      const auto& auth = app.state<client::NativeServices>()->clients()->auth_state;
      // Two epochs begun, so that "the one before" is a real, ended epoch.
      ASSERT_TRUE(client::auth::rotate_auth_epoch(*auth).has_value());
      fields.auth_epoch = client::auth::rotate_auth_epoch(*auth).value();
      if (row.sign_in == SignIn::current) {
        neighbour_test::sign_in(auth, fields.auth_epoch);
      } else if (row.sign_in == SignIn::older) {
        neighbour_test::sign_in(auth, fields.auth_epoch);
        // Rotating after sign-in ends the signed-in epoch, so fields.auth_epoch now names an older
        // epoch.
        ASSERT_TRUE(client::auth::rotate_auth_epoch(*auth).has_value());  // the sign-out
      }
    } else {
      ASSERT_FALSE(app.state<client::NativeServices>()->is_ready());
      // With no auth state to rotate, the epoch is named by hand.
      fields.auth_epoch = 2;
    }
    // Applied last, so the row's mutation overrides the epoch chosen above.
    row.change(fields);

    for (const Command& c : commands()) {
      // Each command takes its record under "request".
      const json args = {{"request", request_of(c, fields)}};
      EXPECT_EQ(describe(call(app, "main", c.name, json_payload(args.dump()))), expected(row, c))
          << c.name << " " << args.dump();
      EXPECT_FALSE(client::avatar::backend_session_active(*backend));
    }
    // After all commands the shared session slot still holds nothing.
    EXPECT_EQ(*backend->session.lock(), nullptr);
  }
}

// Every refused case is malformed in shape or type rather than in value. Examples are an extra or
// missing key, an epoch that is 2^32, negative, written 1.0 or a string, an array that is too
// short, an array wrapped in another array, a missing connectionId, and active given as 1.
TEST(AvatarBackend, RecordsAreReadStrictlyBeforeAnyRule) {
  client_test::TestApp t = client_test::make_test_app();
  client::App& app = *t.app;
  // A well-formed reference naming epoch 1. ref_array holds the same four fields by position.
  const std::string ref = R"({"schemaVersion":1,"requestId":")" + std::string(kId) +
                          R"(","authEpoch":1,"backendId":")" + kOtherId + R"("})";
  const std::string ref_array =
      R"([1,")" + std::string(kId) + R"(",1,")" + std::string(kOtherId) + R"("])";
  struct Case {
    const char* command;
    std::string request;
  };
  // Refused by the command layer with its own text, before the body runs.
  const Case refused[] = {
      {"avatar_backend_status",
       R"({"schemaVersion":1,"requestId":"a","authEpoch":1,"backendId":"b","extra":0})"},
      {"avatar_backend_status", R"({"schemaVersion":1,"requestId":"a","authEpoch":1})"},
      {"avatar_backend_status",
       R"({"schemaVersion":1,"requestId":"a","authEpoch":4294967296,"backendId":"b"})"},
      {"avatar_backend_status",
       R"({"schemaVersion":1,"requestId":"a","authEpoch":-1,"backendId":"b"})"},
      {"avatar_backend_status",
       R"({"schemaVersion":1,"requestId":"a","authEpoch":1.0,"backendId":"b"})"},
      {"avatar_backend_status",
       R"({"schemaVersion":1,"requestId":"a","authEpoch":"1","backendId":"b"})"},
      {"avatar_backend_open", R"({"schemaVersion":256,"requestId":"a","authEpoch":1})"},
      {"avatar_backend_open", R"([1,"a"])"},
      {"avatar_backend_close", "[" + ref_array + "]"},
      {"avatar_backend_usb_attach", R"({"reference":)" + ref + "}"},
      {"avatar_backend_microphone", R"({"reference":)" + ref + R"(,"active":1})"},
      {"avatar_backend_voice_attach",
       R"({"reference":)" + ref + R"(,"key":{"requestId":"a","authEpoch":1,"extra":1}})"},
      {"avatar_backend_voice_detach", R"({"reference":)" + ref + R"(,"key":{"requestId":"a"}})"},
  };
  // The "refused " prefix marks a refusal by the command layer, unlike the "rejected" answers the
  // command bodies give.
  for (const Case& c : refused) {
    const std::string answer =
        describe(call(app, "main", c.command, json_payload(R"({"request":)" + c.request + "}")));
    EXPECT_TRUE(answer.starts_with("refused ")) << c.command << " " << c.request << ": " << answer;
  }
  // The array form in field order stands for the object, also inside another record; the body
  // then runs (nobody is signed in: epoch 1 is not current).
  const Case accepted[] = {
      {"avatar_backend_status", ref_array},
      {"avatar_backend_open", R"([1,")" + std::string(kId) + R"(",1])"},
      {"avatar_backend_usb_attach", "[" + ref_array + ",\"any\"]"},
      {"avatar_backend_microphone", "[" + ref + ",false]"},
      {"avatar_backend_voice_status", "[" + ref_array + ",[\"" + kOtherId + "\",1]]"},
  };
  // These reach the body, which rejects them with permission_denied because epoch 1 is not current
  // in this fresh application.
  for (const Case& c : accepted) {
    EXPECT_EQ(
        describe(call(app, "main", c.command, json_payload(R"({"request":)" + c.request + "}"))),
        R"(rejected "avatar_backend_permission_denied")")
        << c.command << " " << c.request;
  }
}

// Both rules need version digit 4. The avatar rule accepts variant digits 0, 8 and f. The common
// rule refuses the 0 variant, which is why the backend uses its own.
TEST(AvatarBackend, TheIdRuleWantsVersion4ButNotTheVariant) {
  using client::avatar::is_canonical_uuid_v4;
  EXPECT_TRUE(is_canonical_uuid_v4("0f8e5d3c-1a2b-4c3d-8e4f-5a6b7c8d9e0f"));
  EXPECT_TRUE(is_canonical_uuid_v4("0f8e5d3c-1a2b-4c3d-0e4f-5a6b7c8d9e0f"));
  EXPECT_TRUE(is_canonical_uuid_v4("0f8e5d3c-1a2b-4c3d-fe4f-5a6b7c8d9e0f"));
  EXPECT_FALSE(common::is_canonical_uuid_v4("0f8e5d3c-1a2b-4c3d-0e4f-5a6b7c8d9e0f"));
  // Refused in turn: version 5, upper case, a urn prefix, one digit short, and empty.
  for (const char* refused :
       {"0f8e5d3c-1a2b-5c3d-8e4f-5a6b7c8d9e0f", "0F8E5D3C-1A2B-4C3D-8E4F-5A6B7C8D9E0F",
        "urn:uuid:0f8e5d3c-1a2b-4c3d-8e4f-5a6b7c8d9e0f", "0f8e5d3c-1a2b-4c3d-8e4f-5a6b7c8d9e0",
        ""}) {
    EXPECT_FALSE(is_canonical_uuid_v4(refused)) << refused;
  }
}

}  // namespace
