// The list of cached HTTP clients with a counting builder: reuse without a build, the oldest out
// at the ninth route, a failed build or a poisoned lock leaving the list as it was.
#include <atomic>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "network/http/cached_client_list.h"

namespace {

using client::network::CachedClientList;
using client::network::HttpClient;
using client::network::HttpError;
using Routes = std::vector<std::optional<std::string>>;

constexpr common::Code kUnavailable{"test_transport_unavailable"};

std::string proxy(int n) {
  return "http://127.0.0.1:" + std::to_string(3000 + n) + "/";
}

// Builds real clients, counting them; refuses the route "refused" and throws for "throws".
struct CountingBuilder {
  std::atomic<int> builds{0};

  client::network::HttpClientBuilder builder() {
    return [this](std::optional<std::string_view> route,
                  std::chrono::steady_clock::duration) -> common::Expected<HttpClient, HttpError> {
      ++builds;
      if (route == "refused") {
        return common::fail(HttpError(HttpError::Kind::tls));
      }
      if (route == "throws") {
        throw std::runtime_error("builder broke");
      }
      return HttpClient::build({});
    };
  }
};

TEST(CachedClientList, ReusesByRouteKeepsTheNewestEightAndSurvivesFailedBuilds) {
  CountingBuilder counting;
  CachedClientList list(counting.builder());
  ASSERT_TRUE(list.client_for(std::nullopt, std::chrono::seconds(15), kUnavailable));
  for (int n = 1; n <= 7; ++n) {
    ASSERT_TRUE(list.client_for(proxy(n), std::chrono::seconds(15), kUnavailable));
  }
  EXPECT_EQ(counting.builds, 8);

  // Listed routes, direct included, are reused without a build and change nothing.
  const Routes eight = list.routes();
  ASSERT_EQ(eight.size(), 8u);
  ASSERT_TRUE(list.client_for(std::nullopt, std::chrono::seconds(15), kUnavailable));
  ASSERT_TRUE(list.client_for(proxy(4), std::chrono::seconds(15), kUnavailable));
  EXPECT_EQ(counting.builds, 8);
  EXPECT_EQ(list.routes(), eight);

  // A failed build leaves the list as it was.
  EXPECT_EQ(list.client_for("refused", std::chrono::seconds(15), kUnavailable).error(),
            kUnavailable);
  EXPECT_EQ(list.routes(), eight);

  // The ninth route pushes the oldest (direct) out; direct is then built anew.
  ASSERT_TRUE(list.client_for(proxy(8), std::chrono::seconds(15), kUnavailable));
  Routes expected(eight.begin() + 1, eight.end());
  expected.push_back(proxy(8));
  EXPECT_EQ(list.routes(), expected);
  const int before = counting.builds;
  ASSERT_TRUE(list.client_for(std::nullopt, std::chrono::seconds(15), kUnavailable));
  EXPECT_EQ(counting.builds, before + 1);
  EXPECT_EQ(list.routes().back(), std::nullopt);
  EXPECT_EQ(list.routes().front(), proxy(2));
}

TEST(CachedClientList, ABuilderThatThrowsPoisonsTheList) {
  CountingBuilder counting;
  CachedClientList list(counting.builder());
  ASSERT_TRUE(list.client_for(proxy(1), std::chrono::seconds(15), kUnavailable));
  EXPECT_THROW((void)list.client_for("throws", std::chrono::seconds(15), kUnavailable),
               std::runtime_error);
  const int builds = counting.builds;
  // Even a listed route is refused now, with the caller's code, and nothing is built.
  EXPECT_EQ(list.client_for(proxy(1), std::chrono::seconds(15), kUnavailable).error(),
            kUnavailable);
  EXPECT_EQ(counting.builds, builds);
  EXPECT_TRUE(list.routes().empty());
}

}  // namespace
