// The avatar states: frame owner slot, background output, the exit clean-up.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "api/native_services.h"
#include "avatar_runtime/background_output.h"
#include "avatar_runtime/frame_state.h"
#include "client_test_support.h"
#include "kit/runtime.h"
#include "neighbour_test_support.h"
#include "tessary_api/tessary_usb_manager.h"

namespace {

using namespace client::avatar;
using neighbour_test::poison;
using neighbour_test::sign_in;

std::string code_of(const auto& expected) {
  // Same mapping as in the other tests: "ok" or the error code's text.
  return expected ? std::string("ok") : std::string(expected.error().text());
}

// The test app's shell holds no window until its loop runs; make the configured ones.
void create_windows(client_test::TestApp& t) {
  // ASSERT inside this void helper only returns from the helper, so the calling test keeps going
  // after a window that failed to open.
  for (const auto& window : t.app->context().config.windows) {
    ASSERT_TRUE(t.shell->create_window(window).has_value());
  }
}

TEST(FrameOwner, OpenIsBoundToTheSignInAndCloseToTheOwnerId) {
  client::NativeServices services = client::build_realtime_clients();
  auto& auth = services.clients()->auth_state;
  client::FrameState frame;
  // Only the "main" window may open a frame. Without a signed-in epoch, or with services that
  // failed to build, open answers avatar_frame_auth_changed.
  EXPECT_EQ(code_of(avatar_frame_open_impl("developer", frame, services)), "avatar_frame_inactive");
  EXPECT_EQ(code_of(avatar_frame_open_impl("main", frame, services)), "avatar_frame_auth_changed");
  EXPECT_EQ(code_of(avatar_frame_open_impl(
                "main", frame,
                client::NativeServices::failed(common::Code("auth_transport_unavailable")))),
            "avatar_frame_auth_changed");

  const std::uint32_t epoch = client::auth::rotate_auth_epoch(*auth).value();
  sign_in(auth, epoch);
  // After the sign-in, open returns a fresh canonical version-4 id as the owner. That id is the
  // only key that can close the frame.
  auto owner = avatar_frame_open_impl("main", frame, services);
  ASSERT_TRUE(owner.has_value());
  EXPECT_TRUE(common::is_canonical_uuid_v4(*owner));
  // While an owner is active a second open is refused. A close with the wrong id is stale, and a
  // close from another window is inactive, in that order of checks.
  EXPECT_EQ(code_of(avatar_frame_open_impl("main", frame, services)), "avatar_frame_owner_active");
  EXPECT_EQ(code_of(avatar_frame_close_impl("another", "main", frame)), "avatar_frame_stale");
  EXPECT_EQ(code_of(avatar_frame_close_impl(*owner, "developer", frame)), "avatar_frame_inactive");

  // A new sign-in replaces the owner of the ended one.
  const std::uint32_t next = client::auth::rotate_auth_epoch(*auth).value();
  sign_in(auth, next);
  // After a new sign-in, open replaces the owner left from the ended epoch instead of refusing it
  // as active.
  auto replacement = avatar_frame_open_impl("main", frame, services);
  ASSERT_TRUE(replacement.has_value());
  EXPECT_NE(*replacement, *owner);
  EXPECT_EQ(code_of(avatar_frame_close_impl(*owner, "main", frame)), "avatar_frame_stale");
  EXPECT_EQ(code_of(avatar_frame_close_impl(*replacement, "main", frame)), "ok");
  // Closing when no owner is held answers ok, so a repeated close from the page does not fail.
  EXPECT_EQ(code_of(avatar_frame_close_impl(*replacement, "main", frame)), "ok");  // none open

  clear_frame_owner(frame);
  // The frame's slot lock is poisoned after the clear, so open and close both answer
  // avatar_frame_unavailable.
  poison(frame.slot);
  EXPECT_EQ(code_of(avatar_frame_open_impl("main", frame, services)), "avatar_frame_unavailable");
  EXPECT_EQ(code_of(avatar_frame_close_impl("x", "main", frame)), "avatar_frame_unavailable");
  clear_frame_owner(frame);  // a poisoned lock is left alone, without failing
}

TEST(BackgroundOutput, HideNeedsAnActiveSessionAndRestoreShowsTheMainWindow) {
  auto t = client_test::make_test_app();
  create_windows(t);
  client::App& app = *t.app;
  auto backend = app.state<client::BackendState>();
  EXPECT_FALSE(backend_session_active(*backend));
  // Without an active backend session, hide refuses and leaves the main window shown.
  EXPECT_EQ(code_of(avatar_background_hide_impl(app, *backend)), "avatar_background_inactive");
  EXPECT_TRUE(t.shell->window_visible("main"));

  // With an active session (none is ever created by a command), hide shows the tray.
  auto session = std::make_shared<BackendSession>();
  // The session is put in place by hand, because no command ever creates one.
  session->active = true;
  *backend->session.lock() = session;
  EXPECT_TRUE(backend_session_active(*backend));
  // Hide shows the "character-output" tray and then hides the main window.
  EXPECT_EQ(code_of(avatar_background_hide_impl(app, *backend)), "ok");
  EXPECT_TRUE(t.shell->tray_visible("character-output"));
  EXPECT_FALSE(t.shell->window_visible("main"));
  // Restore with the session still active leaves the tray as it is.
  EXPECT_EQ(code_of(avatar_background_restore_impl(app, *backend)), "ok");
  EXPECT_TRUE(t.shell->window_visible("main"));
  EXPECT_TRUE(t.shell->tray_visible("character-output"));
  session->active = false;
  // Once the session is no longer active, restore also hides the tray.
  EXPECT_EQ(code_of(avatar_background_restore_impl(app, *backend)), "ok");
  EXPECT_FALSE(t.shell->tray_visible("character-output"));

  poison(backend->session);
  // A poisoned session lock counts as no active session rather than as an error.
  EXPECT_FALSE(backend_session_active(*backend));
}

TEST(BackgroundOutput, AFailingStepAnswersUnavailableAndLeavesTheStepsBeforeItDone) {
  using platform::shell::HeadlessRequest;
  auto t = client_test::make_test_app();
  create_windows(t);
  client::App& app = *t.app;
  auto backend = app.state<client::BackendState>();

  // Without a backend session hide changes nothing, whatever the window and the tray show.
  ASSERT_TRUE(t.shell->set_tray_visible("character-output", true));
  // Hide checks the session before touching anything, so a tray shown beforehand stays shown and
  // the window stays visible.
  EXPECT_EQ(code_of(avatar_background_hide_impl(app, *backend)), "avatar_background_inactive");
  EXPECT_TRUE(t.shell->window_visible("main"));
  EXPECT_TRUE(t.shell->tray_visible("character-output"));
  ASSERT_TRUE(t.shell->set_tray_visible("character-output", false));

  auto session = std::make_shared<BackendSession>();
  session->active = true;
  *backend->session.lock() = session;
  // The tray cannot be shown: nothing else is tried.
  t.shell->set_failing(HeadlessRequest::set_tray_visible, true);
  EXPECT_EQ(code_of(avatar_background_hide_impl(app, *backend)), "avatar_background_unavailable");
  EXPECT_TRUE(t.shell->window_visible("main"));
  t.shell->set_failing(HeadlessRequest::set_tray_visible, false);
  // The window cannot be hidden: the tray shown before stays shown.
  t.shell->set_failing(HeadlessRequest::hide_window, true);
  EXPECT_EQ(code_of(avatar_background_hide_impl(app, *backend)), "avatar_background_unavailable");
  EXPECT_TRUE(t.shell->tray_visible("character-output"));
  EXPECT_TRUE(t.shell->window_visible("main"));
  t.shell->set_failing(HeadlessRequest::hide_window, false);
  session->active = false;

  // Restore whose show fails answers that, and leaves the tray alone.
  t.shell->set_failing(HeadlessRequest::show_window, true);
  EXPECT_EQ(code_of(avatar_background_restore_impl(app, *backend)),
            "avatar_background_unavailable");
  EXPECT_TRUE(t.shell->tray_visible("character-output"));
  t.shell->set_failing(HeadlessRequest::show_window, false);
  // A tray that cannot be hidden fails the restore after the window is shown.
  ASSERT_TRUE(t.shell->hide_window("main"));
  // The window is shown before the tray is hidden, so a failing tray step still leaves the window
  // visible.
  t.shell->set_failing(HeadlessRequest::set_tray_visible, true);
  EXPECT_EQ(code_of(avatar_background_restore_impl(app, *backend)),
            "avatar_background_unavailable");
  EXPECT_TRUE(t.shell->window_visible("main"));
  t.shell->set_failing(HeadlessRequest::set_tray_visible, false);
  EXPECT_EQ(code_of(avatar_background_restore_impl(app, *backend)), "ok");
  EXPECT_FALSE(t.shell->tray_visible("character-output"));
}

TEST(BackgroundOutput, RestoreWithoutATrayIsNoFailure) {
  // With setup turned off the app is built without its usual setup, and restore still answers ok.
  auto t = client_test::make_test_app(client::client_builder(), /*setup=*/false);
  create_windows(t);
  EXPECT_EQ(code_of(avatar_background_restore_impl(*t.app, *t.app->state<client::BackendState>())),
            "ok");
}

TEST(BackgroundOutput, ShowingTheMainWindowDropsFailuresToUnminimiseOrFocusIt) {
  using platform::shell::HeadlessRequest;
  auto t = client_test::make_test_app();
  create_windows(t);
  client::App& app = *t.app;
  // The main window, hidden and minimised, shown again with one shell request failing.
  struct Case {
    HeadlessRequest failing;
    const char* answer;
    bool visible;
    bool minimized;
    bool focused;
  };
  // show_main_window shows, unminimises and then focuses the window. A failure to unminimise or
  // focus is dropped and the remaining step still runs. Only a failed show is reported, and it
  // stops the later steps.
  const Case cases[] = {
      {HeadlessRequest::unminimize_window, "ok", true, true, true},
      {HeadlessRequest::focus_window, "ok", true, false, false},
      {HeadlessRequest::show_window, "avatar_background_unavailable", false, true, false},
  };
  for (const Case& c : cases) {
    // The enum is traced as its number, since it has no printer of its own.
    SCOPED_TRACE(static_cast<int>(c.failing));
    ASSERT_TRUE(t.shell->hide_window("main"));
    t.shell->set_window_minimized("main", true);
    t.shell->set_failing(c.failing, true);
    EXPECT_EQ(code_of(show_main_window(app)), c.answer);
    // The failure is cleared before the state is read, so the next case starts from a shell where
    // nothing fails.
    t.shell->set_failing(c.failing, false);
    EXPECT_EQ(t.shell->window_visible("main"), c.visible);
    EXPECT_EQ(t.shell->window_minimized("main"), c.minimized);
    EXPECT_EQ(t.shell->window_focused("main"), c.focused);
  }
}

TEST(BackgroundOutput, TheStopTaskRecordsOneRequestShowsMainAndLeavesTheTray) {
  auto t = client_test::make_test_app();
  create_windows(t);
  client::App& app = *t.app;
  // The shell loop runs on its own thread so that the spawned task and the command calls can
  // complete. It runs until request_exit is called at the end.
  std::thread loop([&] { t.shell->run({}, platform::shell::ShellHooks{}); });
  const auto take_stop = [&] {
    return client_test::describe(client_test::call(app, "main", "avatar_background_take_stop",
                                                   client_test::json_payload("{}")));
  };
  // Runs the task to its end: the flag set and the window shown again.
  const auto stop = [&] {
    ASSERT_TRUE(t.shell->hide_window("main"));
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    // The promise is fulfilled from the task's completion callback. Waiting with a time limit
    // turns a task that never ends into a test failure rather than a hang.
    app.runtime().spawn(background_stop_task(app), [done](auto) { done->set_value(); });
    ASSERT_EQ(finished.wait_for(test_support::kPatience), std::future_status::ready);
    EXPECT_TRUE(t.shell->window_visible("main"));
  };

  // Before any stop has run, taking the flag answers false.
  EXPECT_EQ(take_stop(), "value false");
  ASSERT_TRUE(t.shell->set_tray_visible("character-output", true));
  stop();
  EXPECT_TRUE(t.shell->tray_visible("character-output"));  // the task leaves the tray alone
  // A take reports a pending stop once and clears it, so the next take is false again.
  EXPECT_EQ(take_stop(), "value true");
  EXPECT_EQ(take_stop(), "value false");
  // Two requests before a take are reported once.
  ASSERT_TRUE(t.shell->set_tray_visible("character-output", false));
  stop();
  // Two stops before a take set the same flag, so the next take reports true a single time.
  stop();
  EXPECT_FALSE(t.shell->tray_visible("character-output"));
  EXPECT_EQ(take_stop(), "value true");
  EXPECT_EQ(take_stop(), "value false");
  // Asking the shell to exit ends run, which lets the loop thread join.
  t.shell->request_exit(0);
  loop.join();
}

TEST(BackgroundOutput, ShowMainWindowFailsWithoutTheWindow) {
  platform::shell::HeadlessOptions options;
  options.close_windows_after_setup = false;
  auto shell = std::make_unique<platform::shell::HeadlessShell>(std::move(options));
  client::AppBuilder builder;
  // The app is built straight from a headless shell and empty embedded assets. No window is
  // created before show_main_window is called.
  auto app = std::move(builder).build(
      client::context::build_app_context(client::context::EmbeddedAssets{}), std::move(shell));
  ASSERT_TRUE(app.has_value());
  EXPECT_EQ(code_of(show_main_window(**app)), "avatar_background_unavailable");
}

TEST(ExitHandler, ClearsTheFrameOwnerAndTheDeviceMediaSession) {
  auto t = client_test::make_test_app();
  client::App& app = *t.app;
  auto services = app.state<client::NativeServices>();
  auto& auth = services->clients()->auth_state;
  sign_in(auth, client::auth::rotate_auth_epoch(*auth).value());
  auto frame = app.state<client::FrameState>();
  // The frame owner can only be opened after a sign-in, so one is made on the app's own auth
  // state.
  ASSERT_TRUE(avatar_frame_open_impl("main", *frame, *services).has_value());
  auto manager = app.state<client::TessaryUsbManager>();
  *manager->media_state.lock() = client::tessary::TessaryMediaSession{"c", {}, "r", {}};

  // The exit handler must empty both the frame owner slot and the device media slot.
  client::handle_exit_event(app);
  EXPECT_FALSE(frame->slot.lock()->has_value());
  EXPECT_FALSE(manager->media_state.lock()->has_value());
}

}  // namespace
