// What the benchmarks that drive the client's animation commands share: the client application over
// a headless shell with the build's animation resources, a call as the main window makes it, and
// the median of their timings.
#pragma once

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "animation_pcm/pcm_port.h"
#include "build_paths.h"
#include "client_test_support.h"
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

// The folder of the build's client resources (the animation pack, the recorded fixtures).
inline std::string resources() {
  return std::string(build_paths::kClientResourceDir);
}

// The command's answer, or "no answer" once `patience` has passed without one.
inline platform::shell::Reply invoke(client::App& app, std::string command,
                                     platform::shell::Payload payload,
                                     std::chrono::seconds patience) {
  std::future<platform::shell::Reply> answer =
      client_test::start_call(app, "main", std::move(command), std::move(payload));
  if (answer.wait_for(patience) != std::future_status::ready) {
    return platform::shell::Reply::refused("no answer");
  }
  return answer.get();
}

// The upper median; 0 for no timings.
inline double median(std::vector<double> v) {
  if (v.empty()) {
    return 0.0;
  }
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}
