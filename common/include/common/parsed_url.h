// Absolute URLs as the client's network code sees them: parsed once, normalised the way the proxy
// and transport code compare and print them. The header holds no Boost: only common_url links it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace common {

// Why a text is not a URL. url_error_text gives the message shown to people and written to logs.
enum class UrlError : std::uint8_t {
  RelativeWithoutBase,     // "relative URL without a base": no scheme in front
  InvalidSyntax,           // "invalid URL syntax"
  EmptyHost,               // "empty host": an http, https, ws, wss or ftp URL without a host
  InvalidPort,             // "invalid port number": above 65535
  InvalidIpv6,             // "invalid IPv6 address": a bracketed host that is no IPv6 address
  InvalidDomainCharacter,  // "invalid domain character": a host name byte no domain may hold
};

std::string_view url_error_text(UrlError error);

// How the host was written: a name, a dotted-quad IPv4 address, or a bracketed IPv6 address.
enum class UrlHostKind : std::uint8_t { None, Domain, Ipv4, Ipv6 };

class ParsedUrl {
 public:
  // Parses an absolute URL (RFC 3986 syntax) and normalises it: scheme and host names in ASCII
  // lower case, a percent-encoded host name decoded, IPv4 hosts as dotted quads, IPv6 hosts in
  // their shortest lower-case form inside brackets, a port equal to the scheme's default dropped,
  // and the empty path of an http, https, ws, wss, ftp or file URL written as "/".
  static Expected<ParsedUrl, UrlError> parse(std::string_view text);

  // The reference (a path such as "/a/b", or any URL reference) resolved against this URL as its
  // base (RFC 3986, section 5): an absolute path replaces the base's path. The result is parsed
  // and normalised as parse() does; a reference that is no URL reference is InvalidSyntax.
  Expected<ParsedUrl, UrlError> resolve(std::string_view reference) const;

  // The default port of the schemes that have one: http and ws 80, https and wss 443, ftp 21.
  static std::optional<std::uint16_t> default_port(std::string_view scheme);

  // The normalised URL: scheme ":" ["//" [user [":" password] "@"] host [":" port]] path
  // ["?" query] ["#" fragment].
  const std::string& text() const { return text_; }

  std::string_view scheme() const { return scheme_; }
  // User name and password as written (still percent-encoded); empty when absent.
  std::string_view username() const { return username_; }
  std::string_view password() const { return password_; }

  // An empty host (as in "file:///tmp/x") counts as no host.
  bool has_host() const { return !host_.empty(); }
  // The host as serialised (an IPv6 address keeps its brackets); empty when there is none.
  std::string_view host() const { return host_; }
  UrlHostKind host_kind() const { return host_kind_; }

  // The explicit port; absent when none was written or it equals the scheme's default.
  std::optional<std::uint16_t> port() const { return port_; }
  // The explicit port, else the scheme's default; absent for schemes without one.
  std::optional<std::uint16_t> port_or_known_default() const;

  std::string_view path() const { return path_; }
  // Query and fragment without their "?" and "#"; absent when the URL has none (an empty one
  // written as a lone "?" or "#" is present and empty).
  std::optional<std::string_view> query() const;
  std::optional<std::string_view> fragment() const;

  // The text with neither user name, password nor fragment: what tells two requests for the same
  // resource apart from two different resources.
  std::string text_without_credentials_and_fragment() const;

  // Replaces the scheme by another one of http, https, ws, wss and ftp, dropping a port that is
  // the new scheme's default. Returns false and leaves the URL unchanged when either the old or
  // the new scheme is not one of those five.
  bool set_scheme(std::string_view scheme);

  friend bool operator==(const ParsedUrl&, const ParsedUrl&) = default;

 private:
  ParsedUrl() = default;
  std::string serialize(bool credentials, bool fragment) const;

  std::string scheme_;
  std::string username_;
  std::string password_;
  bool has_authority_ = false;
  std::string host_;
  UrlHostKind host_kind_ = UrlHostKind::None;
  std::optional<std::uint16_t> port_;
  std::string path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
  std::string text_;
};

}  // namespace common
