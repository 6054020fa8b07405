// The managed-state registry, the once-only responder, and the headless shell's loop.
#include <gtest/gtest.h>

#include <string>
#include <typeindex>
#include <vector>

#include "platform/shell/headless_shell.h"
#include "platform/shell/invoke.h"
#include "platform/shell/managed_state.h"

namespace {

using namespace platform::shell;

// Tests three parts of the shell. StateRegistry keeps one shared value per type, in registration
// order. Responder passes a single Reply to its callback and sends a refusal if it is destroyed
// unanswered. HeadlessShell runs a loop over window configs and calls the ShellHooks for setup,
// window events, invokes and exit. The shell tests drive that loop with post, close_window,
// request_exit, call_from_window and report_page_event, called before or during run. They check
// the exit code, the window and tray records, and requests that are switched to fail.
struct Alpha {
  int v = 0;
};
struct Beta {};

TEST(StateRegistry, OneValuePerTypeInRegistrationOrder) {
  StateRegistry r;
  // get gives nullptr for a type that was never managed.
  EXPECT_EQ(r.get<Alpha>(), nullptr);
  auto first = std::make_shared<Alpha>(Alpha{1});
  r.manage(first);
  r.manage(std::make_shared<Beta>());
  // try_manage returns false for a second value of a registered type and keeps the first. manage
  // with a duplicate instead dies, as checked below.
  EXPECT_FALSE(r.try_manage(std::make_shared<Alpha>(Alpha{2})));
  EXPECT_EQ(r.get<Alpha>(), first);
  // types lists Alpha before Beta, the order in which they were registered.
  EXPECT_EQ(r.types(), (std::vector<std::type_index>{typeid(Alpha), typeid(Beta)}));
  EXPECT_DEATH(r.manage(std::make_shared<Beta>()), "managed state registered twice");
}

TEST(Responder, AnswersOnceAndADroppedOneStillAnswers) {
  std::vector<std::string> answers;
  {
    Responder r([&](Reply reply) { answers.push_back(reply.json); });
    // Only this first reply reaches the callback; the second respond is ignored.
    r.respond(Reply::value("1"));
    r.respond(Reply::value("2"));
    EXPECT_TRUE(r.answered());
  }
  {
    // dropped is moved from, then moved is destroyed unanswered. Exactly one "refused" is
    // recorded, so the moved-from object sends nothing and the object that owns the callback sends
    // the refusal.
    Responder dropped([&](Reply reply) {
      answers.push_back(reply.kind == Reply::Kind::refusal ? "refused" : reply.json);
    });
    Responder moved = std::move(dropped);
  }
  EXPECT_EQ(answers, (std::vector<std::string>{"1", "refused"}));
}

// Builds the config of a window with the given label and page "index.html".
WindowConfig window(std::string label) {
  WindowConfig w;
  w.label = std::move(label);
  w.page = "index.html";
  return w;
}

TEST(HeadlessShell, LastWindowClosedEndsTheLoopWithZeroAfterTheExitHook) {
  HeadlessShell shell;  // windows close once setup is done
  std::vector<std::string> events;
  ShellHooks hooks;
  hooks.setup = [&]() -> common::Expected<void, std::string> {
    events.push_back("setup");
    return {};
  };
  hooks.window_event = [&](std::string_view label, WindowEvent& e) {
    events.push_back(std::string(label) +
                     (e.kind == WindowEventKind::close_requested ? " close" : " destroyed"));
  };
  hooks.exit = [&] { events.push_back("exit"); };
  // run returns 0 once the last window is destroyed. The hook sees the close request, then the
  // destruction, and the exit hook runs after both.
  EXPECT_EQ(shell.run({window("main")}, hooks), 0);
  EXPECT_EQ(events, (std::vector<std::string>{"setup", "main close", "main destroyed", "exit"}));
}

TEST(HeadlessShell, PreventedCloseKeepsTheWindowAndTheLoop) {
  HeadlessOptions options;
  options.close_windows_after_setup = false;
  HeadlessShell shell(options);
  ShellHooks hooks;
  int closes = 0;
  hooks.window_event = [&](std::string_view, WindowEvent& e) {
    // Only the first close request is prevented; closes counts both requests.
    if (e.kind == WindowEventKind::close_requested && ++closes == 1) {
      e.prevent_close();
    }
  };
  // This close is requested before run and is prevented by the hook; the posted task then still
  // finds the window.
  shell.close_window("main");
  shell.post([&] {
    EXPECT_TRUE(shell.has_window("main"));
    shell.close_window("main");  // the second close goes through and ends the loop
  });
  EXPECT_EQ(shell.run({window("main")}, hooks), 0);
  EXPECT_EQ(closes, 2);
  // After run returns, has_window still answers, and now reports no window.
  EXPECT_FALSE(shell.has_window("main"));
}

TEST(HeadlessShell, FirstExitRequestDecidesAndLaterWorkIsRefused) {
  HeadlessOptions options;
  options.close_windows_after_setup = false;
  HeadlessShell shell(options);
  std::vector<int> ran;
  shell.post([&] { ran.push_back(1); });
  shell.post([&] {
    ran.push_back(2);
    // The first exit request, with code 7, decides; the second is ignored.
    shell.request_exit(7);
    shell.request_exit(0);
  });
  shell.post([&] { ran.push_back(3); });  // dropped: exit came first
  EXPECT_EQ(shell.run({window("main")}, {}), 7);
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
  // Once the loop has ended, post refuses new work and returns false.
  EXPECT_FALSE(shell.post([] {}));
}

TEST(HeadlessShell, SetupFailureEndsWith101WithoutTheExitHook) {
  HeadlessShell shell;
  bool exited = false;
  ShellHooks hooks;
  // A failing setup makes run return kStartupFailureExit, and the exit hook never runs.
  hooks.setup = []() -> common::Expected<void, std::string> {
    return common::fail(std::string("tray"));
  };
  hooks.exit = [&] { exited = true; };
  EXPECT_EQ(shell.run({window("main")}, hooks), kStartupFailureExit);
  EXPECT_FALSE(exited);
}

TEST(HeadlessShell, CallsComeOnlyFromExistingWindows) {
  HeadlessOptions options;
  options.close_windows_after_setup = false;
  HeadlessShell shell(options);
  std::vector<std::string> seen;
  ShellHooks hooks;
  // The invoke hook receives a call only when its window exists.
  hooks.invoke = [&](Call c) {
    seen.push_back(c.window + " " + c.command);
    c.responder.respond(Reply::value("null"));
  };
  std::vector<std::string> answers;
  auto make = [&](std::string label) {
    Call c;
    c.window = std::move(label);
    c.command = "probe_bytes";
    c.payload = Bytes{};
    // The callback records each reply, so refusals from the shell itself can be seen.
    c.responder = Responder([&](Reply r) {
      answers.push_back(r.kind == Reply::Kind::refusal ? "refused: " + r.text : r.json);
    });
    return c;
  };
  shell.call_from_window(make("main"));
  // A call from an unknown label never reaches invoke; the shell answers it with a refusal naming
  // that label.
  shell.call_from_window(make("ghost"));
  // Both answers are recorded, so the loop handled both calls before this posted exit stopped it.
  shell.post([&] { shell.request_exit(0); });
  EXPECT_EQ(shell.run({window("main")}, hooks), 0);
  EXPECT_EQ(seen, std::vector<std::string>{"main probe_bytes"});
  EXPECT_EQ(answers, (std::vector<std::string>{
                         "null", "refused: no window labelled \"ghost\" can make calls"}));
}

TEST(HeadlessShell, WindowAndTrayRecords) {
  HeadlessShell shell;
  EXPECT_TRUE(shell.create_window(window("main")));
  // Creating a second window with the same label fails with window_exists.
  EXPECT_EQ(shell.create_window(window("main")).error(), ShellError::window_exists);
  EXPECT_TRUE(shell.hide_window("main"));
  EXPECT_FALSE(shell.window_visible("main"));
  EXPECT_TRUE(shell.show_window("main"));
  EXPECT_TRUE(shell.window_visible("main"));
  EXPECT_EQ(shell.focus_window("developer").error(), ShellError::window_missing);
  EXPECT_TRUE(shell.create_tray(TrayConfig{"character-output", "t", {}, {}}));
  // A tray is visible as soon as it is created.
  EXPECT_TRUE(shell.tray_visible("character-output"));
  EXPECT_TRUE(shell.set_tray_visible("character-output", false));
  EXPECT_FALSE(shell.tray_visible("character-output"));
  // A tray label that was never created gives tray_missing.
  EXPECT_EQ(shell.set_tray_visible("other", true).error(), ShellError::tray_missing);
}

TEST(HeadlessShell, AFailingRequestChangesNothingUntilItWorksAgain) {
  HeadlessShell shell;
  ASSERT_TRUE(shell.create_window(window("main")));
  ASSERT_TRUE(shell.create_tray(TrayConfig{"character-output", "t", {}, {}}));
  // The window is minimized before the failures are switched on, so a failed unminimize must leave
  // it minimized.
  shell.set_window_minimized("main", true);
  shell.set_failing(HeadlessRequest::hide_window, true);
  shell.set_failing(HeadlessRequest::unminimize_window, true);
  shell.set_failing(HeadlessRequest::set_tray_visible, true);
  EXPECT_EQ(shell.hide_window("main").error(), ShellError::failed);
  EXPECT_EQ(shell.unminimize_window("main").error(), ShellError::failed);
  EXPECT_EQ(shell.set_tray_visible("character-output", false).error(), ShellError::failed);
  // An unknown window reports window_missing even while hide_window is set to fail, so the lookup
  // happens before the failure switch.
  EXPECT_EQ(shell.hide_window("other").error(), ShellError::window_missing);  // looked up first
  EXPECT_TRUE(shell.window_visible("main"));
  EXPECT_TRUE(shell.window_minimized("main"));
  EXPECT_TRUE(shell.tray_visible("character-output"));
  EXPECT_TRUE(shell.focus_window("main"));  // the others still work
  EXPECT_TRUE(shell.window_focused("main"));

  shell.set_failing(HeadlessRequest::hide_window, false);
  shell.set_failing(HeadlessRequest::unminimize_window, false);
  EXPECT_TRUE(shell.hide_window("main"));
  EXPECT_TRUE(shell.unminimize_window("main"));
  EXPECT_FALSE(shell.window_visible("main"));
  EXPECT_FALSE(shell.window_minimized("main"));
  // set_tray_visible was never switched back, so it still fails.
  EXPECT_EQ(shell.set_tray_visible("character-output", false).error(), ShellError::failed);
}

TEST(HeadlessShell, PageEventsReachTheWindowHookOnTheLoop) {
  HeadlessOptions options;
  options.close_windows_after_setup = false;
  HeadlessShell shell(std::move(options));
  std::vector<std::string> seen;
  ShellHooks hooks;
  hooks.setup = [&]() -> common::Expected<void, std::string> {
    // Page events reported during setup reach window_event on the loop, and the event for "ghost"
    // is dropped.
    shell.report_page_event("main", WindowEventKind::page_committed);
    shell.report_page_event("ghost", WindowEventKind::page_committed);  // no such window
    shell.report_page_event("main", WindowEventKind::web_process_ended);
    shell.post([&] { shell.request_exit(0); });
    return {};
  };
  hooks.window_event = [&](std::string_view label, WindowEvent& e) {
    seen.push_back(std::string(label) + " " + std::to_string(static_cast<int>(e.kind)));
  };
  EXPECT_EQ(shell.run({window("main")}, std::move(hooks)), 0);
  EXPECT_EQ(seen,
            (std::vector<std::string>{
                "main " + std::to_string(static_cast<int>(WindowEventKind::page_committed)),
                "main " + std::to_string(static_cast<int>(WindowEventKind::web_process_ended)),
            }));
  // Neither page event hid the window.
  EXPECT_TRUE(shell.window_visible("main"));
}

}  // namespace
