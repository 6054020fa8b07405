// The PAC answer grammar: ";"-separated pieces, a keyword, white space, an address.
#include "types/pac_result.h"

#include "common/white_space.h"
#include "log/log.h"

namespace quellor {

namespace {

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    }
  }
  return out;
}

// The piece split at its first white space: keyword, and the address after it, trimmed. The
// address is a view into the piece and ends where the (trimmed) piece ends.
struct Split {
  std::string_view keyword;
  std::string_view address;
};

Split split_piece(std::string_view piece) {
  const common::WhiteSpaceSpan space = common::find_white_space(piece);
  if (space.at == std::string_view::npos) {
    return {piece, {}};
  }
  return {piece.substr(0, space.at),
          common::trim_white_space(piece.substr(space.at + space.length))};
}

std::string unrecognized_pac_entry_message(std::string_view piece) {
  constexpr std::string_view kPrefix = "ignoring unrecognized PAC result entry: ";
  std::string message(kPrefix);
  const std::size_t last_at = piece.rfind('@');
  if (last_at == std::string_view::npos) {
    message.append(piece);
    return message;
  }
  // Normally the keyword stays readable and the address is cut; when the keyword itself holds an
  // "@" (no keyword at all, say a bare proxy URL), the cut starts at the beginning of the piece.
  const Split split = split_piece(piece);
  const std::size_t hide_from = split.keyword.find('@') == std::string_view::npos
                                    ? static_cast<std::size_t>(split.address.data() - piece.data())
                                    : 0;
  message.append(piece.substr(0, hide_from));
  message.append("***@");
  message.append(piece.substr(last_at + 1));
  return message;
}

void skip(std::string_view piece) {
  log::warning(log::Target::Types, unrecognized_pac_entry_message(piece));
}

}  // namespace

std::string with_default_port(std::string_view address, std::uint16_t default_port) {
  const std::size_t bracket = address.rfind(']');
  const bool has_port = bracket != std::string_view::npos
                            ? address.find(':', bracket) != std::string_view::npos
                            : address.find(':') != std::string_view::npos;
  std::string out(address);
  if (!has_port) {
    out.push_back(':');
    out.append(std::to_string(default_port));
  }
  return out;
}

ProxyList parse_pac_result(std::string_view answer) {
  ProxyList list;
  std::size_t start = 0;
  while (true) {
    const std::size_t separator = answer.find(';', start);
    const std::string_view raw = separator == std::string_view::npos
                                     ? answer.substr(start)
                                     : answer.substr(start, separator - start);
    const std::string_view piece = common::trim_white_space(raw);
    if (!piece.empty()) {
      const Split split = split_piece(piece);
      const std::string keyword = ascii_upper(split.keyword);
      if (keyword == "DIRECT") {
        list.push_back(ProxyEntry::direct());
      } else if (keyword == "PROXY" || keyword == "HTTP" || keyword == "HTTPS" ||
                 keyword == "SOCKS" || keyword == "SOCKS4" || keyword == "SOCKS5") {
        if (split.address.empty()) {
          skip(piece);
        } else if (keyword == "PROXY" || keyword == "HTTP") {
          list.push_back(ProxyEntry::http(with_default_port(split.address, 80)));
        } else if (keyword == "HTTPS") {
          list.push_back(ProxyEntry::http("https://" + with_default_port(split.address, 443)));
        } else {
          list.push_back(ProxyEntry::socks(with_default_port(split.address, 1080)));
        }
      } else {
        skip(piece);
      }
    }
    if (separator == std::string_view::npos) {
      break;
    }
    start = separator + 1;
  }
  return list;
}

}  // namespace quellor
