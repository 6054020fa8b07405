// lookup_host_ordered over the one endpoint-lookup seam of the PAC download.
#include "network/dns/lookup_host_ordered.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>

#include "kit/blocking_pool.h"

namespace client::network {

namespace {

namespace ip = boost::asio::ip;

// The name as an address literal, if it is one.
std::optional<ip::address> address_literal(std::string_view name) {
  // Brackets are stripped only when both ends carry one, so "[::1]" parses as ::1; a lone "["
  // leaves the name as it is, and make_address then refuses it.
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  }
  boost::system::error_code error;
  // The error_code overload reports a name that is no literal through `error` instead of throwing,
  // which is how a host name reaches the lookup.
  ip::address address = ip::make_address(name, error);
  if (error) {
    return std::nullopt;
  }
  return address;
}

}  // namespace

kit::Task<common::Expected<HostAddresses, std::string>> lookup_host_ordered(
    std::string name, quellor::EndpointLookup lookup) {
  if (std::optional<ip::address> literal = address_literal(name)) {
    co_return HostAddresses{*literal};
  }
  if (!lookup) {
    lookup = quellor::system_endpoint_lookup;
  }
  // The job owns the lookup and the name because it runs on the blocking pool while this coroutine
  // is suspended; port 0 because only the addresses are used.
  auto job = [lookup = std::move(lookup), name = std::move(name)] { return lookup(name, 0); };
  kit::Task<kit::Expected<common::Expected<std::vector<quellor::SocketAddress>, std::string>,
                          kit::TaskError>>
      blocking = kit::run_blocking(std::move(job));
  auto found = co_await std::move(blocking);
  if (!found) {
    // The outer failure comes from the pool: `failed` means the job itself failed, and any other
    // TaskError means it never ran.
    co_return common::fail(std::string(found.error() == kit::TaskError::failed
                                           ? "name lookup failed"
                                           : "name lookup could not be started"));
  }
  if (!*found) {
    co_return common::fail(std::move(found->error()));
  }
  HostAddresses addresses;
  // An entry whose ip text does not parse is dropped without an error; the lookup fails only when
  // none of them parse.
  for (const quellor::SocketAddress& socket_address : **found) {
    boost::system::error_code error;
    ip::address address = ip::make_address(socket_address.ip, error);
    if (!error) {
      addresses.push_back(address);
    }
  }
  if (addresses.empty()) {
    co_return common::fail(std::string("name lookup gave no address"));
  }
  // stable_partition keeps each family's order: [v6a, v4a, v6b, v4b] becomes [v4a, v4b, v6a, v6b].
  std::stable_partition(addresses.begin(), addresses.end(),
                        [](const ip::address& address) { return address.is_v4(); });
  co_return addresses;
}

}  // namespace client::network
