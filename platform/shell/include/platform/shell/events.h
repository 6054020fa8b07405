// Events between windows: who listens to what, and what an emit to one window delivers.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json_reader.h"

namespace platform::shell {

// One script to run in the page of `window`: it hands an event to the page's handler.
struct Delivery {
  std::string window;
  std::string script;
};

// The listeners of every window's page. Pages name their handler by the callback id their entry
// point gave it; the shell runs the delivery script in that page, in emit order. Used on the UI
// thread only.
class EventHub {
 public:
  // "plugin:event|listen" from `window`: {event, target, handler}. The target filters which emits
  // reach the listener: {kind "Any"} every emit to its window, {kind "AnyLabel", label} only those
  // addressed to that label. Answers the event id (a JSON number).
  common::Expected<std::string, std::string> listen(std::string_view window,
                                                    const common::JsonValue& args);

  // "plugin:event|unlisten" from `window`: {event, eventId}. Removes only the window's own
  // listener; an unknown id is no failure. Answers null.
  common::Expected<std::string, std::string> unlisten(std::string_view window,
                                                      const common::JsonValue& args);

  // "plugin:event|emit_to": {target {kind "AnyLabel", label}, event, payload (optional)}.
  // Answers null and the deliveries to make, in listener order.
  common::Expected<std::vector<Delivery>, std::string> emit_to(const common::JsonValue& args);

  // The window's page has gone (a new document, or the window itself): its listeners go too.
  void forget_window(std::string_view window);

  std::size_t listener_count() const { return listeners_.size(); }

 private:
  struct Listener {
    std::string window;
    std::string event;
    std::optional<std::string> target_label;  // none: any target
    std::uint64_t handler = 0;
  };

  std::map<std::uint32_t, Listener> listeners_;  // by event id, which grows with each listen
  std::uint32_t next_id_ = 1;
};

// Event names: ASCII letters, digits, "-", "/", ":" and "_", 1 to 256 bytes.
bool valid_event_name(std::string_view name);

// The JSON text of a value, members in their received order.
std::string json_text(const common::JsonValue& value);

}  // namespace platform::shell
