// The desktop shell: GTK windows with WebKit web views, the application's scheme and the tray.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell/asset_table.h"
#include "platform/shell/call_observer.h"
#include "platform/shell/shell.h"

namespace platform::shell {

struct DesktopOptions {
  // What the application's scheme serves; must outlive the shell.
  const AssetTable* assets = nullptr;
  // The content-security policy of every page, before each page's script hashes are added.
  std::string content_policy;
  // The program's name for the desktop (window class) and for the web views' data folders
  // ($XDG_DATA_HOME/<name>, $XDG_CACHE_HOME/<name>).
  std::string program_name;
  // For test programs: WebKit's stand-in microphone and camera instead of the machine's devices,
  // so that media permission requests can be made where there is no device.
  bool stand_in_media_devices = false;

  // Only test programs set what follows; the program leaves all of it off.

  // Lets WebKit's WebDriver server drive the shell's views: automation is allowed on the web
  // context, the session's first view is the main window's (made at start, before the session
  // exists), every view is built as controlled by automation, and a view's close request (what
  // WebDriver's "close window" sends) asks its window to close as its title bar does.
  struct Automation {
    std::string application_name;  // what the session reports as the program's name
    // One more script, run at document start in every application page after the page bridge:
    // a test's observer of the page. Empty: none.
    std::string page_script;
  };
  std::optional<Automation> automation;

  // Told of every command call the shell answered, and of the loop's exit code.
  std::shared_ptr<CallObserver> call_observer;
};

// Pages are served from "veltaro://app/", a scheme registered as secure (microphone, audio
// worklets and WebGL2 need a secure context), with their policy as a Content-Security-Policy
// header. Command calls are POSTs to the same origin (platform/shell/ipc.h); the calling window
// is the web view that made the request. Navigation leaves the application's origin never, and
// no page opens a window. Only application pages get microphone access, and never a camera or
// the screen. The web content runs in WebKit's sandbox. While run() runs, SIGTERM and SIGINT ask
// for exit with code 0, as a quit does; the tray icon is given as a file of its own, in a private
// folder that goes with the tray.
class DesktopShell final : public Shell {
 public:
  // Opens the display. Empty, with the reason on standard error, when there is none.
  static std::unique_ptr<DesktopShell> create(DesktopOptions options);
  ~DesktopShell() override;
  DesktopShell(const DesktopShell&) = delete;
  DesktopShell& operator=(const DesktopShell&) = delete;

  int run(const std::vector<WindowConfig>& windows, ShellHooks hooks) override;
  void request_exit(int code) override;
  bool post(kit::Job job) override;

  common::Expected<void, ShellError> create_window(const WindowConfig& config) override;
  bool has_window(std::string_view label) const override;
  common::Expected<void, ShellError> show_window(std::string_view label) override;
  common::Expected<void, ShellError> hide_window(std::string_view label) override;
  common::Expected<void, ShellError> unminimize_window(std::string_view label) override;
  common::Expected<void, ShellError> focus_window(std::string_view label) override;
  common::Expected<void, ShellError> create_tray(TrayConfig config) override;
  common::Expected<void, ShellError> set_tray_visible(std::string_view id, bool visible) override;
  void set_default_icon(Icon icon) override;
  bool serve_shell_command(Call& call) override;

  // For test programs, which drive the shell as a user would.

  // Activates the tray menu item, as a click on it does. Queued for the UI thread.
  void activate_tray_item(std::string tray_id, std::string item_id);

  // Asks the window to close, as its close button does (the window-event hook may prevent it).
  // Queued for the UI thread.
  void close_window(std::string label);

  // Runs script in the page of the window (UI thread); done gets the result as text (a string
  // result as it is), or nothing when the window is missing or the script failed.
  void evaluate_script(std::string_view label, const std::string& script,
                       std::function<void(std::optional<std::string>)> done);

  // The labels of the open windows (UI thread).
  std::vector<std::string> window_labels() const;

  // Reloads the window's page, as the user's reload does. Queued for the UI thread.
  void reload_page(std::string label);

  // Ends the web process behind the window's page, as a crash would (the page stays gone until a
  // reload). Queued for the UI thread.
  void end_web_process(std::string label);

  // A tray icon as the desktop is given it (UI thread): whether the indicator is shown (active)
  // or passive, its title, and its menu's items in order.
  struct TrayMenuEntry {
    std::string id;
    std::string label;
    bool enabled = false;
  };
  struct TrayView {
    bool visible = false;
    std::string title;
    std::vector<TrayMenuEntry> items;
  };
  std::optional<TrayView> tray_view(std::string_view id) const;

  struct Impl;  // GTK's side, kept out of this header

 private:
  explicit DesktopShell(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::shell
