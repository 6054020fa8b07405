// connect_direct: a TCP connection straight to a host, every address of it tried at once.
#pragma once

#include <cstdint>
#include <string>

#include "common/error.h"
#include "kit/asio.h"
#include "network/tunnel/byte_stream.h"
#include "pac/pac_fetch.h"

namespace client::network {

// What tests replace; the product leaves both empty.
struct ConnectOptions {
  // The host-name lookup; empty: the system's resolver (getaddrinfo).
  quellor::EndpointLookup lookup;
  // PEM certificates trusted for an "https" proxy besides the platform's roots (tests add their
  // CA here).
  std::string extra_trusted_pem;
};

// A TCP stream to host:port with send coalescing off (TCP_NODELAY). An IP address literal is
// taken as it is and never looked up; it comes without brackets (callers strip the brackets of
// an IPv6 URL host). Any other host goes to options.lookup on the runtime's blocking pool; a
// dropped call returns at once and the lookup's late answer is discarded. One connection
// attempt per address, all started at once in no particular order: the first to succeed wins
// and the others are cancelled and closed; a failed attempt drops out while the others go on.
//
// No time limit of its own: the caller bounds the call and may drop it at any await point,
// which closes every socket it opened. Nothing is retried or logged. Every failure (the lookup
// failing or finding no address, every attempt failing, TCP_NODELAY refused) is
// kNetworkProxyUnavailable.
kit::Task<common::Expected<ByteStream, common::Code>> connect_direct(std::string host,
                                                                     std::uint16_t port,
                                                                     ConnectOptions options = {});

}  // namespace client::network
