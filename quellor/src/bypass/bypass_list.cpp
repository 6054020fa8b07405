// Parsing and matching of bypass lists.
#include "bypass/bypass_list.h"

#include <algorithm>
#include <cstddef>

#include "common/white_space.h"

namespace quellor {

namespace {

// Parses a proxy bypass list and matches a host and port against it. parse splits the text at ";"
// and ",", trims white space and trailing dots, and sorts each entry. An entry becomes the
// "<local>" flag, the match-all "*", a Network when it reads as address/prefix, or else a host
// rule, which parse_host_rule makes a Host, DomainSuffix or Pattern with an optional port. matches
// normalises the host the same way: lower case, no trailing dots, no brackets. It parses the host
// as an IP address once, checks the flags, then checks the rules in list order and stops at the
// first hit. Case folding covers ASCII letters only, and all other bytes are compared exactly.
void to_ascii_lower(std::string& text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
}

// Folds case on the fly, so "<LOCAL>" equals "<local>" without copying the entry.
bool equals_ascii_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') {
      x = static_cast<char>(x - 'A' + 'a');
    }
    if (y >= 'A' && y <= 'Z') {
      y = static_cast<char>(y - 'A' + 'a');
    }
    if (x != y) {
      return false;
    }
  }
  return true;
}

// Removes every trailing dot, so "example.com.." becomes "example.com" and "..." becomes empty.
std::string_view strip_trailing_dots(std::string_view text) {
  while (!text.empty() && text.back() == '.') {
    text.remove_suffix(1);
  }
  return text;
}

// An unsigned decimal number up to `max`, optionally preceded by "+"; nothing else (no sign alone,
// no "-", no blanks). Leading zeros are fine.
std::optional<std::uint32_t> parse_unsigned(std::string_view text, std::uint32_t max) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
  }
  if (text.empty()) {
    return std::nullopt;
  }
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    // Checking after each digit keeps value at or below max before the next multiply; with the max
    // values used here (255 and 65535), value*10+9 stays far below 2^32 and cannot wrap.
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > max) {
      return std::nullopt;
    }
  }
  return value;
}

// The network form "address/prefix"; the address may be a shortened IPv4 network ("10/8",
// "192.168/16") whose missing parts are zero.
std::optional<BypassRule::Network> parse_network(std::string_view entry) {
  const std::size_t slash = entry.find('/');
  // A slash with nothing after it, as in "10/", is not a network; such an entry falls through to
  // the host rule.
  if (slash == std::string_view::npos || slash + 1 == entry.size()) {
    return std::nullopt;
  }
  // Prefixes up to 255 are accepted here; a prefix longer than the address is dealt with in
  // network_matches.
  const auto prefix = parse_unsigned(entry.substr(slash + 1), 255);
  if (!prefix) {
    return std::nullopt;
  }
  const std::string_view text = entry.substr(0, slash);
  std::optional<IpAddress> address = parse_ip_address(text);
  if (!address && text.find(':') == std::string_view::npos) {
    const auto dots = static_cast<std::size_t>(std::count(text.begin(), text.end(), '.'));
    const bool digits_and_dots = std::all_of(
        text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
    if (dots < 3 && digits_and_dots) {
      std::string completed(text);
      for (std::size_t i = dots; i < 3; ++i) {
        completed.append(".0");
      }
      address = parse_ip_address(completed);
    }
  }
  if (!address) {
    return std::nullopt;
  }
  return BypassRule::Network{*address, static_cast<std::uint8_t>(*prefix)};
}

BypassRule parse_host_rule(std::string_view entry) {
  // Where a port would start: after the last "]" of a bracketed host, never inside an
  // unbracketed IPv6 address, else at the last ":".
  std::size_t separator = std::string_view::npos;
  // Examples: in "[::1]:8080" the ":" after the "]" gives port 8080; "::1" has two colons, so no
  // port is taken; in "host:80" the last ":" is the separator.
  const std::size_t bracket = entry.rfind(']');
  if (bracket != std::string_view::npos) {
    separator = entry.find(':', bracket);
  } else if (std::count(entry.begin(), entry.end(), ':') < 2) {
    separator = entry.rfind(':');
  }
  std::string_view host = entry;
  std::optional<std::uint16_t> port;
  if (separator != std::string_view::npos) {
    // If the text after the separator is not a port up to 65535, the whole entry stays the host:
    // "host:abc" becomes a Host rule for "host:abc".
    if (const auto value = parse_unsigned(entry.substr(separator + 1), 65535)) {
      port = static_cast<std::uint16_t>(*value);
      host = entry.substr(0, separator);
    }
  }
  // Brackets are removed only after the port is split off, so "[::1]:80" leaves host "::1".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  std::string lower(host);
  to_ascii_lower(lower);

  // "*.example.com" and ".example.com" both become the suffix "example.com", which suffix_matches
  // also lets match the bare domain. A star anywhere else makes a Pattern.
  if (lower.starts_with("*.")) {
    return {BypassRule::DomainSuffix{lower.substr(2), port}};
  }
  if (lower.starts_with(".")) {
    return {BypassRule::DomainSuffix{lower.substr(1), port}};
  }
  if (lower.find('*') != std::string::npos) {
    return {BypassRule::Pattern{std::move(lower), port}};
  }
  return {BypassRule::Host{std::move(lower), port}};
}

bool port_matches(const std::optional<std::uint16_t>& rule_port, std::uint16_t port) {
  return !rule_port || *rule_port == port;
}

bool suffix_matches(std::string_view host, std::string_view suffix) {
  if (host == suffix) {
    return true;
  }
  // The dot check keeps "badexample.com" from matching the suffix "example.com", while
  // "a.example.com" matches.
  return host.size() > suffix.size() && host.ends_with(suffix) &&
         host[host.size() - suffix.size() - 1] == '.';
}

// "*" stands for any run of characters; the pattern is anchored at both ends, every piece between
// stars is taken at its leftmost place after the one before, and the last piece must end the host
// without reaching back into what was already taken.
bool pattern_matches(std::string_view host, std::string_view pattern) {
  // Example: for pattern "a*b*c" and host "axbyc", head is "a" and tail is "c". The loop finds "b"
  // at index 2, so at becomes 3; the remaining "yc" is long enough and ends with "c", so the host
  // matches. With a single star the loop is skipped.
  const std::size_t first_star = pattern.find('*');
  const std::size_t last_star = pattern.rfind('*');
  const std::string_view head = pattern.substr(0, first_star);
  const std::string_view tail = pattern.substr(last_star + 1);
  if (!host.starts_with(head)) {
    return false;
  }
  std::size_t at = head.size();
  std::size_t piece_start = first_star + 1;
  while (piece_start <= last_star) {
    const std::size_t star = pattern.find('*', piece_start);
    const std::string_view piece = pattern.substr(piece_start, star - piece_start);
    const std::size_t found = host.find(piece, at);
    if (found == std::string_view::npos) {
      return false;
    }
    at = found + piece.size();
    piece_start = star + 1;
  }
  // The length check keeps the tail from reusing characters already matched: "ab" against "ab*b"
  // fails although it ends with "b".
  return host.size() - at >= tail.size() && host.ends_with(tail);
}

bool network_matches(const std::optional<IpAddress>& host, const BypassRule::Network& rule) {
  // A host that did not parse as an IP address, or one of the other address family, never matches
  // a Network rule.
  if (!host || host->family != rule.address.family) {
    return false;
  }
  // Example: prefix 20 compares the first two bytes whole and the top 4 bits of the third (extra
  // 4). A prefix longer than the address returns false when whole exceeds the size; when whole
  // equals the size, all bytes are compared and extra is ignored.
  const std::size_t whole = rule.prefix_len / 8;
  const unsigned extra = rule.prefix_len % 8;
  const std::size_t size = host->size();
  if (whole > size) {
    return false;
  }
  if (!std::equal(host->bytes.begin(), host->bytes.begin() + static_cast<std::ptrdiff_t>(whole),
                  rule.address.bytes.begin())) {
    return false;
  }
  if (whole == size || extra == 0) {
    return true;
  }
  // The shift is done in int and the cast keeps the low 8 bits: extra 4 gives 0xff0, then 0xf0.
  const auto mask = static_cast<std::uint8_t>(0xff << (8 - extra));
  return (host->bytes[whole] & mask) == (rule.address.bytes[whole] & mask);
}

}  // namespace

BypassList BypassList::parse(std::string_view text) {
  BypassList list;
  std::size_t start = 0;
  // The loop runs while start is at most the size, so an empty last entry after a final separator
  // is still visited, and skipped; empty text takes one pass.
  while (start <= text.size()) {
    std::size_t end = text.find_first_of(";,", start);
    if (end == std::string_view::npos) {
      end = text.size();
    }
    // Trailing dots are stripped after trimming, so "example.com. " becomes "example.com".
    const std::string_view entry =
        strip_trailing_dots(common::trim_white_space(text.substr(start, end - start)));
    start = end + 1;
    if (entry.empty()) {
      continue;
    }
    // The flags are checked before parse_network, so "<local>" and "*" never become rules; "*"
    // counts only as a whole entry.
    if (equals_ascii_ignoring_case(entry, "<local>")) {
      list.local_ = true;
    } else if (entry == "*") {
      list.match_all_ = true;
    } else if (auto network = parse_network(entry)) {
      list.rules_.push_back({*network});
    } else {
      list.rules_.push_back(parse_host_rule(entry));
    }
  }
  return list;
}

bool BypassList::matches(std::string_view host, std::uint16_t port) const {
  // match_all answers before any normalisation or parsing.
  if (match_all_) {
    return true;
  }
  std::string normalized(strip_trailing_dots(host));
  to_ascii_lower(normalized);
  // All leading "[" and all trailing "]" are removed, so "[::1]" parses as the IPv6 address ::1.
  const std::size_t first = normalized.find_first_not_of('[');
  normalized.erase(0, first == std::string::npos ? normalized.size() : first);
  while (!normalized.empty() && normalized.back() == ']') {
    normalized.pop_back();
  }

  // The host is parsed once, and the result serves both the local check and every Network rule.
  const std::optional<IpAddress> address = parse_ip_address(normalized);
  // "<local>" takes a host that has no dot and is not an IP address; "::1" has no dot but is an
  // address, so it does not count.
  if (local_ && normalized.find('.') == std::string::npos && !address) {
    return true;
  }
  for (const BypassRule& entry : rules_) {
    // Each rule kind uses its own check. Host, suffix and pattern rules also require their port
    // when they set one, and Network rules ignore the port.
    const bool matched = std::visit(
        [&](const auto& rule) {
          using Rule = std::decay_t<decltype(rule)>;
          if constexpr (std::is_same_v<Rule, BypassRule::Host>) {
            return port_matches(rule.port, port) && normalized == rule.host;
          } else if constexpr (std::is_same_v<Rule, BypassRule::DomainSuffix>) {
            return port_matches(rule.port, port) && suffix_matches(normalized, rule.suffix);
          } else if constexpr (std::is_same_v<Rule, BypassRule::Pattern>) {
            return port_matches(rule.port, port) && pattern_matches(normalized, rule.pattern);
          } else {
            return network_matches(address, rule);
          }
        },
        entry.rule);
    if (matched) {
      return true;
    }
  }
  return false;
}

}  // namespace quellor
