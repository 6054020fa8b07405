// Error values: a failing operation returns a code, never throws across a component boundary.
#pragma once

#include <string_view>

#include <tl/expected.hpp>

namespace common {

// One failure as the system names it: a lower-case snake_case code text with static storage
// (the code tables of each subsystem own the texts).
class Code {
 public:
  constexpr explicit Code(std::string_view text) : text_(text) {}
  constexpr std::string_view text() const { return text_; }
  friend constexpr bool operator==(Code a, Code b) { return a.text_ == b.text_; }

 private:
  std::string_view text_;
};

template <class T, class E = Code>
using Expected = tl::expected<T, E>;

template <class E>
constexpr tl::unexpected<E> fail(E error) {
  return tl::unexpected<E>(std::move(error));
}

}  // namespace common
