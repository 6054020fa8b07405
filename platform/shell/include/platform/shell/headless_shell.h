// The headless shell: the loop, windows and tray as records without anything on screen.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "platform/shell/shell.h"

namespace platform::shell {

// The window and tray requests a test can make fail (HeadlessShell::set_failing).
enum class HeadlessRequest : std::uint8_t {
  show_window,
  hide_window,
  unminimize_window,
  focus_window,
  set_tray_visible,
};

struct HeadlessOptions {
  // Nothing can be shown, so by default every window closes, as if by its user, once setup is
  // done; the last one gone ends the loop with code 0. Tools that drive calls keep them open.
  bool close_windows_after_setup = true;
  // Told of every window the shell creates.
  std::function<void(const WindowConfig&)> on_window_created;
  // A line for standard error when the loop starts; none when empty.
  std::string banner;
};

class HeadlessShell final : public Shell {
 public:
  explicit HeadlessShell(HeadlessOptions options = {});
  ~HeadlessShell() override;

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

  // What a page of window `call.window` would do: queue a command call for the loop. A call
  // from a window that does not exist is refused.
  void call_from_window(Call call);

  // The user closes a window: close request (which the window-event hook may prevent), then
  // destruction. Queued for the loop.
  void close_window(std::string label);

  // The user clicks a tray item. Queued for the loop.
  void click_tray_item(std::string tray_id, std::string item_id);

  // What the window's web view would report of its page: a new document committed
  // (page_committed) or its web process ended (web_process_ended). Queued for the loop; the window
  // records are untouched.
  void report_page_event(std::string label, WindowEventKind kind);

  // From now on the request fails as the platform refusing it would (ShellError::failed), and
  // changes nothing; false makes it work again. For tests of the callers' failure paths.
  void set_failing(HeadlessRequest request, bool failing);

  // Record state, for tests.
  bool window_visible(std::string_view label) const;
  bool window_minimized(std::string_view label) const;
  bool window_focused(std::string_view label) const;
  bool tray_visible(std::string_view id) const;
  // A window's record state set by hand, as its user would leave it.
  void set_window_minimized(std::string_view label, bool minimized);

 private:
  struct WindowRecord {
    WindowConfig config;
    bool visible = true;
    bool minimized = false;
    bool focused = false;
  };
  struct TrayRecord {
    TrayConfig config;
    bool visible = true;
  };

  void close_now(const std::string& label);
  bool failing_locked(HeadlessRequest request) const;

  HeadlessOptions options_;
  ShellHooks hooks_;

  mutable std::mutex mu_;
  std::condition_variable work_ready_;
  std::deque<kit::Job> queue_;
  bool accepting_ = true;
  bool exit_requested_ = false;
  int exit_code_ = 0;
  std::map<std::string, WindowRecord, std::less<>> windows_;
  std::map<std::string, TrayRecord, std::less<>> trays_;
  std::uint8_t failing_ = 0;  // a bit per HeadlessRequest
};

}  // namespace platform::shell
