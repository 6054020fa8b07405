// The window and tray handlers and dev_window_open, on the headless shell.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/native_services.h"
#include "avatar_runtime/backend_state.h"
#include "avatar_runtime/background_state.h"
#include "avatar_runtime/frame_state.h"
#include "client_test_support.h"
#include "dev_window/dev_window_open.h"
#include "neighbour_test_support.h"

namespace {

using platform::shell::WindowEvent;
using platform::shell::WindowEventKind;

// Puts a new BackendSession marked active into the app's BackendState, under the session lock and
// replacing any session held there; the close-request test uses it to move main's close handling
// from closing to hiding.
void activate_backend_session(client::App& app) {
  auto session = std::make_shared<client::avatar::BackendSession>();
  session->active = true;
  *app.state<client::BackendState>()->session.lock() = session;
}

// A close request on "main" goes ahead while no session is active; once a session is active it is
// prevented and main is hidden instead. Other windows are never held back, and neither are labels
// that only look like "main".
TEST(MainWindowEvents, ACloseRequestHidesMainOnlyWhileABackendSessionIsActive) {
  auto t = client_test::make_test_app();
  ASSERT_TRUE(t.shell->create_window(client::context::main_window_config()));
  ASSERT_TRUE(t.shell->create_window({"developer", "index.html#developer", "", {}, {}}));

  WindowEvent plain{WindowEventKind::close_requested};
  client::handle_main_window_event(*t.app, "main", plain);
  EXPECT_FALSE(plain.close_prevented);
  EXPECT_TRUE(t.shell->window_visible("main"));

  activate_backend_session(*t.app);
  // A trailing space or a different case makes these labels other windows, so the handler must
  // match "main" exactly.
  for (const char* other : {"developer", "main ", "Main"}) {
    WindowEvent request{WindowEventKind::close_requested};
    client::handle_main_window_event(*t.app, other, request);
    EXPECT_FALSE(request.close_prevented) << other;
  }
  EXPECT_TRUE(t.shell->window_visible("developer"));

  WindowEvent during_session{WindowEventKind::close_requested};
  client::handle_main_window_event(*t.app, "main", during_session);
  EXPECT_TRUE(during_session.close_prevented);
  EXPECT_FALSE(t.shell->window_visible("main"));
}

// Opens the frame clock for "main" while signed in. A second open answers
// "avatar_frame_owner_active" until a destroyed event from "main" itself releases the owner; the
// same event from "developer" leaves the owner in place.
TEST(MainWindowEvents, DestroyingMainReleasesTheFrameClockOwner) {
  auto t = client_test::make_test_app();
  auto services = t.app->state<client::NativeServices>();
  auto frame = t.app->state<client::FrameState>();
  auto& auth = services->clients()->auth_state;
  // Signs in under a freshly rotated auth epoch before the clock is first opened.
  neighbour_test::sign_in(auth, client::auth::rotate_auth_epoch(*auth).value());
  ASSERT_TRUE(client::avatar::avatar_frame_open_impl("main", *frame, *services).has_value());

  // Only "main" counts.
  WindowEvent developer_gone{WindowEventKind::destroyed};
  client::handle_main_window_event(*t.app, "developer", developer_gone);
  auto still_owned = client::avatar::avatar_frame_open_impl("main", *frame, *services);
  ASSERT_FALSE(still_owned.has_value());
  EXPECT_EQ(still_owned.error().text(), "avatar_frame_owner_active");

  WindowEvent main_gone{WindowEventKind::destroyed};
  client::handle_main_window_event(*t.app, "main", main_gone);
  EXPECT_TRUE(client::avatar::avatar_frame_open_impl("main", *frame, *services).has_value());
}

// Runs the headless loop on a thread of the test, standing for the UI thread.
class LoopThread {
 public:
  // The thread runs the app's loop and keeps its exit code. The lambda captures this, so the
  // object must outlive the thread, and the destructor's stop ensures that.
  explicit LoopThread(client_test::TestApp& t) : t_(t) {
    thread_ = std::thread([this] { code_ = t_.app->run(); });
  }
  ~LoopThread() { stop(); }
  // The first call asks the shell to exit with 0 and joins the loop thread. Later calls skip both
  // and return the code already stored.
  int stop() {
    if (thread_.joinable()) {
      t_.shell->request_exit(0);
      thread_.join();
    }
    return code_;
  }

 private:
  client_test::TestApp& t_;
  std::thread thread_;
  // Holds -1 until the loop's run returns and the thread stores its result.
  int code_ = -1;
};

// Builds the whole client on a HeadlessShell that keeps its windows open after setup and appends
// each created window's config to `created`. `created` is captured by reference, so it must
// outlive the app. t.shell becomes a non-owning pointer to the shell, which the app then owns.
// Returns nullptr if the build fails.
std::unique_ptr<client::App> headless_app(client_test::TestApp& t,
                                          std::vector<platform::shell::WindowConfig>& created) {
  platform::shell::HeadlessOptions options;
  options.close_windows_after_setup = false;
  options.on_window_created = [&created](const platform::shell::WindowConfig& w) {
    created.push_back(w);
  };
  auto shell = std::make_unique<platform::shell::HeadlessShell>(std::move(options));
  t.shell = shell.get();
  auto app = client::client_builder().build(
      client::context::build_app_context(client::context::EmbeddedAssets{}), std::move(shell));
  return app ? std::move(*app) : nullptr;
}

// Hides main, then clicks item ids that are near misses, which must do nothing. "output-open" then
// shows main without recording a stop, "output-stop" shows main and sets stop_requested, and
// "output-quit" ends the loop with 0.
TEST(TrayMenu, OpenAndStopShowTheMainWindowStopRecordsTheRequestOthersDoNothing) {
  client_test::TestApp t;
  std::vector<platform::shell::WindowConfig> created;
  t.app = headless_app(t, created);
  ASSERT_NE(t.app, nullptr);
  LoopThread loop(t);
  ASSERT_TRUE(neighbour_test::eventually([&] { return t.shell->has_window("main"); }));
  auto background = t.app->state<client::BackgroundState>();

  // The hide is posted onto the loop, as the shell's own work is, and this waits until main
  // reports hidden.
  const auto hide_main = [&] {
    t.shell->post([&] { (void)t.shell->hide_window("main"); });
    return neighbour_test::eventually([&] { return !t.shell->window_visible("main"); });
  };
  ASSERT_TRUE(hide_main());
  for (const char* near_miss : {"output-open ", "Output-open", "output-stop\n", "output", ""}) {
    t.shell->click_tray_item("character-output", near_miss);
  }
  // The marker job is queued behind the clicks, so once it has run, any effect of the near misses
  // would already show. Without it, the visibility check that follows could pass before the clicks
  // were handled.
  std::atomic<bool> clicks_done{false};
  t.shell->post([&] { clicks_done = true; });  // after the clicks, on the same queue
  ASSERT_TRUE(neighbour_test::eventually([&] { return clicks_done.load(); }));
  EXPECT_FALSE(t.shell->window_visible("main"));
  t.shell->click_tray_item("character-output", "output-open");
  EXPECT_TRUE(neighbour_test::eventually([&] { return t.shell->window_visible("main"); }));
  EXPECT_FALSE(background->stop_requested.load());

  ASSERT_TRUE(hide_main());
  t.shell->click_tray_item("character-output", "output-stop");
  EXPECT_TRUE(neighbour_test::eventually([&] { return t.shell->window_visible("main"); }));
  EXPECT_TRUE(background->stop_requested.load());

  t.shell->click_tray_item("character-output", "output-quit");
  EXPECT_EQ(loop.stop(), 0);
}

// Spawns dev_window_open on the app's runtime and waits up to kPatience for its reply, turning a
// failed task into a "task failed" refusal. Returns "no answer" on timeout, otherwise the reply as
// client_test::describe prints it, such as "value null".
std::string answer_of(client::App& app) {
  std::promise<platform::shell::Reply> done;
  auto future = done.get_future();
  app.runtime().spawn(
      client::dev_window_open(&app),
      [&done](kit::Expected<platform::shell::Reply, kit::TaskError> r) {
        done.set_value(r ? std::move(*r) : platform::shell::Reply::refused("task failed"));
      });
  if (future.wait_for(test_support::kPatience) != std::future_status::ready) {
    return "no answer";
  }
  return client_test::describe(future.get());
}

// Two calls at once make one developer window. A hidden developer window is shown again without a
// new config, a closed one is created anew, and once the loop has stopped the call is rejected.
TEST(DevWindowOpen, CreatesTheWindowOnceThenShowsItAndCreatesItAgainAfterItClosed) {
  client_test::TestApp t;
  std::vector<platform::shell::WindowConfig> created;
  t.app = headless_app(t, created);
  ASSERT_NE(t.app, nullptr);
  LoopThread loop(t);
  ASSERT_TRUE(neighbour_test::eventually([&] { return t.shell->has_window("main"); }));

  // Calls at the same time still make one window.
  std::string first;
  std::string second;
  std::thread other([&] { second = answer_of(*t.app); });
  first = answer_of(*t.app);
  other.join();
  EXPECT_EQ(first, "value null");
  EXPECT_EQ(second, "value null");
  // Two entries: the main window from setup and a single developer window, although two calls
  // raced to open it.
  ASSERT_EQ(created.size(), 2u);
  const platform::shell::WindowConfig& dev = created[1];
  EXPECT_EQ(dev.label, "developer");
  EXPECT_EQ(dev.page, "index.html#developer");
  EXPECT_EQ(dev.title, "Veltaro · 开发工具");
  EXPECT_EQ(dev.size.width, 1000);
  EXPECT_EQ(dev.size.height, 800);
  ASSERT_TRUE(dev.min_size.has_value());
  EXPECT_EQ(dev.min_size->width, 600);
  EXPECT_EQ(dev.min_size->height, 500);

  // A hidden developer window is shown again, not recreated.
  t.shell->post([&] { (void)t.shell->hide_window("developer"); });
  ASSERT_TRUE(neighbour_test::eventually([&] { return !t.shell->window_visible("developer"); }));
  EXPECT_EQ(answer_of(*t.app), "value null");
  EXPECT_TRUE(t.shell->window_visible("developer"));
  // Still two configs, so showing the hidden window did not recreate it.
  EXPECT_EQ(created.size(), 2u);

  // Closing it leaves the main window alone; the next call creates a new one.
  t.shell->close_window("developer");
  ASSERT_TRUE(neighbour_test::eventually([&] { return !t.shell->has_window("developer"); }));
  EXPECT_TRUE(t.shell->has_window("main"));
  EXPECT_EQ(answer_of(*t.app), "value null");
  // A third config, because the window was gone and had to be created again.
  EXPECT_EQ(created.size(), 3u);

  // Once the loop has ended, nothing can be opened.
  EXPECT_EQ(loop.stop(), 0);
  // Without a running loop the call is rejected with "dev_window_unavailable" rather than left
  // unanswered.
  EXPECT_EQ(answer_of(*t.app), "rejected \"dev_window_unavailable\"");
}

// Returns once every job queued on the loop before it has run.
bool drained(platform::shell::HeadlessShell& shell) {
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  shell.post([done] { done->set_value(); });
  return future.wait_for(test_support::kPatience) == std::future_status::ready;
}

// A page_committed or web_process_ended event from "main" clears the frame-clock owner, while the
// same event from "developer" leaves it. Neither changes main's visibility or shows the tray.
TEST(MainWindowEvents, ANewPageOrAnEndedWebProcessOfMainReleasesTheFrameClockOwner) {
  client_test::TestApp t;
  std::vector<platform::shell::WindowConfig> created;
  t.app = headless_app(t, created);
  ASSERT_NE(t.app, nullptr);
  LoopThread loop(t);
  ASSERT_TRUE(neighbour_test::eventually([&] { return t.shell->has_window("main"); }));
  // On the loop, as the application's own windows are: the shell reports each creation on the
  // thread that creates it, and the loop may still be reporting "main".
  t.shell->post([&] {
    (void)t.shell->create_window({"developer", "index.html#developer", "", {}, {}});
  });
  ASSERT_TRUE(drained(*t.shell));
  ASSERT_TRUE(t.shell->has_window("developer"));
  auto services = t.app->state<client::NativeServices>();
  auto frame = t.app->state<client::FrameState>();
  auto& auth = services->clients()->auth_state;
  neighbour_test::sign_in(auth, client::auth::rotate_auth_epoch(*auth).value());
  // Reads the frame slot under its lock, giving the owner id or nullopt when the slot is empty.
  auto owner = [&]() -> std::optional<std::string> {
    auto slot = frame->slot.lock();
    return slot->has_value() ? std::optional((*slot)->owner_id) : std::nullopt;
  };

  for (const WindowEventKind kind :
       {WindowEventKind::page_committed, WindowEventKind::web_process_ended}) {
    // Failures are labelled with the event kind's numeric value.
    SCOPED_TRACE(static_cast<int>(kind));
    // The second round's open succeeds only because the first round's event from "main" released
    // the owner.
    auto opened = client::avatar::avatar_frame_open_impl("main", *frame, *services);
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    t.shell->report_page_event("developer", kind);
    ASSERT_TRUE(drained(*t.shell));
    // The open's value is the owner id, so an unchanged owner means the developer window's event
    // was ignored.
    EXPECT_EQ(owner(), *opened);
    t.shell->report_page_event("main", kind);
    ASSERT_TRUE(drained(*t.shell));
    EXPECT_EQ(owner(), std::nullopt);
    // Nothing else happens to the window or the tray.
    EXPECT_TRUE(t.shell->window_visible("main"));
    EXPECT_FALSE(t.shell->tray_visible("character-output"));
  }
  // The loop still ends with 0 after these page events.
  EXPECT_EQ(loop.stop(), 0);
}

}  // namespace
