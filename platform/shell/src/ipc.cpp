// Command calls over the application's scheme: request paths, payloads and the wire form of
// answers.
#include "platform/shell/ipc.h"

#include <array>
#include <utility>

#include "common/hex_digit.h"
#include "platform/shell/app_origin.h"

namespace platform::shell {

namespace {

// Checks where a command call comes from, turns its request path into a command name and its body
// into a payload, and writes replies in their wire form. command_from_path percent-decodes the
// part after the prefix, keeps only name characters up to this many, and maps the page's event
// command names onto the event commands. payload_from_body picks bytes or JSON from the media
// type, and to_wire gives each reply kind its status, kind tag and content type.
constexpr std::size_t kMaxCommandName = 128;

bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == ':' || c == '|' || c == '-';
}

// The media type of a Content-Type value, lower-cased, without parameters or spaces.
std::string media_type(std::string_view value) {
  // With no ';', find returns npos and the whole value is kept; "Application/JSON; charset=utf-8"
  // becomes "application/json".
  value = value.substr(0, value.find(';'));
  std::string out;
  for (const char c : value) {
    if (c != ' ' && c != '\t') {
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
    }
  }
  return out;
}

}  // namespace

// The origin must be followed by the end or by '/', '?' or '#', so a longer host that merely
// starts with the origin text is refused.
bool is_app_uri(std::string_view uri) {
  if (!uri.starts_with(kAppOrigin)) {
    return false;
  }
  uri.remove_prefix(kAppOrigin.size());
  return uri.empty() || uri.front() == '/' || uri.front() == '?' || uri.front() == '#';
}

bool is_app_call_source(std::optional<std::string_view> origin,
                        std::optional<std::string_view> referer) {
  // A present Origin header decides alone and must equal the origin exactly; the Referer is
  // consulted only when Origin is absent.
  if (origin) {
    return *origin == kAppOrigin;
  }
  return referer && is_app_uri(*referer);
}

std::optional<std::string> command_from_path(std::string_view path) {
  if (!path.starts_with(kIpcPathPrefix)) {
    return std::nullopt;
  }
  path.remove_prefix(kIpcPathPrefix.size());
  std::string name;
  for (std::size_t i = 0; i < path.size(); ++i) {
    char c = path[i];
    if (c == '%') {
      // An escape needs two hex digits after '%', so a trailing "%4" makes the path invalid.
      // Decoded characters must also be name characters, so "%2F" is refused.
      const int hi = i + 2 < path.size() ? common::hex_digit_value(path[i + 1]) : -1;
      const int lo = i + 2 < path.size() ? common::hex_digit_value(path[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        return std::nullopt;
      }
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    // The length is checked before each push, so the 129th character fails.
    if (!name_char(c) || name.size() == kMaxCommandName) {
      return std::nullopt;
    }
    name.push_back(c);
  }
  if (name.empty()) {
    return std::nullopt;
  }
  // The renaming happens after decoding, so an escaped page event name maps too.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kRenamed = {{
      {kPageEventListen, kEventListen},
      {kPageEventUnlisten, kEventUnlisten},
      {kPageEventEmit, kEventEmit},
      {kPageEventEmitTo, kEventEmitTo},
  }};
  for (const auto& [page_name, command] : kRenamed) {
    if (name == page_name) {
      return std::string(command);
    }
  }
  return name;
}

// An octet-stream body passes through unchanged, even when empty; an empty JSON body becomes an
// empty object.
common::Expected<Payload, std::string> payload_from_body(std::string_view content_type,
                                                         std::vector<std::uint8_t> body) {
  const std::string type = media_type(content_type);
  if (type == "application/octet-stream") {
    return Payload(std::move(body));
  }
  if (type != "application/json") {
    return common::fail("a call must carry application/json or application/octet-stream, not \"" +
                        std::string(content_type) + "\"");
  }
  if (body.empty()) {
    return Payload(common::JsonValue::object());
  }
  auto value =
      common::parse_json(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
  if (!value) {
    return common::fail("the call's arguments are not JSON: " + value.error().message);
  }
  return Payload(std::move(*value));
}

std::string json_string(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xf];
        } else {
          out += ch;
        }
    }
  }
  return out + "\"";
}

// Value and bytes replies keep WireReply's default status. Value and rejection replies already
// hold JSON text, while refusal text is wrapped as a JSON string.
WireReply to_wire(const Reply& reply) {
  WireReply wire;
  const auto text_bytes = [](std::string_view s) {
    return std::vector<std::uint8_t>(s.begin(), s.end());
  };
  switch (reply.kind) {
    case Reply::Kind::value:
      wire.kind = "value";
      wire.content_type = "application/json";
      wire.body = text_bytes(reply.json);
      break;
    case Reply::Kind::bytes:
      wire.kind = "bytes";
      wire.content_type = "application/octet-stream";
      wire.body = reply.bytes;
      break;
    case Reply::Kind::rejection:
      wire.status = 400;
      wire.kind = "rejected";
      wire.content_type = "application/json";
      wire.body = text_bytes(reply.json);
      break;
    case Reply::Kind::refusal:
      wire.status = 403;
      wire.kind = "refused";
      wire.content_type = "application/json";
      wire.body = text_bytes(json_string(reply.text));
      break;
  }
  return wire;
}

}  // namespace platform::shell
