// Taking a command's arguments from its call, in the table's order, stopping at the first refusal.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/command_arg_text.h"
#include "common/json_reader.h"
#include "lib/app.h"
#include "native_api/replies.h"

namespace client::native_api {

// A refusal of the shell: its readable text.
using Refusal = std::string;

// Where arguments come from: the application and the call.
struct ArgSource {
  App& app;
  Invocation& call;
};

// The label of the window that made the call.
struct CallingWindow {
  std::string label;
};

// Reading one JSON argument into its declared type. Request records whose readers are not part
// of the build yet are taken as the JSON value they are.
template <class T>
struct ArgType {};

inline common::Expected<std::string, common::JsonError> read_arg(const common::JsonValue& v,
                                                                 std::string_view key,
                                                                 ArgType<std::string>) {
  return common::read_string(v, key);
}
inline common::Expected<bool, common::JsonError> read_arg(const common::JsonValue& v,
                                                          std::string_view key, ArgType<bool>) {
  return common::read_bool(v, key);
}
template <class Int>
requires std::is_integral_v<Int> &&(!std::is_same_v<Int, bool>)
    common::Expected<Int, common::JsonError> read_arg(const common::JsonValue& v,
                                                      std::string_view key, ArgType<Int>) {
  return common::read_integer<Int>(v, key);
}
inline common::Expected<Bytes, common::JsonError> read_arg(const common::JsonValue& v,
                                                           std::string_view key, ArgType<Bytes>) {
  return common::read_byte_array(v, key);
}
inline common::Expected<common::JsonValue, common::JsonError> read_arg(const common::JsonValue& v,
                                                                       std::string_view,
                                                                       ArgType<common::JsonValue>) {
  return v;
}

namespace arg {

// The application handle; never refused.
struct AppHandle {
  using type = App*;
  common::Expected<type, Refusal> take(ArgSource& s) const { return &s.app; }
};

// The calling window; never refused.
struct Window {
  using type = CallingWindow;
  common::Expected<type, Refusal> take(ArgSource& s) const { return CallingWindow{s.call.window}; }
};

// The raw byte body, or nothing when the call carried JSON; the handler decides what that means.
struct RawBody {
  using type = std::optional<Bytes>;
  common::Expected<type, Refusal> take(ArgSource& s) const {
    if (Bytes* body = std::get_if<Bytes>(&s.call.payload)) {
      return type(std::move(*body));
    }
    return type(std::nullopt);
  }
};

// The managed state registered for T.
template <class T>
struct State {
  std::string_view key;
  std::string_view type_name;
  using type = std::shared_ptr<T>;
  common::Expected<type, Refusal> take(ArgSource& s) const {
    std::shared_ptr<T> value = s.app.state<T>();
    if (!value) {
      return common::fail(state_not_registered_text(s.call.command, key, type_name));
    }
    return value;
  }
};

namespace detail {

// The member under key: nullptr when absent (or when the arguments are not an object), a
// refusal when the call carried bytes.
inline common::Expected<const common::JsonValue*, Refusal> member(ArgSource& s,
                                                                  std::string_view key) {
  const auto* json = std::get_if<common::JsonValue>(&s.call.payload);
  if (json == nullptr) {
    return common::fail(common::bytes_payload_argument_text(s.call.command, key));
  }
  return json->find(key);
}

template <class T>
common::Expected<T, Refusal> read(ArgSource& s, std::string_view key, const common::JsonValue& v) {
  auto value = read_arg(v, key, ArgType<T>{});
  if (!value) {
    return common::fail(common::invalid_argument_text(s.call.command, key, value.error().message));
  }
  return std::move(*value);
}

}  // namespace detail

// A required JSON argument.
template <class T>
struct Json {
  std::string_view key;
  using type = T;
  common::Expected<type, Refusal> take(ArgSource& s) const {
    auto m = detail::member(s, key);
    if (!m) {
      return common::fail(std::move(m.error()));
    }
    if (*m == nullptr) {
      return common::fail(common::missing_argument_text(s.call.command, key));
    }
    return detail::read<T>(s, key, **m);
  }
};

// An optional JSON argument: absent and null both mean not given.
template <class T>
struct OptionalJson {
  std::string_view key;
  using type = std::optional<T>;
  common::Expected<type, Refusal> take(ArgSource& s) const {
    auto m = detail::member(s, key);
    if (!m) {
      return common::fail(std::move(m.error()));
    }
    if (*m == nullptr || (*m)->is_null()) {
      return type(std::nullopt);
    }
    auto value = detail::read<T>(s, key, **m);
    if (!value) {
      return common::fail(std::move(value.error()));
    }
    return type(std::move(*value));
  }
};

}  // namespace arg

// Takes every argument in order; the first refusal stops the rest from being taken.
template <class... Specs>
common::Expected<std::tuple<typename Specs::type...>, Refusal> take_args(ArgSource& source,
                                                                         const Specs&... specs) {
  std::tuple<std::optional<typename Specs::type>...> slots;
  std::optional<Refusal> refusal;
  auto take_one = [&](auto& slot, const auto& spec) {
    if (refusal) {
      return;
    }
    auto value = spec.take(source);
    if (!value) {
      refusal = std::move(value.error());
    } else {
      slot.emplace(std::move(*value));
    }
  };
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (take_one(std::get<I>(slots), specs), ...);  // left to right
  }
  (std::index_sequence_for<Specs...>{});
  if (refusal) {
    return common::fail(std::move(*refusal));
  }
  return std::apply(
      [](auto&... slot) { return std::tuple<typename Specs::type...>(std::move(*slot)...); },
      slots);
}

}  // namespace client::native_api
