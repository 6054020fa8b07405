// The window shell as the client sees it: UI loop, windows by label, tray, page calls and exit.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "kit/ui_thread.h"
#include "platform/shell/invoke.h"

namespace platform::shell {

struct LogicalSize {
  double width = 0;
  double height = 0;
};

// A window as the client asks for it; every setting not named here keeps the shell's default.
struct WindowConfig {
  std::string label;
  std::string page;  // an app page with an optional fragment: "index.html", "index.html#developer"
  std::string title;
  LogicalSize size;
  std::optional<LogicalSize> min_size;
};

enum class WindowEventKind : std::uint8_t {
  close_requested,
  destroyed,
  focus_changed,
  // The window's web view committed a new main-frame document (a load or a reload): the page
  // before it is gone, whether or not its own teardown ran. Fragment changes and history entries
  // pushed by the page commit nothing.
  page_committed,
  // The web process behind the window's page ended (it crashed, was killed or was ended by the
  // shell): the page is gone until something loads it again.
  web_process_ended,
  other,
};

struct WindowEvent {
  WindowEventKind kind = WindowEventKind::other;
  bool focused = false;  // focus_changed: whether the window now has the focus

  // close_requested only: the window stays open.
  void prevent_close() { close_prevented = true; }
  bool close_prevented = false;
};

enum class ShellError : std::uint8_t {
  window_missing,
  window_exists,
  tray_missing,
  tray_exists,
  failed,  // the platform refused the request
};

// The application's icon: rows of 8-bit RGBA pixels, top to bottom.
struct Icon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

struct TrayItem {
  std::string id;
  std::string label;
};

struct TrayConfig {
  std::string id;
  std::string title;  // shown where the platform shows a tray icon's tooltip or title
  std::vector<TrayItem> items;
  std::function<void(std::string_view item_id)> on_menu;  // runs on the UI thread
};

// What the application hands the loop. Every hook runs on the UI thread.
struct ShellHooks {
  // Once, when the loop is ready and the configured windows exist. An error is fatal: the loop
  // reports it and ends with code 101.
  std::function<common::Expected<void, std::string>()> setup;
  // Every event of every window.
  std::function<void(std::string_view label, WindowEvent& event)> window_event;
  // Every command call of every page.
  std::function<void(Call call)> invoke;
  // Once, after exit was requested and before run() returns.
  std::function<void()> exit;
};

// Exit code of a start-up failure, the setup hook's included.
inline constexpr int kStartupFailureExit = 101;

// Window and tray requests are made on the UI thread; request_exit and post from any thread.
class Shell : public kit::UiThread {
 public:
  // Runs the event loop on the calling thread, which is the UI thread from then on: creates the
  // windows, calls setup, then serves events and posted work until exit is requested, runs the
  // exit hook and returns the requested code. The loop asks for exit with code 0 itself when the
  // last window has closed.
  virtual int run(const std::vector<WindowConfig>& windows, ShellHooks hooks) = 0;

  virtual void request_exit(int code) = 0;

  virtual common::Expected<void, ShellError> create_window(const WindowConfig& config) = 0;
  virtual bool has_window(std::string_view label) const = 0;
  virtual common::Expected<void, ShellError> show_window(std::string_view label) = 0;
  virtual common::Expected<void, ShellError> hide_window(std::string_view label) = 0;
  virtual common::Expected<void, ShellError> unminimize_window(std::string_view label) = 0;
  virtual common::Expected<void, ShellError> focus_window(std::string_view label) = 0;

  virtual common::Expected<void, ShellError> create_tray(TrayConfig config) = 0;
  virtual common::Expected<void, ShellError> set_tray_visible(std::string_view id,
                                                              bool visible) = 0;

  // The icon of the windows and the tray, given before run(). A shell that shows nothing ignores
  // it.
  virtual void set_default_icon(Icon icon) { (void)icon; }

  // The shell's own commands (the events between windows), after the permission check has
  // passed the call: answers it and returns true, or returns false, leaving the call untouched,
  // for a name that is not the shell's. A shell without pages has none.
  virtual bool serve_shell_command(Call& call) {
    (void)call;
    return false;
  }
};

}  // namespace platform::shell
