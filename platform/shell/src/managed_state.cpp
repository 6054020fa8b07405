// Managed state registry: the fatal path of a second start-up registration.
#include "platform/shell/managed_state.h"

#include <cstdlib>
#include <string>

#include "common/stderr_line.h"

namespace platform::shell {

// Moves a registry's entries while holding the source's lock; assignment takes both locks together
// through scoped_lock, so two opposite assignments cannot deadlock. types lists the registered
// types under a shared lock. A type registered twice ends the process after its name is written to
// stderr.
StateRegistry::StateRegistry(StateRegistry&& other) noexcept {
  std::unique_lock lock(other.mu_);
  entries_ = std::move(other.entries_);
}

StateRegistry& StateRegistry::operator=(StateRegistry&& other) noexcept {
  if (this != &other) {
    std::scoped_lock lock(mu_, other.mu_);
    entries_ = std::move(other.entries_);
  }
  return *this;
}

std::vector<std::type_index> StateRegistry::types() const {
  std::shared_lock lock(mu_);
  std::vector<std::type_index> out;
  out.reserve(entries_.size());
  for (const Entry& e : entries_) {
    out.push_back(e.type);
  }
  return out;
}

void StateRegistry::duplicate_registration(std::string_view type_name) {
  common::write_stderr_line(std::string("managed state registered twice: ") +
                            std::string(type_name));
  std::abort();
}

}  // namespace platform::shell
