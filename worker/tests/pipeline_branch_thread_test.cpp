// The branch threads of a window: named, joined, and started window after window on a kept stack.
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdint>
#include <string>

#include "pipeline/branch_thread.h"

namespace morvek {
namespace {

TEST(PipelineBranchThread, RunsNamedOnTheKeptStackWindowAfterWindow) {
  BranchStack stack;
  std::uintptr_t first_frame = 0;
  for (int window = 0; window < 3; ++window) {
    SCOPED_TRACE(window);
    std::string name;
    std::uintptr_t frame = 0;
    auto body = [&] {
      char buffer[16] = {};
      ::pthread_getname_np(::pthread_self(), buffer, sizeof buffer);
      name = buffer;
      const volatile int local = window;
      frame = reinterpret_cast<std::uintptr_t>(&local);
    };
    BranchThread thread;
    ASSERT_TRUE(thread.start("morvek-face", stack, body));
    // One thread per object and per stack at a time.
    EXPECT_FALSE(thread.start("morvek-face", stack, body));
    thread.join();
    EXPECT_EQ(name, "morvek-face");
    // Every thread runs on the kept stack, from its top: its first frame sits at one place.
    EXPECT_TRUE(stack.holds(reinterpret_cast<const void*>(frame)));
    if (window == 0) {
      first_frame = frame;
    }
    EXPECT_EQ(frame, first_frame);
  }
}

}  // namespace
}  // namespace morvek
