// Managed state: one shared value per type, registered at start-up and handed to commands by type.
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <vector>

namespace platform::shell {

// Values live from their registration until the registry goes; nothing is ever replaced or
// removed. Registration happens on the UI thread; lookups come from any thread.
class StateRegistry {
 public:
  StateRegistry() = default;
  StateRegistry(StateRegistry&& other) noexcept;
  StateRegistry& operator=(StateRegistry&& other) noexcept;
  StateRegistry(const StateRegistry&) = delete;
  StateRegistry& operator=(const StateRegistry&) = delete;

  // Start-up registration: a type registered twice is a programming error, which ends the
  // process (the start-up order never does it).
  template <class T>
  void manage(std::shared_ptr<T> value) {
    if (!try_manage(std::move(value))) {
      duplicate_registration(typeid(T).name());
    }
  }

  // Registers value unless T already has one; false (and value dropped) when it has.
  template <class T>
  bool try_manage(std::shared_ptr<T> value) {
    std::unique_lock lock(mu_);
    for (const Entry& e : entries_) {
      if (e.type == std::type_index(typeid(T))) {
        return false;
      }
    }
    entries_.push_back(Entry{std::type_index(typeid(T)), std::move(value)});
    return true;
  }

  // The value registered for T; nullptr when none is.
  template <class T>
  std::shared_ptr<T> get() const {
    std::shared_lock lock(mu_);
    for (const Entry& e : entries_) {
      if (e.type == std::type_index(typeid(T))) {
        return std::static_pointer_cast<T>(e.value);
      }
    }
    return nullptr;
  }

  // The registered types in registration order.
  std::vector<std::type_index> types() const;

 private:
  struct Entry {
    std::type_index type;
    std::shared_ptr<void> value;
  };

  [[noreturn]] static void duplicate_registration(std::string_view type_name);

  mutable std::shared_mutex mu_;
  std::vector<Entry> entries_;  // a handful of types: a scan beats hashing
};

}  // namespace platform::shell
