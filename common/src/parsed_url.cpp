// ParsedUrl: Boost.URL's RFC 3986 parser plus the normalisations the network code relies on.
#include "common/parsed_url.h"

#include <array>
#include <cstddef>

#include <boost/url/authority_view.hpp>
#include <boost/url/ipv4_address.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

namespace common {

namespace {

namespace urls = boost::urls;

// Special schemes must have a non-empty host, get "/" for an empty path, and are the only schemes
// set_scheme switches between.
constexpr std::string_view kSpecialSchemes[] = {"http", "https", "ws", "wss", "ftp"};

bool is_special(std::string_view scheme) {
  for (std::string_view s : kSpecialSchemes) {
    if (s == scheme) {
      return true;
    }
  }
  return false;
}

// Converts Boost.URL's string view to std::string_view over the same characters.
std::string_view view(urls::string_view s) {
  return {s.data(), s.size()};
}

char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    c = ascii_lower(c);
  }
  return out;
}

// A scheme per RFC 3986: a letter, then letters, digits, "+", "-" and ".", then ":".
bool starts_with_scheme(std::string_view text) {
  // The scheme ends at the first colon. Examples: "a1:x" passes, "1a:x" and ":x" fail, and "x"
  // with no colon fails.
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) {
    return false;
  }
  for (std::size_t i = 0; i < colon; ++i) {
    const char c = text[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool digit = c >= '0' && c <= '9';
    if (!letter && !(i > 0 && (digit || c == '+' || c == '-' || c == '.'))) {
      return false;
    }
  }
  return true;
}

// What a host name may hold once its percent-encoding is undone: the characters RFC 3986 allows
// unencoded in a name, so that the normalised text parses again. Non-ASCII would need IDNA, which
// is not done here, so it is refused as well.
bool is_domain_byte(unsigned char c) {
  const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  constexpr std::string_view kOthers = "-._~!$&'()*+,;=";
  return alnum || (c != 0 && kOthers.find(static_cast<char>(c)) != std::string_view::npos);
}

std::string ipv4_text(const std::array<unsigned char, 4>& b) {
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
         std::to_string(b[3]);
}

// The shortest form: lower-case hexadecimal groups, the first longest run of two or more zero
// groups written as "::", never a dotted IPv4 tail.
std::string ipv6_text(const std::array<unsigned char, 16>& bytes) {
  std::array<unsigned, 8> groups{};
  for (std::size_t i = 0; i < 8; ++i) {
    groups[i] = (static_cast<unsigned>(bytes[2 * i]) << 8) | bytes[2 * i + 1];
  }
  // best = 8 means no run is compressed; best_len starts at 1 so only runs of two or more qualify,
  // and the strict comparison keeps the first of equal runs.
  std::size_t best = 8;
  std::size_t best_len = 1;
  for (std::size_t i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && groups[j] == 0) {
      ++j;
    }
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best) {
      // At i == 0 nothing precedes, so "::" is written; otherwise the previous group already wrote
      // its ':'. Example: 2001:db8:0:0:0:0:0:1 gives "[2001:db8::1]", and all zeros give "[::]".
      out += (i == 0) ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    bool leading = true;
    // Leading zero digits are skipped, but the last digit is always written, so a zero group
    // prints as "0".
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned digit = (groups[i] >> shift) & 0xf;
      if (digit != 0 || shift == 0 || !leading) {
        out.push_back(kHex[digit]);
        leading = false;
      }
    }
    if (i != 7) {
      out.push_back(':');
    }
  }
  out.push_back(']');
  return out;
}

}  // namespace

std::string_view url_error_text(UrlError error) {
  switch (error) {
    case UrlError::RelativeWithoutBase:
      return "relative URL without a base";
    case UrlError::InvalidSyntax:
      return "invalid URL syntax";
    case UrlError::EmptyHost:
      return "empty host";
    case UrlError::InvalidPort:
      return "invalid port number";
    case UrlError::InvalidIpv6:
      return "invalid IPv6 address";
    case UrlError::InvalidDomainCharacter:
      return "invalid domain character";
  }
  return "invalid URL syntax";
}

std::optional<std::uint16_t> ParsedUrl::default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") {
    return 80;
  }
  if (scheme == "https" || scheme == "wss") {
    return 443;
  }
  if (scheme == "ftp") {
    return 21;
  }
  return std::nullopt;
}

// A text that fails to parse counts as bad syntax if it starts with a scheme, or as a relative URL
// otherwise. The parts kept are normalised: scheme and domain in lower case, IP hosts in canonical
// text, default ports dropped, special paths never empty.
Expected<ParsedUrl, UrlError> ParsedUrl::parse(std::string_view text) {
  auto parsed = urls::parse_uri(urls::string_view(text.data(), text.size()));
  if (!parsed) {
    return fail(starts_with_scheme(text) ? UrlError::InvalidSyntax : UrlError::RelativeWithoutBase);
  }
  const urls::url_view& u = *parsed;
  // After an authority the path is empty or starts with "/"; Boost.URL 1.81 lets a port end at
  // its first non-digit and reads the rest as the path ("http://h:8a/"), so that is caught here.
  const std::string_view raw_path = view(u.encoded_path());
  if (u.has_authority() && !raw_path.empty() && raw_path.front() != '/') {
    return fail(u.has_port() ? UrlError::InvalidPort : UrlError::InvalidSyntax);
  }

  ParsedUrl url;
  url.scheme_ = ascii_lower(view(u.scheme()));
  url.has_authority_ = u.has_authority();
  if (u.has_userinfo()) {
    // User name and password are kept percent-encoded, as written.
    url.username_ = view(u.encoded_user());
    url.password_ = view(u.encoded_password());
  }

  switch (u.host_type()) {
    case urls::host_type::none:
      break;
    case urls::host_type::name: {
      // host_name() is the decoded name, so each byte is checked after percent-decoding.
      const std::string name = u.host_name();
      for (char c : name) {
        if (!is_domain_byte(static_cast<unsigned char>(c))) {
          return fail(UrlError::InvalidDomainCharacter);
        }
      }
      if (u.encoded_host_name().find('%') != urls::string_view::npos) {
        // A decoded name must read back as the same kind of host: an encoded IPv4 address is
        // that address, and a name that would parse differently unencoded is refused.
        if (auto v4 = urls::parse_ipv4_address(name)) {
          url.host_ = ipv4_text(v4->to_bytes());
          url.host_kind_ = UrlHostKind::Ipv4;
          break;
        }
        auto again = urls::parse_authority(name);
        if (!again || again->host_type() != urls::host_type::name || again->has_port() ||
            view(again->encoded_host()) != name) {
          return fail(UrlError::InvalidDomainCharacter);
        }
      }
      url.host_ = ascii_lower(name);
      // An empty name, allowed only for non-special schemes, gets kind None.
      url.host_kind_ = url.host_.empty() ? UrlHostKind::None : UrlHostKind::Domain;
      break;
    }
    case urls::host_type::ipv4:
      url.host_ = ipv4_text(u.host_ipv4_address().to_bytes());
      url.host_kind_ = UrlHostKind::Ipv4;
      break;
    case urls::host_type::ipv6:
      url.host_ = ipv6_text(u.host_ipv6_address().to_bytes());
      url.host_kind_ = UrlHostKind::Ipv6;
      break;
    case urls::host_type::ipvfuture:
      return fail(UrlError::InvalidIpv6);
  }
  const bool special = is_special(url.scheme_);
  // An http URL with an empty host is refused here, while a non-special scheme may have no host.
  if (special && url.host_.empty()) {
    return fail(UrlError::EmptyHost);
  }

  if (u.has_port() && !u.port().empty()) {
    // The grammar allows only digits here; the value is checked against 16 bits by hand.
    std::uint32_t value = 0;
    for (char c : view(u.port())) {
      // The value is checked after each digit, so it never overflows 32 bits; "65536" fails on its
      // last digit, while "0080" reads as 80.
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      if (value > 65535) {
        return fail(UrlError::InvalidPort);
      }
    }
    const auto port = static_cast<std::uint16_t>(value);
    if (default_port(url.scheme_) != port) {
      url.port_ = port;
    }
  }

  url.path_ = raw_path;
  if (url.path_.empty() && (special || url.scheme_ == "file")) {
    url.path_ = "/";
  }
  if (u.has_query()) {
    url.query_ = std::string(view(u.encoded_query()));
  }
  if (u.has_fragment()) {
    url.fragment_ = std::string(view(u.encoded_fragment()));
  }
  // text_ is the normalised form; resolve uses it as the base.
  url.text_ = url.serialize(true, true);
  return url;
}

// Joins the reference to text_ by RFC 3986 resolution, then runs parse on the result so the joined
// URL gets the same checks and normalisations.
Expected<ParsedUrl, UrlError> ParsedUrl::resolve(std::string_view reference) const {
  auto base = urls::parse_uri(urls::string_view(text_.data(), text_.size()));
  auto ref = urls::parse_uri_reference(urls::string_view(reference.data(), reference.size()));
  if (!base || !ref) {
    return fail(UrlError::InvalidSyntax);
  }
  urls::url joined;
  if (!urls::resolve(*base, *ref, joined)) {
    return fail(UrlError::InvalidSyntax);
  }
  return parse(view(joined.buffer()));
}

std::optional<std::uint16_t> ParsedUrl::port_or_known_default() const {
  // The explicit port if any, else the scheme's default; nullopt for a scheme with no default and
  // no port.
  return port_ ? port_ : default_port(scheme_);
}

std::optional<std::string_view> ParsedUrl::query() const {
  if (!query_) {
    return std::nullopt;
  }
  return std::string_view(*query_);
}

std::optional<std::string_view> ParsedUrl::fragment() const {
  if (!fragment_) {
    return std::nullopt;
  }
  return std::string_view(*fragment_);
}

// Drops user name, password and fragment, keeping scheme, host, port, path and query.
std::string ParsedUrl::text_without_credentials_and_fragment() const {
  return serialize(false, false);
}

bool ParsedUrl::set_scheme(std::string_view scheme) {
  if (!is_special(scheme_) || !is_special(scheme)) {
    return false;
  }
  scheme_ = scheme;
  if (port_ && default_port(scheme_) == port_) {
    port_.reset();
  }
  text_ = serialize(true, true);
  return true;
}

std::string ParsedUrl::serialize(bool credentials, bool fragment) const {
  std::string out = scheme_;
  out.push_back(':');
  if (has_authority_) {
    out += "//";
    // Credentials are written only when asked for and present; the ':' appears only with a
    // non-empty password.
    if (credentials && (!username_.empty() || !password_.empty())) {
      out += username_;
      if (!password_.empty()) {
        out.push_back(':');
        out += password_;
      }
      out.push_back('@');
    }
    out += host_;
    if (port_) {
      out.push_back(':');
      out += std::to_string(*port_);
    }
  }
  out += path_;
  if (query_) {
    out.push_back('?');
    out += *query_;
  }
  if (fragment && fragment_) {
    out.push_back('#');
    out += *fragment_;
  }
  return out;
}

}  // namespace common
