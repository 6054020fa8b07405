// The client application over a headless shell, with the animation resources in a given folder:
// what the benchmarks that drive the client's animation commands start from.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "animation_pcm/pcm_port.h"
#include "context/app_context.h"
#include "lib/app.h"
#include "lib/run.h"
#include "platform/shell/headless_shell.h"

// No application when the client cannot be built.
inline std::unique_ptr<client::App> headless_app(std::string resources) {
  platform::shell::HeadlessOptions options;
  options.close_windows_after_setup = false;
  auto built = client::client_builder().build(
      client::context::build_app_context(client::context::EmbeddedAssets{}),
      std::make_unique<platform::shell::HeadlessShell>(std::move(options)));
  if (!built) {
    return nullptr;
  }
  std::unique_ptr<client::App> app = std::move(*built);
  app->state<client::PcmPort>()->environment.resource_directory =
      [resources = std::move(resources)](client::App&) {
        return std::optional<std::string>(resources);
      };
  return app;
}
