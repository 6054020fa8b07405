// Events between windows: listeners by window and target, and the scripts that deliver emits.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/shell/events.h"

namespace {

using namespace platform::shell;

// Tests EventHub through three helpers that parse JSON argument text and unwrap the hub's optional
// results. On a refusal they record a failure but still return an empty value, so the test goes
// on. listen registers a handler for a window under an event name and a target, and returns an id
// as a string. emit_to turns an emit addressed to one window label into Delivery records, each
// holding a window and a script that passes the handler number, event name, listener id and
// payload to the page. unlisten and forget_window remove listeners by their owning window, and the
// last test pins the validation rules for names, targets, handlers and ids.
common::JsonValue json(std::string_view text) {
  auto v = common::parse_json(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : common::JsonValue();
}

std::string listen(EventHub& hub, std::string_view window, std::string_view args) {
  auto id = hub.listen(window, json(args));
  EXPECT_TRUE(id.has_value()) << args;
  return id ? *id : "";
}

std::vector<Delivery> emit(EventHub& hub, std::string_view args) {
  auto out = hub.emit_to(json(args));
  EXPECT_TRUE(out.has_value()) << args;
  return out ? *out : std::vector<Delivery>{};
}

TEST(EventHub, AnEmitReachesTheListenersOfItsWindowInOrderWithItsPayload) {
  EventHub hub;
  // Ids are counted across the whole hub, not per window: main gets "1" and "3" and developer gets
  // "2".
  EXPECT_EQ(
      listen(hub, "main", R"({"event":"vq-dev-request","target":{"kind":"Any"},"handler":7})"),
      "1");
  EXPECT_EQ(
      listen(
          hub, "developer",
          R"({"event":"vq-dev-result","target":{"kind":"AnyLabel","label":"developer"},"handler":3})"),
      "2");
  EXPECT_EQ(
      listen(hub, "main", R"({"event":"vq-dev-request","target":{"kind":"Any"},"handler":8})"),
      "3");

  // The payload reaches the script as given: key "z" stays before "a", and "</script>" is not
  // escaped.
  auto to_main = emit(
      hub,
      R"({"target":{"kind":"AnyLabel","label":"main"},"event":"vq-dev-request","payload":{"z":1,"a":[true,null,"</script>"]}})");
  // Only main's two listeners for this event are reached, in registration order: handler 7 (id 1),
  // then handler 8 (id 3).
  ASSERT_EQ(to_main.size(), 2u);
  EXPECT_EQ(to_main[0].window, "main");
  EXPECT_EQ(
      to_main[0].script,
      R"(window.__veltaroIpc&&window.__veltaroIpc.deliver(7,{"event":"vq-dev-request","id":1,"payload":{"z":1,"a":[true,null,"</script>"]}}))");
  EXPECT_EQ(
      to_main[1].script,
      R"(window.__veltaroIpc&&window.__veltaroIpc.deliver(8,{"event":"vq-dev-request","id":3,"payload":{"z":1,"a":[true,null,"</script>"]}}))");

  // Another event name, another window, or no payload at all.
  EXPECT_TRUE(emit(hub, R"({"target":{"kind":"AnyLabel","label":"main"},"event":"vq-dev-result"})")
                  .empty());
  // An emit without a payload is delivered with "payload":null.
  auto to_dev =
      emit(hub, R"({"target":{"kind":"AnyLabel","label":"developer"},"event":"vq-dev-result"})");
  ASSERT_EQ(to_dev.size(), 1u);
  EXPECT_EQ(
      to_dev[0].script,
      R"(window.__veltaroIpc&&window.__veltaroIpc.deliver(3,{"event":"vq-dev-result","id":2,"payload":null}))");
}

TEST(EventHub, ALabelTargetTakesOnlyEmitsAddressedToIt) {
  EventHub hub;
  // The listener belongs to main but its target names developer. Neither emit reaches it: an emit
  // to main is not allowed by the target, and developer owns no listener. A delivery needs both
  // the window and the target to fit.
  listen(hub, "main",
         R"({"event":"e","target":{"kind":"AnyLabel","label":"developer"},"handler":1})");
  EXPECT_TRUE(emit(hub, R"({"target":{"kind":"AnyLabel","label":"main"},"event":"e"})").empty());
  EXPECT_TRUE(
      emit(hub, R"({"target":{"kind":"AnyLabel","label":"developer"},"event":"e"})").empty());
}

TEST(EventHub, UnlistenRemovesOnlyTheWindowsOwnListener) {
  EventHub hub;
  // unlisten answers "null" whether or not anything was removed, so listener_count is what shows a
  // removal.
  const std::string id =
      listen(hub, "main", R"({"event":"e","target":{"kind":"Any"},"handler":1})");
  // Another window cannot remove it, nor can the wrong event name.
  EXPECT_EQ(*hub.unlisten("developer", json(R"({"event":"e","eventId":)" + id + "}")), "null");
  EXPECT_EQ(*hub.unlisten("main", json(R"({"event":"f","eventId":)" + id + "}")), "null");
  EXPECT_EQ(hub.listener_count(), 1u);
  EXPECT_EQ(*hub.unlisten("main", json(R"({"event":"e","eventId":)" + id + "}")), "null");
  EXPECT_EQ(hub.listener_count(), 0u);
  // An id that was never issued is still answered, with "null", rather than refused.
  EXPECT_EQ(*hub.unlisten("main", json(R"({"event":"e","eventId":99})")), "null");
}

TEST(EventHub, AWindowsListenersGoWithItsPage) {
  EventHub hub;
  listen(hub, "main", R"({"event":"e","target":{"kind":"Any"},"handler":1})");
  listen(hub, "developer", R"({"event":"e","target":{"kind":"Any"},"handler":1})");
  // Only main's listener goes; developer's listener, with the same event and handler number, still
  // receives.
  hub.forget_window("main");
  EXPECT_TRUE(emit(hub, R"({"target":{"kind":"AnyLabel","label":"main"},"event":"e"})").empty());
  EXPECT_EQ(emit(hub, R"({"target":{"kind":"AnyLabel","label":"developer"},"event":"e"})").size(),
            1u);
}

TEST(EventHub, MalformedCallsAreRefused) {
  EventHub hub;
  // Each entry breaks one rule: a missing or empty event, a space or NUL in the name, a missing or
  // non-object target, the kind "Window", AnyLabel without a label, Any with a label, a missing
  // handler, and handlers that are negative, fractional or 2^53.
  for (const char* args : {
           R"({"target":{"kind":"Any"},"handler":1})",
           R"({"event":"","target":{"kind":"Any"},"handler":1})",
           R"({"event":"bad name","target":{"kind":"Any"},"handler":1})",
           R"({"event":"e\u0000","target":{"kind":"Any"},"handler":1})",
           R"({"event":"e","handler":1})",
           R"({"event":"e","target":"main","handler":1})",
           R"({"event":"e","target":{"kind":"Window","label":"main"},"handler":1})",
           R"({"event":"e","target":{"kind":"AnyLabel"},"handler":1})",
           R"({"event":"e","target":{"kind":"Any","label":"x"},"handler":1})",
           R"({"event":"e","target":{"kind":"Any"}})",
           R"({"event":"e","target":{"kind":"Any"},"handler":-1})",
           R"({"event":"e","target":{"kind":"Any"},"handler":1.5})",
           R"({"event":"e","target":{"kind":"Any"},"handler":9007199254740992})",
       }) {
    EXPECT_FALSE(hub.listen("main", json(args)).has_value()) << args;
  }
  // An event name of 256 characters is accepted and one of 257 is refused.
  EXPECT_TRUE(hub.listen("main", json(std::string(R"({"event":")") + std::string(256, 'e') +
                                      R"(","target":{"kind":"Any"},"handler":1})"))
                  .has_value());
  EXPECT_FALSE(hub.listen("main", json(std::string(R"({"event":")") + std::string(257, 'e') +
                                       R"(","target":{"kind":"Any"},"handler":1})"))
                   .has_value());
  // Emitting needs one window's label.
  for (const char* args :
       {R"({"target":{"kind":"Any"},"event":"e"})",
        R"({"target":{"kind":"AnyLabel","label":""},"event":"e"})", R"({"event":"e"})"}) {
    // emit_to refuses a target of kind Any, an AnyLabel target with an empty label, and an emit
    // with no target.
    EXPECT_FALSE(hub.emit_to(json(args)).has_value()) << args;
  }
  // An eventId of 4294967296 (2^32) is refused, and so is a call with no eventId, whereas 99 above
  // was accepted.
  EXPECT_FALSE(hub.unlisten("main", json(R"({"event":"e","eventId":4294967296})")).has_value());
  EXPECT_FALSE(hub.unlisten("main", json(R"({"event":"e"})")).has_value());
}

}  // namespace
