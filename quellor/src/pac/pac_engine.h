// PacEngine: one JavaScript heap that runs one PAC script and answers FindProxyForURL(Ex) calls,
// with the PAC natives and helper libraries installed and a time and memory limit on everything
// the script does.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "pac/pac_engine_error.h"
#include "pac/pac_engine_host.h"
#include "types/ip_address.h"

namespace quellor {

struct PacEngineState;

struct PacEngineOptions {
  // Applies to each script evaluation and each entry-function call.
  std::chrono::nanoseconds time_limit = std::chrono::seconds(10);
  // Name resolution for dnsResolve and dnsResolveEx; empty means the system resolver.
  PacHostResolver resolve_host;
  // The local address for myIpAddress and myIpAddressEx; empty means the route probe.
  PacLocalAddressProbe probe_local_address;
  // Receives each line that alert (and console.log) writes, without its line feed; empty means
  // standard error.
  std::function<void(std::string_view line)> alert;
};

// Created, used and destroyed by one thread; never shared.
class PacEngine {
 public:
  // Everything the heap allocates counts against this.
  static constexpr std::size_t kMemoryLimit = 64 * 1024 * 1024;

  // A new engine with the natives and both helper libraries installed; Internal on failure.
  static common::Expected<PacEngine, PacEngineError> create(PacEngineOptions options = {});

  PacEngine(PacEngine&& other) noexcept;
  PacEngine& operator=(PacEngine&& other) noexcept;
  ~PacEngine();

  // Evaluates a whole script as global, non-strict code under `label` (the file name in stack
  // traces). With `distinguish_syntax`, a SyntaxError is reported as Syntax, else as Exception.
  // Globals the script defines stay for later calls.
  common::Expected<void, PacEngineError> load_script(std::string_view source,
                                                     std::string_view label,
                                                     bool distinguish_syntax);

  // Calls FindProxyForURLEx when the global is a function, else FindProxyForURL, with the URL and
  // the host, and returns its string result as UTF-8.
  common::Expected<std::string, PacEngineError> find_proxy(std::string_view url,
                                                           std::string_view host);

  // When set, myIpAddress and myIpAddressEx answer with this address instead of probing.
  void set_my_ip_override(std::optional<IpAddress> address);

 private:
  explicit PacEngine(std::unique_ptr<PacEngineState> state);
  void release();

  std::unique_ptr<PacEngineState> state_;
};

}  // namespace quellor
