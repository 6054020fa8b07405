// Tests of the HTTP client's host lookup: IPv4 addresses first in the lookup's order, address
// literals never looked up, and lookup failures passed on.
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/named_thread.h"
#include "network/dns/lookup_host_ordered.h"
#include "network_test_support.h"

namespace {

using namespace network_test;
using client::network::lookup_host_ordered;
using quellor::SocketAddress;

// The addresses as texts, or "error: " and the error.
std::string text(const common::Expected<client::network::HostAddresses, std::string>& found) {
  if (!found) {
    return "error: " + found.error();
  }
  std::string out;
  for (const auto& address : *found) {
    out += (out.empty() ? "" : " ") + address.to_string();
  }
  return out;
}

// A lookup that answers what it is given and records how it was called.
struct RecordingLookup {
  common::Expected<std::vector<SocketAddress>, std::string> answer;
  bool throws = false;
  std::mutex mu;
  std::vector<std::string> calls;  // "name:port on thread"

  quellor::EndpointLookup function() {
    return [this](const std::string& name, std::uint16_t port) {
      {
        std::lock_guard lock(mu);
        calls.push_back(name + ":" + std::to_string(port) + " on " +
                        common::current_thread_name());
      }
      if (throws) {
        throw std::runtime_error("lookup failed");
      }
      return answer;
    };
  }
};

std::string lookup(kit::Runtime& runtime, const std::string& name, RecordingLookup& fake) {
  return text(run(runtime, lookup_host_ordered(name, fake.function())));
}

TEST(HostLookup, PutsIpv4First) {
  kit::Runtime runtime(test_runtime());
  RecordingLookup fake;
  fake.answer = std::vector<SocketAddress>{
      {"2001:db8::a", 0}, {"192.0.2.1", 0}, {"2001:db8::b", 0}, {"192.0.2.2", 0}};
  EXPECT_EQ(lookup(runtime, "service.test", fake),
            "192.0.2.1 192.0.2.2 2001:db8::a 2001:db8::b");
  // One call, with port 0, off the runtime's threads (on the blocking pool).
  ASSERT_EQ(fake.calls.size(), 1u);
  EXPECT_TRUE(fake.calls[0].starts_with("service.test:0 on blocking")) << fake.calls[0];
}

TEST(HostLookup, AddressLiteralsAreNotLookedUp) {
  kit::Runtime runtime(test_runtime());
  RecordingLookup fake;
  fake.answer = std::vector<SocketAddress>{{"192.0.2.9", 0}};
  EXPECT_EQ(lookup(runtime, "[::1]", fake), "::1");
  EXPECT_EQ(lookup(runtime, "::1", fake), "::1");
  EXPECT_EQ(lookup(runtime, "10.0.0.1", fake), "10.0.0.1");
  EXPECT_TRUE(fake.calls.empty());
  // A short IPv4 form is a name like any other.
  EXPECT_EQ(lookup(runtime, "127.1", fake), "192.0.2.9");
  EXPECT_EQ(fake.calls.size(), 1u);
}

TEST(HostLookup, FailuresArePassedOn) {
  kit::Runtime runtime(test_runtime());
  RecordingLookup failing;
  failing.answer = common::fail(std::string("Name or service not known"));
  EXPECT_EQ(lookup(runtime, "nowhere.test", failing), "error: Name or service not known");

  RecordingLookup empty;
  empty.answer = std::vector<SocketAddress>{};
  EXPECT_EQ(lookup(runtime, "empty.test", empty), "error: name lookup gave no address");

  RecordingLookup throwing;
  throwing.throws = true;
  EXPECT_EQ(lookup(runtime, "throws.test", throwing), "error: name lookup failed");
}

}  // namespace
