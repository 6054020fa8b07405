// Command calls over the application's scheme: names from paths, payloads from bodies, answers.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "build_paths.h"
#include "platform/shell/app_origin.h"
#include "platform/shell/ipc.h"
#include "platform/shell/page_bridge.h"

namespace {

using namespace platform::shell;

// Tests how calls over the application scheme are read and answered. command_from_path turns a
// request path under the ipc prefix into a command name. payload_from_body turns the body into
// parsed JSON or raw bytes, depending on the content type. to_wire renders each Reply kind as a
// status, kind, content type and body. is_app_uri and is_app_call_source decide whether a page
// address or a request belongs to the application origin. Two tests read files located through
// build_paths: a shared table of answer cases, and the page bridge script, which must equal the
// compiled-in page_bridge_script.
std::vector<std::uint8_t> bytes_of(std::string_view s) {
  return std::vector<std::uint8_t>(s.begin(), s.end());
}

TEST(CallPath, NamesTheCommandAndRenamesTheShellsEventCommands) {
  // Each case pairs a path with the command it should name, or nullopt for a refusal.
  // Percent-escapes are decoded, so the escaped and raw forms of "plugin:event|listen" both give
  // "event_listen", and other plugin names pass through decoded. An empty name, an extra segment,
  // an escaped slash or NUL, a cut-off escape, an escaped non-ASCII byte and a space are refused.
  const struct {
    const char* path;
    std::optional<std::string> command;
  } cases[] = {
      {"/ipc/probe_bytes", "probe_bytes"},
      {"/ipc/plugin%3Aevent%7Clisten", "event_listen"},
      {"/ipc/plugin:event|unlisten", "event_unlisten"},
      {"/ipc/plugin%3Aevent%7Cemit_to", "event_emit_to"},
      {"/ipc/plugin%3Aevent%7Cemit", "event_emit"},
      {"/ipc/plugin%3Aother%7Cthing", "plugin:other|thing"},
      {"/ipc/", std::nullopt},
      {"/ipc", std::nullopt},
      {"/assets/main.js", std::nullopt},
      {"/ipc/a/b", std::nullopt},
      {"/ipc/probe%2Fbytes", std::nullopt},
      {"/ipc/probe%00bytes", std::nullopt},
      {"/ipc/probe%2", std::nullopt},
      {"/ipc/pr%C3%A9", std::nullopt},
      {"/ipc/probe bytes", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(command_from_path(c.path), c.command) << c.path;
  }
  // A command name of 128 characters is accepted and one of 129 is refused.
  EXPECT_TRUE(command_from_path("/ipc/" + std::string(128, 'a')).has_value());
  EXPECT_FALSE(command_from_path("/ipc/" + std::string(129, 'a')).has_value());
}

TEST(CallPayload, JsonArgumentsOrRawBytesByContentType) {
  auto object = payload_from_body("application/json", bytes_of(R"({"a":1})"));
  ASSERT_TRUE(object.has_value());
  const auto* json = std::get_if<common::JsonValue>(&*object);
  ASSERT_NE(json, nullptr);
  ASSERT_NE(json->find("a"), nullptr);

  // The content type is matched ignoring case and parameters, and an empty JSON body becomes an
  // empty object.
  auto empty = payload_from_body("Application/JSON; charset=utf-8", {});
  ASSERT_TRUE(empty.has_value());
  const auto* empty_json = std::get_if<common::JsonValue>(&*empty);
  ASSERT_NE(empty_json, nullptr);
  ASSERT_NE(empty_json->as_object(), nullptr);
  EXPECT_TRUE(empty_json->as_object()->empty());

  // Bytes stay bytes even when they happen to read as JSON.
  auto raw = payload_from_body("application/octet-stream", bytes_of("{}"));
  ASSERT_TRUE(raw.has_value());
  // std::get would throw if the variant held JSON, so this line checks the alternative as well as
  // the bytes.
  EXPECT_EQ(std::get<Bytes>(*raw), bytes_of("{}"));

  // A missing type, text/plain, a longer name that begins with application/json, and multipart are
  // refused.
  for (const char* type : {"", "text/plain", "application/jsonx", "multipart/form-data"}) {
    EXPECT_FALSE(payload_from_body(type, bytes_of("{}")).has_value()) << type;
  }
  // An unclosed object, a duplicated key, extra bytes before the opening brace and a second value
  // after the first are all refused.
  for (const char* body : {"{", R"({"a":1,"a":2})", "\xEF\xBB\xBF{}", "{} {}"}) {
    EXPECT_FALSE(payload_from_body("application/json", bytes_of(body)).has_value()) << body;
  }
}

// The shared table of answers and their wire form, which the web tests' route adapter reads too.
TEST(CallAnswer, EachKindHasItsStatusHeaderAndBody) {
  std::ifstream in(build_paths::kIpcWireCases);
  ASSERT_TRUE(in) << build_paths::kIpcWireCases;
  // ordered_json keeps each value's key order when dump() writes it back, so the bodies can be
  // compared byte for byte with the table.
  const auto table = nlohmann::ordered_json::parse(in);
  // Requiring at least six cases keeps an emptied or truncated table from passing by checking
  // nothing.
  ASSERT_GE(table.at("cases").size(), 6u);
  for (const auto& c : table.at("cases")) {
    const auto& answer = c.at("answer");
    const std::string kind = answer.at("kind");
    Reply reply;
    // Each answer kind maps to one Reply constructor: "value" and "rejected" take serialised JSON,
    // "bytes" takes a byte array and "refused" takes plain text. Any other kind fails the
    // assertion.
    if (kind == "value") {
      reply = Reply::value(answer.at("value").dump());
    } else if (kind == "bytes") {
      reply = Reply::raw(answer.at("bytes").get<Bytes>());
    } else if (kind == "rejected") {
      reply = Reply::rejected(answer.at("value").dump());
    } else {
      ASSERT_EQ(kind, "refused");
      reply = Reply::refused(answer.at("text").get<std::string>());
    }
    const auto& expected = c.at("wire");
    const WireReply wire = to_wire(reply);
    const std::string name = c.at("name");
    EXPECT_EQ(wire.status, expected.at("status").get<int>()) << name;
    EXPECT_EQ(wire.kind, expected.at("kind").get<std::string>()) << name;
    EXPECT_EQ(wire.content_type, expected.at("contentType").get<std::string>()) << name;
    // A case gives its expected body either as "bodyBytes" or as the text of "body".
    const Bytes body = expected.contains("bodyBytes")
                           ? expected.at("bodyBytes").get<Bytes>()
                           : bytes_of(expected.at("body").get<std::string>());
    EXPECT_EQ(wire.body, body) << name;
  }
}

// Only the scheme with host "app", followed by nothing, a path, a query or a fragment, is
// accepted. A longer host, a port, userinfo, another scheme, a single slash, empty text and an
// upper-case scheme are refused.
TEST(AppOrigin, OnlyTheSchemeAndHostExactly) {
  for (const char* uri : {"veltaro://app", "veltaro://app/", "veltaro://app/index.html#developer",
                          "veltaro://app?x", "veltaro://app#y"}) {
    EXPECT_TRUE(is_app_uri(uri)) << uri;
  }
  for (const char* uri :
       {"veltaro://apps/", "veltaro://app.evil/", "veltaro://app:80/", "veltaro://app@evil/",
        "http://app/", "veltaro:/app/", "about:blank", "", "VELTARO://app/"}) {
    EXPECT_FALSE(is_app_uri(uri)) << uri;
  }
}

// The script is compiled in from its file whole, and names the application origin in one place:
// the guard and the call address are made from it, and the browser tests put their own origin
// there.
TEST(PageScript, IsTheScriptFileWithTheOriginWrittenOnce) {
  // Reading in binary keeps line endings as they are, so the comparison with the embedded script
  // is byte for byte.
  std::ifstream in(build_paths::kPageBridgeJs, std::ios::binary);
  ASSERT_TRUE(in) << build_paths::kPageBridgeJs;
  const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string_view script = page_bridge_script();
  EXPECT_EQ(script, file);

  // The search restarts one character past each hit, so overlapping occurrences are counted too.
  const auto count = [script](std::string_view needle) {
    std::size_t n = 0;
    for (auto at = script.find(needle); at != std::string_view::npos;
         at = script.find(needle, at + 1)) {
      ++n;
    }
    return n;
  };
  // The origin occurs once in quotes and once in all, so its quoted literal is its only
  // appearance; the ipc prefix also occurs exactly once.
  EXPECT_EQ(count("\"" + std::string(kAppOrigin) + "\""), 1u);
  EXPECT_EQ(count(kAppOrigin), 1u);
  EXPECT_EQ(count(kIpcPathPrefix), 1u);
}

TEST(AppOrigin, ACallMustShowItComesFromTheApplicationsPages) {
  const std::optional<std::string_view> none;
  // When Origin is present it alone decides and must equal the origin exactly. When it is absent,
  // the Referer must be a URL on the application origin. If both are missing, or the Referer is
  // empty, the call is refused.
  const struct {
    std::optional<std::string_view> origin;
    std::optional<std::string_view> referer;
    bool taken;
  } cases[] = {
      {"veltaro://app", none, true},
      {"veltaro://app", "veltaro://app/index.html", true},
      // The web view's own calls to the page's origin carry no Origin header.
      {none, "veltaro://app/index.html", true},
      {none, "veltaro://app/assets/probe.worker.js?x=1", true},
      {none, none, false},
      {none, "", false},
      {none, "http://127.0.0.1/index.html", false},
      {none, "veltaro://apps/index.html", false},
      // A named origin decides: the Referer cannot stand in for a wrong one.
      {"null", "veltaro://app/index.html", false},
      {"", "veltaro://app/index.html", false},
      {"veltaro://app/", none, false},
      {"http://127.0.0.1", "veltaro://app/index.html", false},
      {"VELTARO://app", none, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_app_call_source(c.origin, c.referer), c.taken)
        << c.origin.value_or("(none)") << " " << c.referer.value_or("(none)");
  }
}

}  // namespace
