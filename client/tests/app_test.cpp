// Start-up registrations, the setup step and the application's life on the headless shell.
#include <gtest/gtest.h>

#include <typeindex>
#include <vector>

#include "animation_pcm/pcm_port.h"
#include "api/native_services.h"
#include "avatar_assets/avatar_assets.h"
#include "avatar_runtime/backend_state.h"
#include "avatar_runtime/background_state.h"
#include "avatar_runtime/background_tray.h"
#include "avatar_runtime/frame_state.h"
#include "avatar_runtime/probe_state.h"
#include "client_test_support.h"
#include "tessary_api/tessary_usb_manager.h"

namespace {

using client_test::make_test_app;

// Compares the whole ordered list of types client_builder registers, so adding, dropping or
// reordering a managed state fails this test.
TEST(Startup, ManagedStatesAreRegisteredInOrder) {
  client::AppBuilder builder = client::client_builder();
  const std::vector<std::type_index> expected = {
      typeid(client::FrameState),   typeid(client::ProbeState),   typeid(client::NativeServices),
      typeid(client::AvatarAssets), typeid(client::BackendState), typeid(client::BackgroundState),
      typeid(client::PcmPort),
  };
  EXPECT_EQ(builder.states().types(), expected);

  // With setup false the app is built without running the setup step, so every state checked below
  // comes from the builder alone.
  auto t = make_test_app(std::move(builder), /*setup=*/false);
  EXPECT_TRUE(t.app->state<client::NativeServices>()->is_ready());
  // The avatar assets gate starts with exactly one permit.
  EXPECT_EQ(t.app->state<client::AvatarAssets>()->gate.available_permits(), 1u);
  EXPECT_FALSE(t.app->state<client::BackgroundState>()->stop_requested.load());
  EXPECT_EQ(t.app->state<client::TessaryUsbManager>(), nullptr);  // the setup step adds it
  ASSERT_TRUE(t.app->updater().has_value());
  // The updater's public key must be the one in the app context's config.
  EXPECT_EQ(t.app->updater()->pubkey, t.app->context().config.updater.pubkey);
  // Neither building the app nor registering its states starts the runtime.
  EXPECT_FALSE(t.app->runtime_started());
}

// EXPECT_DEATH runs the block in a child process. client_builder has already registered
// FrameState, so a second manage of that type must abort with a message matching the given text.
TEST(Startup, SecondRegistrationOfATypeIsFatal) {
  EXPECT_DEATH(
      {
        client::AppBuilder builder = client::client_builder();
        builder.manage(std::make_shared<client::FrameState>());
      },
      "managed state registered twice");
}

TEST(Startup, SetupRegistersTheDeviceManagerOnceAndBuildsAHiddenTray) {
  auto t = make_test_app(client::client_builder(), /*setup=*/false);
  ASSERT_TRUE(client::setup_app(*t.app).has_value());
  auto manager = t.app->state<client::TessaryUsbManager>();
  ASSERT_NE(manager, nullptr);
  // On this host the manager is registered but records the unsupported-platform problem.
  EXPECT_EQ(manager->problem.text(), "tessary_platform_unsupported");
  // The background tray is built by setup but stays hidden.
  EXPECT_FALSE(t.shell->tray_visible(client::kBackgroundTrayId));

  // A manager already registered stays.
  auto t2 = make_test_app(client::client_builder(), /*setup=*/false);
  auto earlier = std::make_shared<client::TessaryUsbManager>();
  // try_manage returns true here because nothing registered the type yet. The pointer comparison
  // below shows setup_app kept this instance rather than replacing it.
  ASSERT_TRUE(t2.app->states().try_manage(earlier));
  ASSERT_TRUE(client::setup_app(*t2.app).has_value());
  EXPECT_EQ(t2.app->state<client::TessaryUsbManager>(), earlier);
}

TEST(Startup, FailingTrayFailsSetup) {
  auto t = make_test_app(client::client_builder(), /*setup=*/false);
  // The tray's identifier is taken already, so building it fails.
  ASSERT_TRUE(t.shell->create_tray(platform::shell::TrayConfig{"character-output", "", {}, {}}));
  EXPECT_FALSE(client::setup_app(*t.app).has_value());
}

TEST(Startup, RunningTheLoopEndsWithZeroWhenTheWindowCloses) {
  platform::shell::HeadlessOptions options;  // windows close once setup is done
  std::vector<std::string> created;
  // Records each window label the headless shell creates, so the test can show that run created
  // exactly one window, "main".
  options.on_window_created = [&](const platform::shell::WindowConfig& w) {
    created.push_back(w.label);
  };
  bool exit_handler_ran = false;
  client::AppBuilder builder = client::client_builder();
  // The flag shows that a run ending normally calls the on_exit handlers.
  builder.on_exit([&](client::App&) { exit_handler_ran = true; });
  auto app = std::move(builder).build(
      client::context::build_app_context(client::context::EmbeddedAssets{}),
      std::make_unique<platform::shell::HeadlessShell>(std::move(options)));
  // build returns an expected-like value, and the app is used only through it.
  ASSERT_TRUE(app.has_value());
  // run performs the setup step, opens the window and, once the shell closes it, returns 0.
  EXPECT_EQ((*app)->run(), 0);
  EXPECT_EQ(created, std::vector<std::string>{"main"});
  EXPECT_TRUE(exit_handler_ran);
  // Unlike the first test, run did the setup step, so the USB manager is now registered.
  EXPECT_NE((*app)->state<client::TessaryUsbManager>(), nullptr);
  // The runtime is still not started after the whole run.
  EXPECT_FALSE((*app)->runtime_started());
}

TEST(Startup, TrayQuitEndsTheLoopWithZero) {
  auto t = make_test_app(client::client_builder(), /*setup=*/false);
  t.shell->click_tray_item("character-output", "output-open ");  // not an item: nothing happens
  // The quit item clicked before run is enough to make run end with 0.
  t.shell->click_tray_item("character-output", "output-quit");
  EXPECT_EQ(t.app->run(), 0);
}

TEST(Startup, FailingSetupEndsTheLoopWith101) {
  client::AppBuilder builder = client::client_builder();
  bool exit_handler_ran = false;
  // Replaces setup with one that always fails, to see how run reports it.
  builder.setup([](client::App&) -> common::Expected<void, std::string> {
    return common::fail(std::string("no tray"));
  });
  builder.on_exit([&](client::App&) { exit_handler_ran = true; });
  auto t = make_test_app(std::move(builder), /*setup=*/false);
  // A failing setup makes run return 101, and the next line shows that on_exit handlers are then
  // skipped.
  EXPECT_EQ(t.app->run(), 101);
  EXPECT_FALSE(exit_handler_ran);
}

}  // namespace
