// Downloading a proxy auto-configuration script: http and https over a direct connection, or a
// local file for "file://" URLs.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "types/proxy_error.h"

namespace quellor {

// The largest script accepted, in bytes; one byte more is already a failure.
inline constexpr std::size_t kPacScriptLimit = 1'048'576;

// One address to connect to: an IP address literal (IPv6 without brackets) and a port.
struct SocketAddress {
  std::string ip;
  std::uint16_t port = 0;
  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

// Turns a host name and port into the addresses to try, in order, or a text saying why it could
// not. It runs on a thread of its own ("quellor-pac-dns"), so that the download can give up on it
// after its time limit; one that overruns finishes alone and its answer is dropped. Hosts written
// as IP address literals never reach it.
using EndpointLookup = std::function<common::Expected<std::vector<SocketAddress>, std::string>(
    const std::string& host, std::uint16_t port)>;

// The system's host-name resolution (getaddrinfo).
common::Expected<std::vector<SocketAddress>, std::string> system_endpoint_lookup(
    const std::string& host, std::uint16_t port);

struct PacFetchOptions {
  // Empty: system_endpoint_lookup.
  EndpointLookup lookup;
  // PEM certificates trusted for https downloads in addition to OpenSSL's default verify paths
  // (tests add their own CA here); empty in production.
  std::string extra_trusted_pem;
};

// Downloads the script at url. http and https URLs are fetched with a plain GET, with no proxy,
// no credentials and the user agent "quellor", following up to 10 redirects; time_limit,
// truncated to whole milliseconds, bounds each step (name lookup, connect, TLS handshake,
// sending the request, each receive) and the download as a whole, every redirect included; a
// step that runs out of time fails as that step's time-out. A URL starting with "file://" is
// read from the local file system without a time limit; its host must be empty or "localhost".
// The text is returned exactly as received, a byte-order mark included, when it is at most
// kPacScriptLimit bytes of valid UTF-8. Failures are ProxyError::fetch with a message that starts
// with the URL (or, for files, the path).
common::Expected<std::string, ProxyError> fetch_pac_script(std::string_view url,
                                                           std::chrono::nanoseconds time_limit,
                                                           const PacFetchOptions& options = {});

// Whether a downloaded text can be a PAC script: it contains "FindProxyForURL", byte for byte.
bool looks_like_pac(std::string_view text);

}  // namespace quellor
