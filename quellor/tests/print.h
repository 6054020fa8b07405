// Readable test failure messages for quellor's values.
#pragma once

#include <ostream>
#include <variant>

#include "bypass/bypass_list.h"
#include "log/log.h"
#include "types/proxy_entry.h"

namespace quellor {

// gtest picks up these PrintTo overloads by argument-dependent lookup, so failure messages show
// entries as Direct, Http("addr") or Socks("addr") instead of raw bytes.
inline void PrintTo(const ProxyEntry& entry, std::ostream* os) {
  switch (entry.kind()) {
    case ProxyEntry::Kind::Direct:
      *os << "Direct";
      return;
    case ProxyEntry::Kind::Http:
      *os << "Http(\"" << entry.address() << "\")";
      return;
    case ProxyEntry::Kind::Socks:
      *os << "Socks(\"" << entry.address() << "\")";
      return;
  }
}

inline void PrintTo(const BypassRule& entry, std::ostream* os) {
  // Appends ":port" only when a port is set, so a Host rule for "a.test" with no port prints
  // Host("a.test") with no colon.
  const auto port = [os](const std::optional<std::uint16_t>& p) {
    if (p) {
      *os << ":" << *p;
    }
  };
  std::visit(
      [&](const auto& rule) {
        using Rule = std::decay_t<decltype(rule)>;
        // The branch is chosen at compile time by the alternative the variant holds; the final
        // else covers the remaining alternative, which reads address and prefix_len.
        if constexpr (std::is_same_v<Rule, BypassRule::Host>) {
          *os << "Host(\"" << rule.host << "\"";
          port(rule.port);
        } else if constexpr (std::is_same_v<Rule, BypassRule::DomainSuffix>) {
          *os << "DomainSuffix(\"" << rule.suffix << "\"";
          port(rule.port);
        } else if constexpr (std::is_same_v<Rule, BypassRule::Pattern>) {
          *os << "Pattern(\"" << rule.pattern << "\"";
          port(rule.port);
        } else {
          *os << "Network(v" << (rule.address.family == IpAddress::Family::V4 ? 4 : 6) << " ";
          for (std::size_t i = 0; i < rule.address.size(); ++i) {
            *os << (i ? "." : "") << int{rule.address.bytes[i]};
          }
          *os << "/" << int{rule.prefix_len};
        }
        *os << ")";
      },
      entry.rule);
}

namespace log {

// A log record prints as its level name, its target name and the quoted message.
inline void PrintTo(const Record& record, std::ostream* os) {
  *os << level_name(record.level) << " " << target_name(record.target) << ": \"" << record.message
      << "\"";
}

}  // namespace log

}  // namespace quellor
