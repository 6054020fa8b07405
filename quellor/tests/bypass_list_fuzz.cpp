// Fuzz target for bypass lists: any text parses, every rule it yields keeps the forms' invariants,
// and matching any host against it returns without fault.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "bypass/bypass_list.h"
#include "fuzz_check.h"

namespace {

bool is_lower(std::string_view text) {
  for (char c : text) {
    if (c >= 'A' && c <= 'Z') {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) {
    return 0;
  }
  // First byte: where the text ends and the host begins; then the port; then list and host.
  const std::size_t split = 2 + data[0] % (size - 1);
  const auto port = static_cast<std::uint16_t>(data[1] * 257u);
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  const std::string_view text = all.substr(2, split - 2);
  const std::string_view host = all.substr(split);

  const quellor::BypassList list = quellor::BypassList::parse(text);
  for (const quellor::BypassRule& entry : list.rules()) {
    std::visit(
        [](const auto& rule) {
          using Rule = std::decay_t<decltype(rule)>;
          if constexpr (std::is_same_v<Rule, quellor::BypassRule::Host>) {
            check(is_lower(rule.host));
          } else if constexpr (std::is_same_v<Rule, quellor::BypassRule::DomainSuffix>) {
            check(is_lower(rule.suffix));
          } else if constexpr (std::is_same_v<Rule, quellor::BypassRule::Pattern>) {
            check(is_lower(rule.pattern));
            check(rule.pattern.find('*') != std::string::npos);
          }
        },
        entry.rule);
  }
  check(list == quellor::BypassList::parse(text));

  const bool matched = list.matches(host, port);
  if (list.match_all()) {
    check(matched);
  }
  // Trailing dots and letter case of the host never change the answer.
  std::string upper(host);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    }
  }
  check(list.matches(upper + "..", port) == matched);
  return 0;
}
