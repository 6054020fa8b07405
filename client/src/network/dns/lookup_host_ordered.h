// The HTTP client's host-name lookup: every address of a name, IPv4 before IPv6.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <string>
#include <vector>

#include "common/error.h"
#include "kit/asio.h"
#include "pac/pac_fetch.h"

namespace client::network {

using HostAddresses = std::vector<boost::asio::ip::address>;

// An IP address literal (an IPv6 one with or without its brackets) is the answer itself and is
// never looked up. Any other name goes to `lookup` (empty: the system's resolver) with port 0 on
// the runtime's blocking pool; its error text is the result's error, and an answer without any
// address fails with "name lookup gave no address". The addresses come back with every IPv4
// address first, then every IPv6 address, each family in the lookup's order.
kit::Task<common::Expected<HostAddresses, std::string>> lookup_host_ordered(
    std::string name, quellor::EndpointLookup lookup = {});

}  // namespace client::network
