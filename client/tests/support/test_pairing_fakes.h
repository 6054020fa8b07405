// The device side of pairing for tests, beside the test device owner: a connection identity source
// and a pairing exchange, both driven by the test. Never linked into the product.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/uuid.h"
#include "tessary_api/tessary_pairing.h"

namespace tessary_test {

using client::tessary::TessaryConnectionIdentity;
using client::tessary::TessaryPairingExchangeHandle;

// An identity of the connection `connection_id` (canonical text) on device number `device`: the
// device identity is 16 bytes of that number, the other identity values follow it.
inline TessaryConnectionIdentity connection_identity(std::string_view connection_id,
                                                     std::uint8_t device = 1) {
  TessaryConnectionIdentity identity;
  identity.connection_id = common::parse_uuid(connection_id).value_or(common::Uuid{});
  for (std::size_t i = 0; i < identity.values.size(); ++i) {
    identity.values[i] = i < 16 ? device : static_cast<std::uint8_t>(0x40 + i);
  }
  return identity;
}

// Answers a fixed identity, or a code, as the test last set it.
class FakeIdentitySource {
 public:
  FakeIdentitySource() : shared_(std::make_shared<Shared>()) {}

  client::tessary::TessaryConnectionIdentitySource source() const {
    return [shared = shared_]() -> common::Expected<TessaryConnectionIdentity> {
      shared->calls.fetch_add(1);
      std::lock_guard lock(shared->mu);
      return shared->answer;
    };
  }

  void answer(TessaryConnectionIdentity identity) {
    std::lock_guard lock(shared_->mu);
    shared_->answer = std::move(identity);
  }
  void answer(std::string_view connection_id, std::uint8_t device = 1) {
    answer(connection_identity(connection_id, device));
  }
  void fail(common::Code code) {
    std::lock_guard lock(shared_->mu);
    shared_->answer = common::fail(code);
  }
  std::size_t calls() const { return shared_->calls.load(); }

 private:
  struct Shared {
    std::mutex mu;
    common::Expected<TessaryConnectionIdentity> answer{
        common::fail(client::tessary::kTessaryLinkNotReady)};
    std::atomic<std::size_t> calls{0};
  };
  std::shared_ptr<Shared> shared_;
};

// A pairing exchange that starts at once and hands out a handle per start, or nothing; `during`
// runs inside the call, where the start holds no lock.
class FakeExchange {
 public:
  FakeExchange() : shared_(std::make_shared<Shared>()) {}

  client::tessary::TessaryPairingExchange exchange() const {
    return [shared = shared_](const std::shared_ptr<client::tessary::TessaryPairingState>&,
                              std::string_view view_id)
               -> std::optional<TessaryPairingExchangeHandle> {
      std::function<void()> during;
      bool give = true;
      {
        std::lock_guard lock(shared->mu);
        shared->views.emplace_back(view_id);
        during = shared->during;
        give = shared->give_handle;
      }
      if (during) {
        during();
      }
      if (!give) {
        return std::nullopt;
      }
      TessaryPairingExchangeHandle handle;
      std::lock_guard lock(shared->mu);
      shared->handles.push_back(handle);
      return handle;
    };
  }

  void give_handle(bool give) {
    std::lock_guard lock(shared_->mu);
    shared_->give_handle = give;
  }
  void during(std::function<void()> f) {
    std::lock_guard lock(shared_->mu);
    shared_->during = std::move(f);
  }
  // Every handle handed out, in order.
  std::vector<TessaryPairingExchangeHandle> handles() const {
    std::lock_guard lock(shared_->mu);
    return shared_->handles;
  }
  // The view ids it was called for, in order.
  std::vector<std::string> views() const {
    std::lock_guard lock(shared_->mu);
    return shared_->views;
  }

 private:
  struct Shared {
    std::mutex mu;
    bool give_handle = true;
    std::function<void()> during;
    std::vector<TessaryPairingExchangeHandle> handles;
    std::vector<std::string> views;
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace tessary_test
