// Helpers for the tests of the neighbouring services: signing in, poisoning a lock, polling.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "../../tests/support/eventually.h"
#include "api/auth/auth_state.h"
#include "api/task_starter.h"
#include "common/poison_mutex.h"

namespace neighbour_test {

// Signs in without the network: an internal operation of the epoch, installed by the installing
// step of a token installation. Answers the install serial.
inline std::uint64_t sign_in(const std::shared_ptr<client::auth::AuthState>& state,
                             std::uint32_t epoch, std::string token = "token-1",
                             std::string subject = "marlect:user-1") {
  auto op = client::auth::begin_auth_operation(state, epoch, std::nullopt);
  if (!op) {
    throw std::runtime_error("begin_auth_operation failed: " + std::string(op.error().text()));
  }
  client::auth::AuthIdentity identity;
  identity.subject = std::move(subject);
  identity.display_name = "Ann";
  auto installed =
      client::auth::install_auth_session(*state, epoch, *op, std::move(token), std::move(identity));
  if (!installed) {
    throw std::runtime_error("install_auth_session failed: " +
                             std::string(installed.error().text()));
  }
  return op->key().serial;
}

// A holder that fails while holding the lock leaves it poisoned for good.
template <class T>
void poison(common::PoisonMutex<T>& mutex) {
  try {
    auto guard = mutex.lock();
    throw std::runtime_error("a holder failed");
  } catch (const std::runtime_error&) {
  }
}

// An executor that never runs anything, for the channels of tasks that are held, not run. Its
// context lives until the process ends, past every channel made on it.
inline kit::Executor idle_executor() {
  static boost::asio::io_context* const context = new boost::asio::io_context;
  return context->get_executor();
}

// Keeps the tasks an operation starts without running them, so that what they were started
// with can be looked at while nothing else changes the registries.
struct HeldTasks {
  std::vector<kit::Task<void>> tasks;
  client::api::StartTask starter() {
    return {idle_executor, [this](kit::Task<void> task) { tasks.push_back(std::move(task)); }};
  }
};

// Polls until the condition holds or the limit (by default the shared patience) passes; answers
// whether it held.
using test_support::eventually;

}  // namespace neighbour_test
