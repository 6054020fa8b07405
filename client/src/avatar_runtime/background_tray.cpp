// The background-output tray icon.
#include "avatar_runtime/background_tray.h"

namespace client {

common::Expected<void, platform::shell::ShellError> build_background_tray(
    platform::shell::Shell& shell, std::function<void(std::string_view)> on_menu) {
  platform::shell::TrayConfig tray;
  tray.id = std::string(kBackgroundTrayId);
  tray.title = "Veltaro · 设备投流";
  tray.items = {
      {"output-open", "打开应用"},
      {"output-stop", "停止投流并返回"},
      {"output-quit", "退出应用"},
  };
  tray.on_menu = std::move(on_menu);
  // The config, handler included, is moved into create_tray; a failure there skips the hide.
  auto built = shell.create_tray(std::move(tray));
  if (!built) {
    return built;
  }
  // A failed hide is returned although the tray icon already exists.
  return shell.set_tray_visible(kBackgroundTrayId, false);
}

}  // namespace client
