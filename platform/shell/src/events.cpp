// Events between windows: listener records and the scripts that hand emitted events to pages.
#include "platform/shell/events.h"

#include <array>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

namespace platform::shell {

namespace {

using common::JsonValue;

// Keeps a table of listener records keyed by a numeric id and turns emitted events into delivery
// scripts for the windows that listen. listen, unlisten and emit_to each read a JSON call's
// arguments through event_name, member, whole_number and target_of, which turn a missing or
// ill-typed member into an error message. listen adds a record under the next id, unlisten removes
// one only when its window and event also match, and emit_to walks every record to build one
// script per match. forget_window drops all records of a window. Event names are capped at this
// many characters.
constexpr std::size_t kMaxEventName = 256;

// Converts recursively into an ordered_json, so object members are written out in the order the
// source object iterates them.
nlohmann::ordered_json to_ordered(const JsonValue& v) {
  switch (v.kind()) {
    case JsonValue::Kind::null:
      return nullptr;
    case JsonValue::Kind::boolean:
      return *v.as_bool();
    case JsonValue::Kind::integer: {
      const JsonValue::Integer& i = *v.as_integer();
      // Integers that need more than 64 bits are written as their approximate value.
      if (i.beyond_64_bits) {
        return i.approximate;
      }
      if (!i.negative) {
        return i.magnitude;
      }
      // A negative magnitude up to 2^63 fits int64: for 2^63, 0 - magnitude wraps in unsigned
      // arithmetic to 2^63, which converts to INT64_MIN; larger magnitudes fall back to the
      // approximate value.
      if (i.magnitude <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
        return static_cast<std::int64_t>(0 - i.magnitude);
      }
      return i.approximate;
    }
    case JsonValue::Kind::number:
      return *v.as_double();
    case JsonValue::Kind::string:
      return *v.as_string();
    case JsonValue::Kind::array: {
      nlohmann::ordered_json out = nlohmann::ordered_json::array();
      for (const JsonValue& e : *v.as_array()) {
        out.push_back(to_ordered(e));
      }
      return out;
    }
    case JsonValue::Kind::object: {
      nlohmann::ordered_json out = nlohmann::ordered_json::object();
      for (const auto& [key, member] : *v.as_object()) {
        out[key] = to_ordered(member);
      }
      return out;
    }
  }
  // Reached only for a kind value outside the enumerators.
  return nullptr;
}

// Returns a pointer into args, valid only while args lives; the error names the missing key.
common::Expected<const JsonValue*, std::string> member(const JsonValue& args,
                                                       std::string_view key) {
  const JsonValue* v = args.find(key);
  if (v == nullptr) {
    return common::fail("the event call lacks \"" + std::string(key) + "\"");
  }
  return v;
}

common::Expected<std::string, std::string> event_name(const JsonValue& args) {
  auto v = member(args, "event");
  if (!v) {
    return common::fail(v.error());
  }
  // as_string yields null for a non-string, so a number or object under "event" gets the same
  // message as a malformed name.
  const std::string* name = (*v)->as_string();
  if (name == nullptr || !valid_event_name(*name)) {
    return common::fail(std::string("an event name is 1 to 256 of a-z, A-Z, 0-9, -, /, : and _"));
  }
  return *name;
}

// Accepts only a non-negative integer that fits 64 bits and is at most max; the error message
// states max.
common::Expected<std::uint64_t, std::string> whole_number(const JsonValue& args,
                                                          std::string_view key, std::uint64_t max) {
  auto v = member(args, key);
  if (!v) {
    return common::fail(v.error());
  }
  const JsonValue::Integer* i = (*v)->as_integer();
  if (i == nullptr || i->negative || i->beyond_64_bits || i->magnitude > max) {
    return common::fail("\"" + std::string(key) + "\" must be a whole number up to " +
                        std::to_string(max));
  }
  return i->magnitude;
}

// A target record: {kind "Any"} (no label) or {kind "AnyLabel", label}; nothing else.
common::Expected<std::optional<std::string>, std::string> target_of(const JsonValue& v,
                                                                    bool any_allowed) {
  // Checks for an object with a string "kind" first. "Any" needs any_allowed and exactly one
  // member; "AnyLabel" needs a non-empty string label and exactly two members, so any extra member
  // makes the target invalid. An empty optional means "Any".
  const JsonValue::Object* object = v.as_object();
  const JsonValue* kind = v.find("kind");
  const std::string* kind_text = kind != nullptr ? kind->as_string() : nullptr;
  if (object == nullptr || kind_text == nullptr) {
    return common::fail(std::string("an event target is an object with a \"kind\""));
  }
  if (*kind_text == "Any" && any_allowed && object->size() == 1) {
    return std::optional<std::string>();
  }
  const JsonValue* label = v.find("label");
  const std::string* label_text = label != nullptr ? label->as_string() : nullptr;
  if (*kind_text == "AnyLabel" && label_text != nullptr && !label_text->empty() &&
      object->size() == 2) {
    return std::optional<std::string>(*label_text);
  }
  return common::fail(
      any_allowed ? std::string("an event target is {kind \"Any\"} or {kind \"AnyLabel\", label}")
                  : std::string("an event is emitted to {kind \"AnyLabel\", label}"));
}

}  // namespace

bool valid_event_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxEventName) {
    return false;
  }
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '/' || c == ':' || c == '_';
    if (!ok) {
      return false;
    }
  }
  return true;
}

std::string json_text(const JsonValue& value) {
  // Strings came through the strict reader, so they are well-formed UTF-8 and dump cannot throw.
  return to_ordered(value).dump();
}

// Validates event, target and handler in that order and reports only the first failure. The new id
// goes back as decimal text.
common::Expected<std::string, std::string> EventHub::listen(std::string_view window,
                                                            const JsonValue& args) {
  auto event = event_name(args);
  if (!event) {
    return common::fail(event.error());
  }
  auto target_value = member(args, "target");
  if (!target_value) {
    return common::fail(target_value.error());
  }
  auto target = target_of(**target_value, true);
  if (!target) {
    return common::fail(target.error());
  }
  // Callback ids are the page's own counter; any safe integer will do.
  auto handler = whole_number(args, "handler", (std::uint64_t{1} << 53) - 1);
  if (!handler) {
    return common::fail(handler.error());
  }
  // The counter stops one short of the largest uint32 so it never wraps onto an id already in use;
  // that value is never issued.
  if (next_id_ == std::numeric_limits<std::uint32_t>::max()) {
    return common::fail(std::string("no event id is left"));
  }
  const std::uint32_t id = next_id_++;
  listeners_.emplace(
      id, Listener{std::string(window), std::move(*event), std::move(*target), *handler});
  return std::to_string(id);
}

common::Expected<std::string, std::string> EventHub::unlisten(std::string_view window,
                                                              const JsonValue& args) {
  auto event = event_name(args);
  if (!event) {
    return common::fail(event.error());
  }
  // The bound is the largest uint32, so the cast below loses nothing.
  auto id = whole_number(args, "eventId", std::numeric_limits<std::uint32_t>::max());
  if (!id) {
    return common::fail(id.error());
  }
  auto it = listeners_.find(static_cast<std::uint32_t>(*id));
  // An unknown id, or one owned by another window or event, is ignored and the call still answers
  // null.
  if (it != listeners_.end() && it->second.window == window && it->second.event == *event) {
    listeners_.erase(it);
  }
  return std::string("null");
}

// Only a labelled target is accepted here. The label picks the listening window, and a listener
// that named its own target label must also match it; listeners registered with "Any" match on
// window and event alone. A missing payload is sent as null.
common::Expected<std::vector<Delivery>, std::string> EventHub::emit_to(const JsonValue& args) {
  auto event = event_name(args);
  if (!event) {
    return common::fail(event.error());
  }
  auto target_value = member(args, "target");
  if (!target_value) {
    return common::fail(target_value.error());
  }
  auto target = target_of(**target_value, false);
  if (!target) {
    return common::fail(target.error());
  }
  const std::string& label = **target;
  const JsonValue* payload = args.find("payload");
  const std::string payload_text = payload != nullptr ? json_text(*payload) : "null";

  std::vector<Delivery> out;
  // Deliveries come out in the table's iteration order.
  for (const auto& [id, l] : listeners_) {
    if (l.window != label || l.event != *event || (l.target_label && *l.target_label != label)) {
      continue;
    }
    // For event "a" with id 3 and handler 7 the script ends as
    // deliver(7,{"event":"a","id":3,"payload":null}).
    nlohmann::ordered_json event_record = nlohmann::ordered_json::object();
    event_record["event"] = l.event;
    event_record["id"] = id;
    // The payload is spliced in as JSON text, which is a JavaScript expression of the same value.
    std::string script = "window.__veltaroIpc&&window.__veltaroIpc.deliver(" +
                         std::to_string(l.handler) + "," + event_record.dump();
    script.pop_back();  // the record's closing brace: the payload member follows
    script += ",\"payload\":" + payload_text + "})";
    out.push_back(Delivery{l.window, std::move(script)});
  }
  return out;
}

// Removes every listener of the window, whatever its event or target.
void EventHub::forget_window(std::string_view window) {
  std::erase_if(listeners_, [window](const auto& entry) { return entry.second.window == window; });
}

}  // namespace platform::shell
