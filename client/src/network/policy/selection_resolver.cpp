// The selection's view of a real ProxyResolver: each call passed straight on.
#include "network/policy/selection_resolver.h"

#include <utility>

namespace client::network {

namespace {

// Passes each call unchanged to the wrapped resolver and catches nothing, so any throw reaches the
// selection, which counts it as a failure of that step.
class ResolverView final : public SelectionResolver {
 public:
  explicit ResolverView(std::shared_ptr<quellor::ProxyResolver> resolver)
      : resolver_(std::move(resolver)) {}

  std::uint64_t generation() override { return resolver_->generation(); }
  ResolveOutcome resolve(const common::ParsedUrl& url) override { return resolver_->resolve(url); }
  kit::Task<ResolveOutcome> resolve_async(common::ParsedUrl url) override {
    // Hands back the resolver's own task without a frame of its own; the selection wraps it in
    // resolution() so that a throw lands inside within().
    return resolver_->resolve_async(std::move(url));
  }
  quellor::SystemProxyReport system_settings() override { return resolver_->system_settings(); }
  ResolveOutcome evaluate_script(std::string script, const common::ParsedUrl& url) override {
    return resolver_->evaluate_script(std::move(script), url);
  }

 private:
  // Owning the resolver keeps it alive as long as any holder of this view.
  const std::shared_ptr<quellor::ProxyResolver> resolver_;
};

}  // namespace

std::shared_ptr<SelectionResolver> selection_resolver_for(
    std::shared_ptr<quellor::ProxyResolver> resolver) {
  return std::make_shared<ResolverView>(std::move(resolver));
}

}  // namespace client::network
