// The headless shell: a job queue on the UI thread, and windows and trays kept as records.
#include "platform/shell/headless_shell.h"

#include <chrono>
#include <utility>
#include <vector>

#include "common/stderr_line.h"

namespace platform::shell {

using common::Expected;
using common::fail;

namespace {
// The loop wakes at least this often even without work, so that its wait is never unbounded.
constexpr std::chrono::seconds kIdleWake{1};
}  // namespace

// Keeps windows and trays as plain records under one mutex and runs posted jobs one at a time on
// the thread that calls run. post queues a job while accepting_ holds. run creates the configured
// windows, calls the setup hook, optionally closes every window, and then drains the queue until
// request_exit is called, after which queued jobs are discarded and the exit hook runs. Page
// calls, window closes, tray clicks and page events all travel through post, so hooks see them in
// queue order on the loop thread. set_failing makes chosen record requests fail so callers can
// exercise their error paths.
HeadlessShell::HeadlessShell(HeadlessOptions options) : options_(std::move(options)) {}

// Stops accepting and takes the queued jobs out under the lock; they are destroyed when dropped
// goes out of scope, after the lock is released, so a job's destructor can take mu_ without
// deadlocking.
HeadlessShell::~HeadlessShell() {
  std::deque<kit::Job> dropped;
  {
    std::lock_guard lock(mu_);
    accepting_ = false;
    dropped.swap(queue_);
  }
}

int HeadlessShell::run(const std::vector<WindowConfig>& windows, ShellHooks hooks) {
  hooks_ = std::move(hooks);
  if (!options_.banner.empty()) {
    common::write_stderr_line(options_.banner);
  }
  // Creation results are ignored: of two configs with the same label, only the first makes a
  // record.
  for (const WindowConfig& w : windows) {
    (void)create_window(w);
  }
  if (hooks_.setup) {
    // On setup failure posts are refused from here on, and the method returns without running the
    // loop or the exit hook.
    Expected<void, std::string> ready = hooks_.setup();
    if (!ready) {
      common::write_stderr_line("setup failed: " + ready.error());
      std::lock_guard lock(mu_);
      accepting_ = false;
      return kStartupFailureExit;
    }
  }
  // Labels are copied under the lock and closed outside it, because close_now takes mu_ itself and
  // runs hooks.
  if (options_.close_windows_after_setup) {
    std::vector<std::string> labels;
    {
      std::lock_guard lock(mu_);
      for (const auto& [label, record] : windows_) {
        labels.push_back(label);
      }
      if (labels.empty()) {
        exit_requested_ = true;  // nothing was ever open: the last window is already gone
      }
    }
    for (const std::string& label : labels) {
      close_now(label);
    }
  }

  std::unique_lock lock(mu_);
  // Each wait lasts at most kIdleWake; any wake simply re-checks the exit flag and the queue.
  while (!exit_requested_) {
    if (queue_.empty()) {
      work_ready_.wait_for(lock, kIdleWake);
      continue;
    }
    kit::Job job = std::move(queue_.front());
    queue_.pop_front();
    // The job runs unlocked so it can post, query records or request exit.
    lock.unlock();
    job();
    job = kit::Job();  // released outside the lock: it may hold a responder that answers now
    lock.lock();
  }
  // Later posts are refused, and leftover jobs are destroyed only after the lock is released. The
  // exit code is read while the lock is still held.
  accepting_ = false;
  std::deque<kit::Job> dropped;
  dropped.swap(queue_);
  const int code = exit_code_;
  lock.unlock();
  dropped.clear();
  if (hooks_.exit) {
    hooks_.exit();
  }
  return code;
}

// Only the first call sets the code; later calls return without notifying.
void HeadlessShell::request_exit(int code) {
  {
    std::lock_guard lock(mu_);
    if (exit_requested_) {
      return;  // the first request decides the code
    }
    exit_requested_ = true;
    exit_code_ = code;
  }
  work_ready_.notify_all();
}

// Returns false once shutdown has begun. A refused job is destroyed when the method returns, after
// the lock is released.
bool HeadlessShell::post(kit::Job job) {
  {
    std::lock_guard lock(mu_);
    if (!accepting_) {
      return false;
    }
    queue_.push_back(std::move(job));
  }
  work_ready_.notify_one();
  return true;
}

// Only an unused label is accepted; the on_window_created callback runs outside the lock.
Expected<void, ShellError> HeadlessShell::create_window(const WindowConfig& config) {
  {
    std::lock_guard lock(mu_);
    if (windows_.contains(config.label)) {
      return fail(ShellError::window_exists);
    }
    windows_.emplace(config.label, WindowRecord{config});
  }
  if (options_.on_window_created) {
    options_.on_window_created(config);
  }
  return {};
}

bool HeadlessShell::has_window(std::string_view label) const {
  std::lock_guard lock(mu_);
  return windows_.find(label) != windows_.end();
}

// The missing-window check comes before failure injection, so an unknown label reports
// window_missing even while the request is set to fail.
Expected<void, ShellError> HeadlessShell::show_window(std::string_view label) {
  std::lock_guard lock(mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) {
    return fail(ShellError::window_missing);
  }
  if (failing_locked(HeadlessRequest::show_window)) {
    return fail(ShellError::failed);
  }
  it->second.visible = true;
  return {};
}

Expected<void, ShellError> HeadlessShell::hide_window(std::string_view label) {
  std::lock_guard lock(mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) {
    return fail(ShellError::window_missing);
  }
  if (failing_locked(HeadlessRequest::hide_window)) {
    return fail(ShellError::failed);
  }
  it->second.visible = false;
  // Hiding a window also takes its focus away.
  it->second.focused = false;
  return {};
}

Expected<void, ShellError> HeadlessShell::unminimize_window(std::string_view label) {
  std::lock_guard lock(mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) {
    return fail(ShellError::window_missing);
  }
  if (failing_locked(HeadlessRequest::unminimize_window)) {
    return fail(ShellError::failed);
  }
  it->second.minimized = false;
  return {};
}

Expected<void, ShellError> HeadlessShell::focus_window(std::string_view label) {
  std::lock_guard lock(mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) {
    return fail(ShellError::window_missing);
  }
  if (failing_locked(HeadlessRequest::focus_window)) {
    return fail(ShellError::failed);
  }
  // Focus is exclusive: every record is cleared before the target is set.
  for (auto& [other, record] : windows_) {
    record.focused = false;
  }
  it->second.focused = true;
  return {};
}

// The id is copied before config is moved into the record. Tray creation is not subject to failure
// injection.
Expected<void, ShellError> HeadlessShell::create_tray(TrayConfig config) {
  std::lock_guard lock(mu_);
  if (trays_.contains(config.id)) {
    return fail(ShellError::tray_exists);
  }
  std::string id = config.id;
  trays_.emplace(std::move(id), TrayRecord{std::move(config)});
  return {};
}

Expected<void, ShellError> HeadlessShell::set_tray_visible(std::string_view id, bool visible) {
  std::lock_guard lock(mu_);
  auto it = trays_.find(id);
  if (it == trays_.end()) {
    return fail(ShellError::tray_missing);
  }
  if (failing_locked(HeadlessRequest::set_tray_visible)) {
    return fail(ShellError::failed);
  }
  it->second.visible = visible;
  return {};
}

void HeadlessShell::call_from_window(Call call) {
  // The window is checked when the job runs, not when it is posted, so a window closed in between
  // gets a refusal. Without an invoke hook the call is destroyed unanswered, and its responder's
  // destructor refuses it.
  post([this, call = std::move(call)]() mutable {
    if (!has_window(call.window)) {
      call.responder.respond(
          Reply::refused("no window labelled \"" + call.window + "\" can make calls"));
      return;
    }
    if (hooks_.invoke) {
      hooks_.invoke(std::move(call));
    }
  });
}

void HeadlessShell::close_window(std::string label) {
  post([this, label = std::move(label)] { close_now(label); });
}

void HeadlessShell::click_tray_item(std::string tray_id, std::string item_id) {
  post([this, tray_id = std::move(tray_id), item_id = std::move(item_id)] {
    // The handler is copied under the lock and called outside it, so it can call back into the
    // shell.
    std::function<void(std::string_view)> handler;
    {
      std::lock_guard lock(mu_);
      auto it = trays_.find(tray_id);
      if (it == trays_.end()) {
        return;
      }
      handler = it->second.config.on_menu;
    }
    if (handler) {
      handler(item_id);
    }
  });
}

void HeadlessShell::report_page_event(std::string label, WindowEventKind kind) {
  post([this, label = std::move(label), kind] {
    if (!has_window(label)) {
      return;
    }
    WindowEvent event{kind};
    if (hooks_.window_event) {
      hooks_.window_event(label, event);
    }
  });
}

void HeadlessShell::set_failing(HeadlessRequest request, bool failing) {
  // Request value n maps to bit n, so only values 0 to 7 fit the eight-bit mask.
  const auto bit = static_cast<std::uint8_t>(1u << static_cast<unsigned>(request));
  std::lock_guard lock(mu_);
  failing_ = failing ? static_cast<std::uint8_t>(failing_ | bit)
                     : static_cast<std::uint8_t>(failing_ & ~bit);
}

// The caller must hold mu_.
bool HeadlessShell::failing_locked(HeadlessRequest request) const {
  return (failing_ & (1u << static_cast<unsigned>(request))) != 0;
}

bool HeadlessShell::window_minimized(std::string_view label) const {
  std::lock_guard lock(mu_);
  auto it = windows_.find(label);
  return it != windows_.end() && it->second.minimized;
}

bool HeadlessShell::window_focused(std::string_view label) const {
  std::lock_guard lock(mu_);
  auto it = windows_.find(label);
  return it != windows_.end() && it->second.focused;
}

// An unknown label is ignored, and failure injection does not apply.
void HeadlessShell::set_window_minimized(std::string_view label, bool minimized) {
  std::lock_guard lock(mu_);
  if (auto it = windows_.find(label); it != windows_.end()) {
    it->second.minimized = minimized;
  }
}

bool HeadlessShell::window_visible(std::string_view label) const {
  std::lock_guard lock(mu_);
  auto it = windows_.find(label);
  return it != windows_.end() && it->second.visible;
}

bool HeadlessShell::tray_visible(std::string_view id) const {
  std::lock_guard lock(mu_);
  auto it = trays_.find(id);
  return it != trays_.end() && it->second.visible;
}

// The close_requested hook can set close_prevented to keep the window. Otherwise the record is
// erased before the destroyed event, and closing the last window requests exit code 0, which stays
// unused if an exit was already requested.
void HeadlessShell::close_now(const std::string& label) {
  if (!has_window(label)) {
    return;
  }
  WindowEvent request{WindowEventKind::close_requested};
  if (hooks_.window_event) {
    hooks_.window_event(label, request);
  }
  if (request.close_prevented) {
    return;
  }
  bool last = false;
  {
    std::lock_guard lock(mu_);
    windows_.erase(label);
    last = windows_.empty();
  }
  WindowEvent destroyed{WindowEventKind::destroyed};
  if (hooks_.window_event) {
    hooks_.window_event(label, destroyed);
  }
  if (last) {
    request_exit(0);
  }
}

}  // namespace platform::shell
