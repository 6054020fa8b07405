// The context thread: its name and stack, and how a failing or stuck builder is reported.
#include <gtest/gtest.h>

#include <pthread.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "common/named_thread.h"
#include "eventually.h"
#include "lib/startup_thread.h"

namespace {

using client::build_context_on_startup_thread;
using client::ContextThreadFailure;
using client::context::AppContext;
using test_support::kPatience;

// The limit the cases hand the thread when the limit is not what they test.
constexpr auto kPatientLimit = std::chrono::duration_cast<std::chrono::milliseconds>(kPatience);

TEST(StartupThread, BuildsOnANamedThreadWithAnEightMebibyteStack) {
  std::string name;
  std::size_t stack = 0;
  std::thread::id builder_thread;
  auto ctx = build_context_on_startup_thread(
      [&] {
        name = common::current_thread_name();
        builder_thread = std::this_thread::get_id();
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
          pthread_attr_getstacksize(&attr, &stack);
          pthread_attr_destroy(&attr);
        }
        return client::context::build_app_context(client::context::EmbeddedAssets{});
      },
      kPatientLimit);
  ASSERT_TRUE(ctx.has_value());
  EXPECT_EQ(ctx->config.windows.size(), 1u);
  EXPECT_EQ(name, "gen-app-context");
  EXPECT_NE(builder_thread, std::this_thread::get_id());
  EXPECT_GE(stack, client::kStartupThreadStackBytes);
}

TEST(StartupThread, ABuilderThatThrowsIsReportedAsFailed) {
  auto ctx = build_context_on_startup_thread(
      []() -> AppContext { throw std::runtime_error("broken literal"); }, kPatientLimit);
  ASSERT_FALSE(ctx.has_value());
  EXPECT_EQ(ctx.error().kind, ContextThreadFailure::Kind::builder_failed);
}

TEST(StartupThread, ABuilderThatDoesNotFinishInTimeIsReported) {
  // The builder takes the patience: no stall of the machine lets it finish within the limit. The
  // call leaves it running with its job, which the process leaves on this failure; it is still
  // running when the test's process ends, so that the job is not left behind as a leak.
  auto ctx = build_context_on_startup_thread(
      [] {
        std::this_thread::sleep_for(kPatience);
        return AppContext{};
      },
      std::chrono::milliseconds(20));
  ASSERT_FALSE(ctx.has_value());
  EXPECT_EQ(ctx.error().kind, ContextThreadFailure::Kind::timed_out);
}

}  // namespace
