// Reading a PAC script's answer into a ProxyList, and completing proxy addresses with a port.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "types/proxy_entry.h"

namespace quellor {

// Reads an answer such as "PROXY p1:8080; SOCKS s1; DIRECT": entries separated by ";", each a
// keyword (DIRECT, PROXY, HTTP, HTTPS, SOCKS, SOCKS4, SOCKS5 in any ASCII letter case) and an
// address after white space. Pieces it cannot use are skipped with a warning on quellor::types;
// the list may come out empty. Never fails. The warning never shows credentials: when the piece
// holds "@", everything from the start of its address up to its last "@" is written as "***@"
// (from the start of the piece when the keyword holds an "@").
ProxyList parse_pac_result(std::string_view answer);

// The address with ":" and the default port appended unless it already names a port: after the
// last "]" when there is one (a bracketed IPv6 host), else anywhere. An empty port after a colon
// counts as named, and so does any colon of an unbracketed IPv6 address.
std::string with_default_port(std::string_view address, std::uint16_t default_port);

}  // namespace quellor
