// What the proxy selection needs of the resolver, as an interface of its own, so that tests can
// stand a counting fake in for the process's resolver.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/error.h"
#include "common/parsed_url.h"
#include "kit/asio.h"
#include "resolver/proxy_resolver.h"
#include "resolver/system_proxy_report.h"
#include "types/proxy_entry.h"
#include "types/proxy_error.h"

namespace client::network {

using ResolveOutcome = common::Expected<quellor::ProxyList, quellor::ProxyError>;

// The selection treats every member as able to throw: a throw counts as a failure of that step.
class SelectionResolver {
 public:
  virtual ~SelectionResolver() = default;

  // The settings generation (ProxyResolver::generation).
  virtual std::uint64_t generation() = 0;
  // Blocking resolution (ProxyResolver::resolve).
  virtual ResolveOutcome resolve(const common::ParsedUrl& url) = 0;
  // Asynchronous resolution, abandonable at any await point (ProxyResolver::resolve_async).
  virtual kit::Task<ResolveOutcome> resolve_async(common::ParsedUrl url) = 0;
  // Blocking; a fresh report of the system side (ProxyResolver::system_settings).
  virtual quellor::SystemProxyReport system_settings() = 0;
  // Blocking; one evaluation of the script, its answer unchanged (ProxyResolver::evaluate_script).
  virtual ResolveOutcome evaluate_script(std::string script, const common::ParsedUrl& url) = 0;
};

// The interface over a real resolver, which it keeps alive.
std::shared_ptr<SelectionResolver> selection_resolver_for(
    std::shared_ptr<quellor::ProxyResolver> resolver);

}  // namespace client::network
