// Command calls over the application's scheme: names from paths, payloads from bodies, answers.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/shell/app_origin.h"
#include "platform/shell/ipc.h"

namespace {

using namespace platform::shell;

std::vector<std::uint8_t> bytes_of(std::string_view s) {
  return std::vector<std::uint8_t>(s.begin(), s.end());
}

TEST(CallPath, NamesTheCommandAndRenamesTheShellsEventCommands) {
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
  EXPECT_TRUE(command_from_path("/ipc/" + std::string(128, 'a')).has_value());
  EXPECT_FALSE(command_from_path("/ipc/" + std::string(129, 'a')).has_value());
}

TEST(CallPayload, JsonArgumentsOrRawBytesByContentType) {
  auto object = payload_from_body("application/json", bytes_of(R"({"a":1})"));
  ASSERT_TRUE(object.has_value());
  const auto* json = std::get_if<common::JsonValue>(&*object);
  ASSERT_NE(json, nullptr);
  ASSERT_NE(json->find("a"), nullptr);

  auto empty = payload_from_body("Application/JSON; charset=utf-8", {});
  ASSERT_TRUE(empty.has_value());
  const auto* empty_json = std::get_if<common::JsonValue>(&*empty);
  ASSERT_NE(empty_json, nullptr);
  ASSERT_NE(empty_json->as_object(), nullptr);
  EXPECT_TRUE(empty_json->as_object()->empty());

  // Bytes stay bytes even when they happen to read as JSON.
  auto raw = payload_from_body("application/octet-stream", bytes_of("{}"));
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(std::get<Bytes>(*raw), bytes_of("{}"));

  for (const char* type : {"", "text/plain", "application/jsonx", "multipart/form-data"}) {
    EXPECT_FALSE(payload_from_body(type, bytes_of("{}")).has_value()) << type;
  }
  for (const char* body : {"{", R"({"a":1,"a":2})", "\xEF\xBB\xBF{}", "{} {}"}) {
    EXPECT_FALSE(payload_from_body("application/json", bytes_of(body)).has_value()) << body;
  }
}

TEST(CallAnswer, EachKindHasItsStatusHeaderAndBody) {
  const struct {
    Reply reply;
    int status;
    const char* kind;
    const char* type;
    std::string body;
  } cases[] = {
      {Reply::value(R"({"x":1})"), 200, "value", "application/json", R"({"x":1})"},
      {Reply::raw(bytes_of(std::string("\0\xff", 2))), 200, "bytes", "application/octet-stream",
       std::string("\0\xff", 2)},
      {Reply::rejected(R"("probe_too_large")"), 400, "rejected", "application/json",
       R"("probe_too_large")"},
      {Reply::refused("command \"x\"\n\x01 is not allowed"), 403, "refused", "application/json",
       R"("command \"x\"\n\u0001 is not allowed")"},
  };
  for (const auto& c : cases) {
    const WireReply wire = to_wire(c.reply);
    EXPECT_EQ(wire.status, c.status) << c.kind;
    EXPECT_EQ(wire.kind, c.kind);
    EXPECT_EQ(wire.content_type, c.type);
    EXPECT_EQ(wire.body, bytes_of(c.body)) << c.kind;
  }
}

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

}  // namespace
