// The desktop shell on GTK 3, WebKitGTK 4.1 and libayatana-appindicator3.
#include "platform/shell/desktop_shell.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <variant>

#include "common/stderr_line.h"
#include "platform/shell/app_origin.h"
#include "platform/shell/events.h"
#include "platform/shell/ipc.h"
#include "platform/shell/page_bridge.h"

namespace platform::shell {

using common::Expected;
using common::fail;

namespace {

// Owns one GObject reference.
template <class T>
struct GRef {
  // The owned pointer; null means nothing is held.
  T* ptr = nullptr;
  GRef() = default;
  // Adopts p without adding a reference, so callers pass a new reference or one they took with
  // g_object_ref.
  explicit GRef(T* p) : ptr(p) {}
  GRef(const GRef&) = delete;
  GRef& operator=(const GRef&) = delete;
  GRef(GRef&& o) noexcept : ptr(std::exchange(o.ptr, nullptr)) {}
  // The current reference is dropped before the moved one is taken; the source is left empty.
  GRef& operator=(GRef&& o) noexcept {
    reset(std::exchange(o.ptr, nullptr));
    return *this;
  }
  ~GRef() { reset(); }
  // Releases the held reference, if any, then adopts p under the same rule as the constructor.
  void reset(T* p = nullptr) {
    if (ptr != nullptr) {
      g_object_unref(ptr);
    }
    ptr = p;
  }
  T* get() const { return ptr; }
};

// Leading slashes are stripped so that "/index.html#developer" and "index.html#developer" both
// become the origin, one "/", then the page and its fragment.
std::string page_uri(std::string_view page) {
  while (page.starts_with('/')) {
    page.remove_prefix(1);
  }
  return std::string(kAppOrigin) + "/" + std::string(page);
}

// A view with no URI yet, before anything has loaded, counts as not showing an app page.
bool view_shows_app_page(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  return uri != nullptr && is_app_uri(uri);
}

// Reads at most limit + 1 bytes, so that a longer body is known to be too long without being
// read whole.
std::optional<std::vector<std::uint8_t>> read_capped(GInputStream* in, std::size_t limit) {
  // A request with no body stream reads as an empty body, the same as an empty POST.
  std::vector<std::uint8_t> out;
  if (in == nullptr) {
    return out;
  }
  std::uint8_t chunk[16384];
  while (out.size() <= limit) {
    gsize got = 0;
    // The last read asks only for what brings the total to limit + 1. Trace with limit 1048576: 64
    // full chunks give exactly the limit, the next read wants 1 byte and gets 0, and the loop ends
    // with a body of the allowed size. One byte more makes the size limit + 1, which the caller
    // refuses.
    const gsize want = std::min<gsize>(sizeof chunk, limit + 1 - out.size());
    if (!g_input_stream_read_all(in, chunk, want, &got, nullptr, nullptr)) {
      return std::nullopt;
    }
    out.insert(out.end(), chunk, chunk + got);
    if (got < want) {
      break;  // end of the body
    }
  }
  return out;
}

// A pixbuf with its own copy of the pixels (GTK may keep it longer than the icon lives).
GdkPixbuf* pixbuf_of(const Icon& icon) {
  // Expects rgba to hold width * height * 4 bytes; both callers check this first. Rows are tightly
  // packed, hence a row stride of width * 4. The pixbuf keeps its own reference to the byte block,
  // so dropping ours here leaves the pixels alive.
  GBytes* pixels = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
  g_bytes_unref(pixels);
  return pixbuf;
}

}  // namespace

namespace {

// Signal handlers get a raw pointer to the record, so each record lives in a unique_ptr at a fixed
// address, and its handlers are disconnected before it is freed.
struct WindowRecord {
  DesktopShell::Impl* shell = nullptr;
  std::string label;
  GtkWidget* window = nullptr;  // owned by GTK's toplevel list until destroyed
  WebKitWebView* view = nullptr;
};

// The items map id to menu widget so an item can be activated by id; the widgets belong to the
// menu.
struct TrayRecord {
  DesktopShell::Impl* shell = nullptr;
  TrayConfig config;
  GRef<AppIndicator> indicator;
  GtkWidget* menu = nullptr;  // referenced by the indicator; sunk and held by us
  std::map<std::string, GtkWidget*, std::less<>> items;
};

// Work posted from any thread, run in order on the UI thread. Shared with the responders of
// pending calls, which may outlive the shell: once closed, it takes nothing more.
struct Mailbox {
  // Guards every field below; jobs are run outside it.
  std::mutex mu;
  std::deque<kit::Job> queue;
  // Non-zero while a drain is scheduled, so a burst of posts schedules a single idle run.
  guint drain_source = 0;
  guint quit_source = 0;
  // Cleared by close(); after that post() refuses and request_exit only records the code.
  bool accepting = true;
  bool exit_requested = false;
  int exit_code = 0;
  // Set by DesktopShell::create and cleared by the destructor; the quit callback uses it.
  GMainLoop* loop = nullptr;

  bool post(kit::Job job);
  void drain();
  void request_exit(int code);
  // Takes no more work and cancels the scheduled runs; queued jobs are handed back unrun.
  std::deque<kit::Job> close();
};

}  // namespace

struct DesktopShell::Impl {
  DesktopOptions options;
  EmbeddedAssets assets;
  ShellHooks hooks;
  std::thread::id ui_thread;

  // Held through a shared pointer because every responder keeps a copy: an answer that comes after
  // the loop has ended reaches a closed mailbox, which refuses the job.
  std::shared_ptr<Mailbox> mailbox = std::make_shared<Mailbox>();
  GRef<WebKitWebContext> web_context;
  GRef<WebKitUserContentManager> content;

  // The labels, for has_window from any thread; the records themselves are the UI thread's.
  mutable std::mutex labels_mu;
  // Mirrors the keys of windows, changed under labels_mu at each place a window is added or
  // removed.
  std::set<std::string, std::less<>> labels;
  std::map<std::string, std::unique_ptr<WindowRecord>, std::less<>> windows;
  std::map<std::string, std::unique_ptr<TrayRecord>, std::less<>> trays;
  EventHub events;

  // Command calls waiting for their answer, by call number, with what a call observer is told.
  struct PendingCall {
    // A reference of our own, so the request outlives the scheme callback until finish_call or
    // teardown finishes it.
    GRef<WebKitURISchemeRequest> request;
    std::string window;
    // This and the fields below are filled only when a call observer is configured.
    std::string command;
    bool bytes_request = false;
    std::size_t request_size = 0;
    std::chrono::steady_clock::time_point taken;
  };
  std::map<std::uint64_t, PendingCall> pending_calls;
  // Starts at 1 and only grows, so ids are not reused while the shell lives.
  std::uint64_t next_call = 1;

  // Under automation: the label of the first window, whose view the session gets as its first.
  std::string first_window;
  bool first_view_handed = false;

  std::optional<Icon> icon;
  // Made once, mode 0700, by write_icon_file; removed with its file by teardown.
  std::string icon_dir;   // a private folder holding the tray's icon file
  std::string icon_file;  // the icon file's absolute name, which is the indicator's icon name

  // The policy of the answers to command calls: that of every asset that is not a page.
  std::string call_policy;

  // options is declared, and so initialized, before assets and call_policy, which both read it.
  // create() checks options.assets before this runs.
  explicit Impl(DesktopOptions o)
      : options(std::move(o)),
        assets(*options.assets),
        call_policy(compose_page_policy(options.content_policy, assets.hashes_for_page({}))) {}

  // The headers of an answer to a command call.
  std::vector<std::pair<std::string, std::string>> call_headers(std::string_view kind) const {
    // no-store keeps an answer from being reused for a later call to the same path.
    return {{std::string(kReplyHeader), std::string(kind)},
            {"Cache-Control", "no-store"},
            {"Content-Security-Policy", call_policy}};
  }

  // ui_thread is fixed in create() and run() does not change it, so UI-thread requests succeed
  // only on the thread that created the shell.
  bool on_ui() const { return std::this_thread::get_id() == ui_thread; }

  WindowRecord* window_of(std::string_view label) {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
  }

  // A linear scan over the records, used to find the window behind a request's web view.
  WindowRecord* window_of(WebKitWebView* view) {
    for (auto& [label, record] : windows) {
      if (record->view == view) {
        return record.get();
      }
    }
    return nullptr;
  }

  // ---- the scheme ----
  void on_scheme_request(WebKitURISchemeRequest* request);
  void serve_page_asset(WebKitURISchemeRequest* request);
  void take_call(WebKitURISchemeRequest* request);
  void finish_call(std::uint64_t id, const Reply& reply);
  static void respond(WebKitURISchemeRequest* request, int status, std::string_view content_type,
                      std::vector<std::uint8_t> body,
                      const std::vector<std::pair<std::string, std::string>>& headers);

  // ---- windows ----
  Expected<void, ShellError> create_window(const WindowConfig& config);
  void window_destroyed(WindowRecord* record);
  void deliver(const Delivery& delivery);
  void evaluate(std::string_view label, const std::string& script,
                std::function<void(std::optional<std::string>)> done);

  // ---- tray ----
  Expected<void, ShellError> create_tray(TrayConfig config);
  bool write_icon_file();

  void teardown();
  // DesktopShell::run without telling the call observer.
  int run(const std::vector<WindowConfig>& windows, ShellHooks given);
};

// ---- the UI thread's queue ----

bool Mailbox::post(kit::Job job) {
  // Posting after close() fails and leaves the job to the caller. The idle source holds a raw
  // pointer to the mailbox; close() removes it, so the callback does not run on a closed mailbox.
  std::lock_guard lock(mu);
  if (!accepting) {
    return false;
  }
  queue.push_back(std::move(job));
  if (drain_source == 0) {
    drain_source = g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer self) -> gboolean {
          static_cast<Mailbox*>(self)->drain();
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
  }
  return true;
}

// drain_source is cleared and the queue swapped out under the lock, then the jobs run unlocked. A
// job that posts again lands in a fresh queue and schedules a new drain instead of extending this
// one.
void Mailbox::drain() {
  std::deque<kit::Job> jobs;
  {
    std::lock_guard lock(mu);
    drain_source = 0;
    jobs.swap(queue);
  }
  for (kit::Job& job : jobs) {
    job();
    job = kit::Job();  // released here: it may hold a responder that answers now
  }
}

// Callable from any thread. Only the first request counts: a later request_exit(1) after
// request_exit(0) leaves the code at 0.
void Mailbox::request_exit(int code) {
  std::lock_guard lock(mu);
  if (exit_requested) {
    return;  // the first request decides the code
  }
  exit_requested = true;
  exit_code = code;
  if (!accepting) {
    return;  // the loop has ended already
  }
  // Scheduled even before the loop runs; run() then skips the loop, and close() removes the unused
  // source.
  quit_source = g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer self) -> gboolean {
        auto* box = static_cast<Mailbox*>(self);
        {
          std::lock_guard inner(box->mu);
          box->quit_source = 0;
        }
        g_main_loop_quit(box->loop);
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
}

// The jobs are handed back, not destroyed here: destroying a job may destroy an unanswered
// responder, whose refusal goes through post(), which locks this same mutex.
std::deque<kit::Job> Mailbox::close() {
  std::lock_guard lock(mu);
  accepting = false;
  if (drain_source != 0) {
    g_source_remove(drain_source);
    drain_source = 0;
  }
  if (quit_source != 0) {
    g_source_remove(quit_source);
    quit_source = 0;
  }
  return std::exchange(queue, {});
}

// ---- the application's scheme: assets and command calls ----

void DesktopShell::Impl::respond(WebKitURISchemeRequest* request, int status,
                                 std::string_view content_type, std::vector<std::uint8_t> body,
                                 const std::vector<std::pair<std::string, std::string>>& headers) {
  // The size is read before the body moves. The body is kept on the heap and freed by the byte
  // block's free function once the stream and response let go of it.
  const gsize size = body.size();
  auto* held = new std::vector<std::uint8_t>(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(
      held->data(), held->size(),
      [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, held);
  GRef<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
  g_bytes_unref(bytes);
  GRef<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(size)));
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response.get(), std::string(content_type).c_str());
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : headers) {
    soup_message_headers_append(h, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response.get(), h);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// Routes by verb: a URI outside the app origin fails as not found, POST is a command call, GET and
// HEAD read assets, and any other verb fails. A request without a method is treated as GET.
void DesktopShell::Impl::on_scheme_request(WebKitURISchemeRequest* request) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  const std::string_view verb = method != nullptr ? method : "GET";
  if (uri == nullptr || !is_app_uri(uri)) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND,
                                        "only the application's own origin is served");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  if (verb == "POST") {
    take_call(request);
    return;
  }
  if (verb != "GET" && verb != "HEAD") {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED,
                                        "assets are read with GET; calls are made with POST");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  serve_page_asset(request);
}

void DesktopShell::Impl::serve_page_asset(WebKitURISchemeRequest* request) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  // A missing path is served as the root, which asset_key maps to "/index.html".
  auto served = serve_asset(assets, path != nullptr ? path : "", options.content_policy);
  if (!served) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, served.error().c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const std::string type = served->content_type;
  respond(request, 200, type, std::move(served->bytes),
          {{"Content-Security-Policy", served->content_policy}});
}

// Checks run in a fixed order: a known window, an app page in that view, the Origin and Referer
// headers, the command path, the body's readability and size, then its payload. Any failure
// answers at once with a refusal, and only a call that passes everything becomes pending.
void DesktopShell::Impl::take_call(WebKitURISchemeRequest* request) {
  const auto refuse = [this, request](std::string text) {
    const WireReply wire = to_wire(Reply::refused(std::move(text)));
    respond(request, wire.status, wire.content_type, wire.body, call_headers(wire.kind));
  };
  // The caller is the web view that made the request; nothing the page sends names it.
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  WindowRecord* window = view != nullptr ? window_of(view) : nullptr;
  if (window == nullptr) {
    refuse("the call comes from no window of this application");
    return;
  }
  if (!view_shows_app_page(view)) {
    refuse("calls are taken only from the application's own pages");
    return;
  }
  // A page of another origin (a frame, say) that reaches this scheme is refused as well, and so
  // is a call that does not show where it comes from.
  SoupMessageHeaders* request_headers = webkit_uri_scheme_request_get_http_headers(request);
  const auto header = [request_headers](const char* name) -> std::optional<std::string_view> {
    const char* value = request_headers != nullptr
                            ? soup_message_headers_get_one(request_headers, name)
                            : nullptr;
    return value != nullptr ? std::optional<std::string_view>(value) : std::nullopt;
  };
  if (!is_app_call_source(header("Origin"), header("Referer"))) {
    refuse("calls are taken only from the application's own pages");
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::optional<std::string> command = command_from_path(path != nullptr ? path : "");
  if (!command) {
    refuse("a call names its command as /ipc/<name>");
    return;
  }
  GRef<GInputStream> body_stream(webkit_uri_scheme_request_get_http_body(request));
  // read_capped stops at kMaxCallBody + 1 bytes, so a larger body is seen as too long without
  // being read whole.
  auto body = read_capped(body_stream.get(), kMaxCallBody);
  if (!body) {
    refuse("the call's body could not be read");
    return;
  }
  if (body->size() > kMaxCallBody) {
    refuse("the call's body is larger than " + std::to_string(kMaxCallBody) + " bytes");
    return;
  }
  const std::size_t request_size = body->size();
  auto payload = payload_from_body(header("Content-Type").value_or(""), std::move(*body));
  if (!payload) {
    refuse(payload.error());
    return;
  }

  // The pending entry is stored before the hook sees the call, so an answer given synchronously
  // inside the hook still finds it.
  const std::uint64_t id = next_call++;
  PendingCall pending;
  pending.request.reset(static_cast<WebKitURISchemeRequest*>(g_object_ref(request)));
  if (options.call_observer) {
    pending.window = window->label;
    pending.command = *command;
    pending.bytes_request = std::holds_alternative<Bytes>(*payload);
    pending.request_size = request_size;
    pending.taken = std::chrono::steady_clock::now();
  }
  pending_calls.emplace(id, std::move(pending));
  Call call;
  call.window = window->label;
  call.command = std::move(*command);
  call.payload = std::move(*payload);
  // Answers may come from any thread; the request is finished on the UI thread. Once the loop
  // has ended, an answer finds no loop and its request is released with the shell.
  call.responder = Responder([box = mailbox, this, id](Reply reply) {
    // Runs only while the shell lives: a closed mailbox drops the job unrun.
    (void)box->post([this, id, reply = std::move(reply)] { finish_call(id, reply); });
  });
  // Without an invoke hook the call is destroyed here; its unanswered responder then refuses, so
  // the page still gets an answer.
  if (hooks.invoke) {
    hooks.invoke(std::move(call));
  }
}

// An id that is no longer pending is ignored, which covers answers arriving after teardown.
void DesktopShell::Impl::finish_call(std::uint64_t id, const Reply& reply) {
  auto it = pending_calls.find(id);
  if (it == pending_calls.end()) {
    return;
  }
  // The entry is moved out and erased before answering, so nothing can finish the same request
  // twice.
  PendingCall pending = std::move(it->second);
  pending_calls.erase(it);
  WireReply wire = to_wire(reply);
  respond(pending.request.get(), wire.status, wire.content_type, std::move(wire.body),
          call_headers(wire.kind));
  if (options.call_observer) {
    const FinishedCall finished{pending.window,
                                pending.command,
                                pending.bytes_request,
                                pending.request_size,
                                pending.taken,
                                std::chrono::steady_clock::now(),
                                reply};
    options.call_observer->call_finished(finished);
  }
}

// ---- windows ----

namespace {

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data);
void on_destroy(GtkWidget*, gpointer data);
gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data);
gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data);

// Navigations are allowed only to the app origin and to about:blank or about:srcdoc frames;
// new-window requests are ignored. Returning TRUE marks the decision as made here.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      const std::string_view target = uri != nullptr ? uri : "";
      // Frames of the page itself start as about:blank or about:srcdoc, which carry its origin.
      if (is_app_uri(target) || target == "about:blank" || target == "about:srcdoc") {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    default:
      return FALSE;  // responses take WebKit's own decision
  }
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  // A null view refuses the page's request to open one.
  return nullptr;  // no page opens a window
}

// Only a microphone-only media request from an app page is allowed; camera, screen capture and
// every other kind of permission are denied.
gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer) {
  bool allow = false;
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    allow = webkit_user_media_permission_is_for_audio_device(media) &&
            !webkit_user_media_permission_is_for_video_device(media) &&
            !webkit_user_media_permission_is_for_display_device(media) && view_shows_app_page(view);
  }
  if (allow) {
    webkit_permission_request_allow(request);
  } else {
    webkit_permission_request_deny(request);
  }
  return TRUE;
}

// Tells the application of an event of the window's page.
void page_event(WindowRecord* record, WindowEventKind kind) {
  // The label is copied into a local, so the view the hook receives does not depend on the record
  // outliving the hook.
  WindowEvent event{kind};
  if (record->shell->hooks.window_event) {
    const std::string label = record->label;
    record->shell->hooks.window_event(label, event);
  }
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event == WEBKIT_LOAD_COMMITTED) {
    // A new document: the listeners of the one before it are gone with it.
    auto* record = static_cast<WindowRecord*>(data);
    // Forgets listeners before the event goes out, so the hook never sees a committed page that
    // still has the old document's listeners.
    record->shell->events.forget_window(record->label);
    page_event(record, WindowEventKind::page_committed);
  }
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                               gpointer data) {
  // The window's page is blank from here on; the line says why, for whoever reads the report.
  auto* record = static_cast<WindowRecord*>(data);
  // Any reason other than a crash or the memory limit reads as "it was ended", including
  // end_web_process.
  const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED ? "it crashed"
                    : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT
                        ? "it exceeded its memory limit"
                        : "it was ended";
  common::write_stderr_line("the web process of the window \"" + record->label +
                            "\" ended: " + why);
  page_event(record, WindowEventKind::web_process_ended);
}

// Under automation only: the view asks to be closed (WebDriver's "close window"); the window is
// asked to close as its title bar asks, so the window-event hook decides.
void on_view_close(WebKitWebView*, gpointer data) {
  // Goes through delete-event like a title-bar close, so the window-event hook can prevent it.
  gtk_window_close(GTK_WINDOW(static_cast<WindowRecord*>(data)->window));
}

}  // namespace

// UI thread only; a label already in use fails with window_exists. Every view shares the web
// context and content manager made in create(), so each gets the app scheme and the bridge script.
Expected<void, ShellError> DesktopShell::Impl::create_window(const WindowConfig& config) {
  if (!on_ui()) {
    return fail(ShellError::failed);
  }
  if (windows.contains(config.label)) {
    return fail(ShellError::window_exists);
  }
  auto record = std::make_unique<WindowRecord>();
  record->shell = this;
  record->label = config.label;
  record->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(record->window), config.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(record->window), static_cast<gint>(config.size.width),
                              static_cast<gint>(config.size.height));
  record->view = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", web_context.get(), "user-content-manager", content.get(),
      "is-controlled-by-automation", options.automation.has_value() ? TRUE : FALSE, nullptr));
  if (config.min_size) {
    // The view's size request is the window's smallest inner size.
    gtk_widget_set_size_request(GTK_WIDGET(record->view), static_cast<gint>(config.min_size->width),
                                static_cast<gint>(config.min_size->height));
  }
  WebKitSettings* settings = webkit_web_view_get_settings(record->view);
  webkit_settings_set_enable_media_stream(settings, TRUE);  // the microphone; the prompt decides
  // Under the option, capture uses WebKit's mock devices instead of real hardware.
  webkit_settings_set_enable_mock_capture_devices(settings, options.stand_in_media_devices);
  gtk_container_add(GTK_CONTAINER(record->window), GTK_WIDGET(record->view));

  WindowRecord* raw = record.get();
  g_signal_connect(record->view, "decide-policy", G_CALLBACK(on_decide_policy), raw);
  g_signal_connect(record->view, "create", G_CALLBACK(on_create), raw);
  g_signal_connect(record->view, "permission-request", G_CALLBACK(on_permission_request), raw);
  g_signal_connect(record->view, "load-changed", G_CALLBACK(on_load_changed), raw);
  g_signal_connect(record->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated),
                   raw);
  if (options.automation) {
    g_signal_connect(record->view, "close", G_CALLBACK(on_view_close), raw);
    // Under automation, the first window created becomes the view the session is given first.
    if (first_window.empty()) {
      first_window = config.label;
    }
  }
  g_signal_connect(record->window, "delete-event", G_CALLBACK(on_delete_event), raw);
  g_signal_connect(record->window, "destroy", G_CALLBACK(on_destroy), raw);
  g_signal_connect(record->window, "focus-in-event", G_CALLBACK(on_focus_in), raw);
  g_signal_connect(record->window, "focus-out-event", G_CALLBACK(on_focus_out), raw);

  {
    std::lock_guard lock(labels_mu);
    labels.insert(config.label);
  }
  // Moving the unique_ptr into the map leaves the record where it is, so raw stays valid for the
  // signals.
  windows.emplace(config.label, std::move(record));
  // Loading starts only once the record is in windows, where take_call looks up a request's view.
  webkit_web_view_load_uri(raw->view, page_uri(config.page).c_str());
  gtk_widget_show_all(raw->window);
  gtk_window_present(GTK_WINDOW(raw->window));
  return {};
}

// The label is copied first, because the record is freed partway through. Handlers are
// disconnected, listeners forgotten and the label removed before the hook runs, so the hook
// already sees the window as gone. The last window's end asks for exit with code 0.
void DesktopShell::Impl::window_destroyed(WindowRecord* record) {
  const std::string label = record->label;
  // The view dies with the window; none of its signals may reach the record after this.
  g_signal_handlers_disconnect_by_data(record->view, record);
  g_signal_handlers_disconnect_by_data(record->window, record);
  events.forget_window(label);
  {
    std::lock_guard lock(labels_mu);
    labels.erase(label);
  }
  windows.erase(label);  // `record` is gone from here on
  WindowEvent destroyed{WindowEventKind::destroyed};
  if (hooks.window_event) {
    hooks.window_event(label, destroyed);
  }
  if (windows.empty()) {
    mailbox->request_exit(0);
  }
}

namespace {

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto* record = static_cast<WindowRecord*>(data);
  WindowEvent request{WindowEventKind::close_requested};
  if (record->shell->hooks.window_event) {
    const std::string label = record->label;
    record->shell->hooks.window_event(label, request);
  }
  // TRUE stops GTK from destroying the window.
  return request.close_prevented ? TRUE : FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* record = static_cast<WindowRecord*>(data);
  record->shell->window_destroyed(record);
}

gboolean focus_changed(gpointer data, bool focused) {
  auto* record = static_cast<WindowRecord*>(data);
  WindowEvent event{WindowEventKind::focus_changed, focused};
  if (record->shell->hooks.window_event) {
    const std::string label = record->label;
    record->shell->hooks.window_event(label, event);
  }
  // FALSE lets GTK go on with its own focus handling.
  return FALSE;
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  return focus_changed(data, true);
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  return focus_changed(data, false);
}

}  // namespace

// Event scripts run without waiting for a result; a delivery for a window that is gone is dropped.
void DesktopShell::Impl::deliver(const Delivery& delivery) {
  WindowRecord* record = window_of(delivery.window);
  if (record == nullptr) {
    return;
  }
  webkit_web_view_evaluate_javascript(record->view, delivery.script.c_str(),
                                      static_cast<gssize>(delivery.script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

// done is called once: with nullopt at once for an unknown label, or from the completion callback
// with nullopt on a script error and otherwise the result's string form. The callback is
// heap-allocated and freed by the unique_ptr in the completion.
void DesktopShell::Impl::evaluate(std::string_view label, const std::string& script,
                                  std::function<void(std::optional<std::string>)> done) {
  WindowRecord* record = window_of(label);
  if (record == nullptr) {
    done(std::nullopt);
    return;
  }
  using Done = std::function<void(std::optional<std::string>)>;
  webkit_web_view_evaluate_javascript(
      record->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Done> finish(static_cast<Done*>(data));
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value == nullptr) {
          g_clear_error(&error);
          (*finish)(std::nullopt);
          return;
        }
        char* text = jsc_value_to_string(value);
        std::optional<std::string> out;
        if (text != nullptr) {
          out = text;
        }
        g_free(text);
        g_object_unref(value);
        (*finish)(std::move(out));
      },
      new Done(std::move(done)));
}

// ---- tray ----

bool DesktopShell::Impl::write_icon_file() {
  // A missing icon or one whose byte count differs from width * height * 4 gives false, and the
  // tray then falls back to the program name as its icon name.
  if (!icon || icon->width == 0 || icon->height == 0 ||
      icon->rgba.size() != std::size_t{icon->width} * icon->height * 4) {
    return false;
  }
  if (icon_dir.empty()) {
    const char* runtime = g_getenv("XDG_RUNTIME_DIR");
    // XDG_RUNTIME_DIR is used only when it is set to an absolute path; otherwise GLib's temporary
    // folder is used.
    std::string base = runtime != nullptr && runtime[0] == '/' ? runtime : g_get_tmp_dir();
    std::string pattern = base + "/veltaro-tray-XXXXXX";
    if (g_mkdtemp_full(pattern.data(), 0700) == nullptr) {
      return false;
    }
    icon_dir = pattern;
  }
  // With a program name of "notes" the file is "notes-tray.png" inside the private folder. It is
  // rewritten each time a tray is made.
  const std::string name =
      options.program_name.empty() ? "veltaro-tray" : options.program_name + "-tray";
  icon_file = icon_dir + "/" + name + ".png";
  GdkPixbuf* pixbuf = pixbuf_of(*icon);
  const gboolean saved = gdk_pixbuf_save(pixbuf, icon_file.c_str(), "png", nullptr, nullptr);
  g_object_unref(pixbuf);
  if (saved) {
    chmod(icon_file.c_str(), 0600);
  }
  return saved == TRUE;
}

namespace {

void on_tray_item(GtkMenuItem* item, gpointer data) {
  auto* tray = static_cast<TrayRecord*>(data);
  // The id travels on the widget itself, stored there by create_tray.
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "veltaro-item"));
  if (id == nullptr) {
    return;
  }
  // A copy: the handler may act on the shell in ways that outlive this tray record's use here.
  const std::function<void(std::string_view)> handler = tray->config.on_menu;
  const std::string item_id = id;
  if (handler) {
    handler(item_id);
  }
}

}  // namespace

// UI thread only; an id already in use fails with tray_exists.
Expected<void, ShellError> DesktopShell::Impl::create_tray(TrayConfig config) {
  if (!on_ui()) {
    return fail(ShellError::failed);
  }
  if (trays.contains(config.id)) {
    return fail(ShellError::tray_exists);
  }
  auto tray = std::make_unique<TrayRecord>();
  tray->shell = this;
  // The indicator takes the icon file's absolute name as its icon name, so it needs no icon
  // theme path: given one, the installed indicator library reads past the end of GTK's theme
  // search path whenever the tray is built.
  const bool has_icon = write_icon_file();
  // Without an icon file the program name is used as the indicator's icon name.
  const std::string icon = has_icon ? icon_file : options.program_name;
  tray->indicator.reset(app_indicator_new(config.id.c_str(), icon.c_str(),
                                          APP_INDICATOR_CATEGORY_APPLICATION_STATUS));
  if (tray->indicator.get() == nullptr) {
    return fail(ShellError::failed);
  }
  if (has_icon) {
    app_indicator_set_icon_full(tray->indicator.get(), icon_file.c_str(), config.title.c_str());
  }
  // The indicator has no tooltip; its title is what desktops show in its place.
  app_indicator_set_title(tray->indicator.get(), config.title.c_str());

  tray->menu = gtk_menu_new();
  // The menu is sunk so the record owns a reference, released in teardown.
  g_object_ref_sink(tray->menu);
  TrayRecord* raw = tray.get();
  // The items are read from config before it is moved into the record below, so the move must stay
  // after this loop.
  for (const TrayItem& item : config.items) {
    GtkWidget* widget = gtk_menu_item_new_with_label(item.label.c_str());
    g_object_set_data_full(G_OBJECT(widget), "veltaro-item", g_strdup(item.id.c_str()), g_free);
    g_signal_connect(widget, "activate", G_CALLBACK(on_tray_item), raw);
    gtk_menu_shell_append(GTK_MENU_SHELL(tray->menu), widget);
    tray->items.emplace(item.id, widget);
  }
  gtk_widget_show_all(tray->menu);
  app_indicator_set_menu(tray->indicator.get(), GTK_MENU(tray->menu));
  app_indicator_set_status(tray->indicator.get(), APP_INDICATOR_STATUS_ACTIVE);
  tray->config = std::move(config);
  std::string id = tray->config.id;
  trays.emplace(std::move(id), std::move(tray));
  return {};
}

// ---- the end ----

void DesktopShell::Impl::teardown() {
  // Jobs still queued are dropped unrun; the answers they carry go nowhere.
  std::deque<kit::Job> dropped = mailbox->close();
  dropped.clear();
  // Pending page requests are finished with a cancellation error, so no page fetch stays open.
  for (auto& [id, pending] : pending_calls) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CANCELLED, "the shell has ended");
    webkit_uri_scheme_request_finish_error(pending.request.get(), error);
    g_error_free(error);
  }
  pending_calls.clear();
  // Windows go without window events: the application has already had its exit.
  while (!windows.empty()) {
    auto it = windows.begin();
    std::unique_ptr<WindowRecord> record = std::move(it->second);
    windows.erase(it);
    // Handlers are disconnected first, so destroying the widget does not reach window_destroyed or
    // the hooks.
    g_signal_handlers_disconnect_by_data(record->view, record.get());
    g_signal_handlers_disconnect_by_data(record->window, record.get());
    gtk_widget_destroy(record->window);
  }
  {
    std::lock_guard lock(labels_mu);
    labels.clear();
  }
  for (auto& [id, tray] : trays) {
    // The indicator is set passive before release; the menu is destroyed and our sunk reference
    // dropped.
    app_indicator_set_status(tray->indicator.get(), APP_INDICATOR_STATUS_PASSIVE);
    tray->indicator.reset();
    gtk_widget_destroy(tray->menu);
    g_object_unref(tray->menu);
  }
  trays.clear();
  if (!icon_dir.empty()) {
    // The file goes before the folder, so the folder is empty when it is removed.
    unlink(icon_file.c_str());
    rmdir(icon_dir.c_str());
    icon_dir.clear();
    icon_file.clear();
  }
  dropped = mailbox->close();  // anything the teardown itself posted
}

// ---- the signals that end the loop ----

namespace {

// While it lives, SIGTERM and SIGINT ask the loop to exit with code 0, served on the loop's own
// thread. Removing the sources gives both signals their default action back.
class EndSignals {
 public:
  // The sources are added to the default main context, which the loop runs.
  explicit EndSignals(Mailbox& box) : sources_{end_on(SIGTERM, box), end_on(SIGINT, box)} {}
  EndSignals(const EndSignals&) = delete;
  EndSignals& operator=(const EndSignals&) = delete;
  ~EndSignals() {
    for (const guint source : sources_) {
      if (source != 0) {
        g_source_remove(source);
      }
    }
  }

 private:
  static guint end_on(int signal, Mailbox& box) {
    return g_unix_signal_add(
        signal,
        [](gpointer data) -> gboolean {
          static_cast<Mailbox*>(data)->request_exit(0);
          // The source stays installed, so a repeated signal is served again; request_exit ignores
          // every request after the first.
          return G_SOURCE_CONTINUE;
        },
        &box);
  }

  std::array<guint, 2> sources_{};
};

}  // namespace

// ---- automation (test programs only) ----

namespace {

// The session's first view is the first window's, made at start; the shell opens no window on a
// session's request, so any later request gets none.
WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
  // Only the first request gets a view, and only once a window with the first label exists; every
  // later request gets null.
  auto* s = static_cast<DesktopShell::Impl*>(data);
  WindowRecord* first = s->window_of(s->first_window);
  if (first == nullptr || s->first_view_handed) {
    return nullptr;
  }
  s->first_view_handed = true;
  return first->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* s = static_cast<DesktopShell::Impl*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, s->options.automation->application_name.c_str());
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), s);
}

}  // namespace

// ---- DesktopShell ----

std::unique_ptr<DesktopShell> DesktopShell::create(DesktopOptions options) {
  // Returns null, with a line on stderr, when the assets are missing or no display can be opened.
  if (options.assets == nullptr) {
    common::write_stderr_line("the desktop shell needs the application's assets");
    return nullptr;
  }
  if (!options.program_name.empty()) {
    // Set before GTK starts, so GTK and GLib see the program name from the first.
    g_set_prgname(options.program_name.c_str());
  }
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = g_getenv("DISPLAY");
    const char* wayland = g_getenv("WAYLAND_DISPLAY");
    common::write_stderr_line(
        std::string("cannot open a display (DISPLAY=") + (display != nullptr ? display : "") +
        ", WAYLAND_DISPLAY=" + (wayland != nullptr ? wayland : "") + "): a desktop is needed");
    return nullptr;
  }
  auto impl = std::make_unique<Impl>(std::move(options));
  // The creating thread becomes the UI thread for every on_ui check.
  impl->ui_thread = std::this_thread::get_id();
  impl->mailbox->loop = g_main_loop_new(nullptr, FALSE);

  impl->web_context.reset(webkit_web_context_new());
  WebKitWebContext* context = impl->web_context.get();
  webkit_web_context_set_sandbox_enabled(context, TRUE);
  // The scheme handler gets the raw Impl, which lives as long as the web context it is registered
  // on.
  webkit_web_context_register_uri_scheme(
      context, std::string(kAppScheme).c_str(),
      [](WebKitURISchemeRequest* request, gpointer self) {
        static_cast<Impl*>(self)->on_scheme_request(request);
      },
      impl.get(), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Marked as secure, the app origin gets the features browsers restrict to secure contexts.
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kAppScheme).c_str());
  if (impl->options.automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), impl.get());
  }

  impl->content.reset(webkit_user_content_manager_new());
  // The bridge script goes only into top frames whose URL matches the app origin, at document
  // start, before any page script runs.
  const std::string allow = std::string(kAppOrigin) + "/*";
  const char* allow_list[] = {allow.c_str(), nullptr};
  const std::string bridge(page_bridge_script());
  WebKitUserScript* script =
      webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(impl->content.get(), script);
  webkit_user_script_unref(script);
  if (impl->options.automation && !impl->options.automation->page_script.empty()) {
    WebKitUserScript* observer = webkit_user_script_new(
        impl->options.automation->page_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
    webkit_user_content_manager_add_script(impl->content.get(), observer);
    webkit_user_script_unref(observer);
  }

  return std::unique_ptr<DesktopShell>(new DesktopShell(std::move(impl)));
}

DesktopShell::DesktopShell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Teardown runs while the web context and content manager still exist; the loop pointer is cleared
// because responders may keep the mailbox alive after this.
DesktopShell::~DesktopShell() {
  impl_->teardown();
  impl_->content.reset();
  impl_->web_context.reset();
  g_main_loop_unref(impl_->mailbox->loop);
  impl_->mailbox->loop = nullptr;
}

int DesktopShell::run(const std::vector<WindowConfig>& windows, ShellHooks hooks) {
  Impl& s = *impl_;
  // The call observer is told the exit code only after the loop and its teardown are over.
  const int code = s.run(windows, std::move(hooks));
  if (s.options.call_observer) {
    s.options.call_observer->loop_ended(code);
  }
  return code;
}

int DesktopShell::Impl::run(const std::vector<WindowConfig>& windows, ShellHooks given) {
  hooks = std::move(given);
  // SIGTERM and SIGINT (a session that ends, a terminal's interrupt) end the loop the way a quit
  // does, with code 0: the exit hook runs, and the windows and the tray go with the tray icon's
  // folder. The loop handles them from here until the shell has torn everything down; a signal
  // that arrives before the loop runs is served once it does.
  const EndSignals end_signals(*mailbox);
  for (const WindowConfig& w : windows) {
    if (auto created = create_window(w); !created) {
      common::write_stderr_line("the window \"" + w.label + "\" could not be created");
      // On a start-up failure, windows created so far are torn down, and the exit hook does not
      // run.
      teardown();
      return kStartupFailureExit;
    }
  }
  if (hooks.setup) {
    Expected<void, std::string> ready = hooks.setup();
    if (!ready) {
      common::write_stderr_line("setup failed: " + ready.error());
      teardown();
      return kStartupFailureExit;
    }
  }
  Mailbox& box = *mailbox;
  bool run_loop = false;
  {
    std::lock_guard lock(box.mu);
    // An exit asked for during setup, or by a signal before now, skips the loop entirely.
    run_loop = !box.exit_requested;
  }
  if (run_loop) {
    g_main_loop_run(box.loop);
  }
  // The mailbox is closed before the exit hook, so work the hook posts is refused instead of
  // queued for a loop that will not run.
  std::deque<kit::Job> dropped = box.close();
  dropped.clear();
  if (hooks.exit) {
    hooks.exit();
  }
  teardown();
  std::lock_guard lock(box.mu);
  // exit_code is read under the lock because request_exit may be called from any thread.
  return box.exit_code;
}

void DesktopShell::request_exit(int code) {
  impl_->mailbox->request_exit(code);
}

bool DesktopShell::post(kit::Job job) {
  return impl_->mailbox->post(std::move(job));
}

Expected<void, ShellError> DesktopShell::create_window(const WindowConfig& config) {
  return impl_->create_window(config);
}

bool DesktopShell::has_window(std::string_view label) const {
  // Answered from labels, so it works from any thread.
  std::lock_guard lock(impl_->labels_mu);
  return impl_->labels.contains(label);
}

Expected<void, ShellError> DesktopShell::show_window(std::string_view label) {
  if (!impl_->on_ui()) {
    return fail(ShellError::failed);
  }
  WindowRecord* record = impl_->window_of(label);
  if (record == nullptr) {
    return fail(ShellError::window_missing);
  }
  // UI thread only; an unknown label gives window_missing.
  gtk_widget_show(record->window);
  return {};
}

Expected<void, ShellError> DesktopShell::hide_window(std::string_view label) {
  if (!impl_->on_ui()) {
    return fail(ShellError::failed);
  }
  WindowRecord* record = impl_->window_of(label);
  if (record == nullptr) {
    return fail(ShellError::window_missing);
  }
  gtk_widget_hide(record->window);
  return {};
}

Expected<void, ShellError> DesktopShell::unminimize_window(std::string_view label) {
  if (!impl_->on_ui()) {
    return fail(ShellError::failed);
  }
  WindowRecord* record = impl_->window_of(label);
  if (record == nullptr) {
    return fail(ShellError::window_missing);
  }
  gtk_window_deiconify(GTK_WINDOW(record->window));
  return {};
}

Expected<void, ShellError> DesktopShell::focus_window(std::string_view label) {
  if (!impl_->on_ui()) {
    return fail(ShellError::failed);
  }
  WindowRecord* record = impl_->window_of(label);
  if (record == nullptr) {
    return fail(ShellError::window_missing);
  }
  gtk_window_present(GTK_WINDOW(record->window));
  return {};
}

Expected<void, ShellError> DesktopShell::create_tray(TrayConfig config) {
  return impl_->create_tray(std::move(config));
}

Expected<void, ShellError> DesktopShell::set_tray_visible(std::string_view id, bool visible) {
  if (!impl_->on_ui()) {
    return fail(ShellError::failed);
  }
  auto it = impl_->trays.find(id);
  // An unknown tray id gives tray_missing; hiding sets the indicator passive rather than removing
  // it.
  if (it == impl_->trays.end()) {
    return fail(ShellError::tray_missing);
  }
  app_indicator_set_status(it->second->indicator.get(),
                           visible ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
  return {};
}

void DesktopShell::set_default_icon(Icon icon) {
  // An empty icon, or one whose byte count differs from width * height * 4, is ignored and the
  // previous icon stays. A valid one is kept for the tray's icon file.
  if (icon.width == 0 || icon.height == 0 ||
      icon.rgba.size() != std::size_t{icon.width} * icon.height * 4) {
    return;
  }
  impl_->icon = std::move(icon);
  GdkPixbuf* pixbuf = pixbuf_of(*impl_->icon);
  gtk_window_set_default_icon(pixbuf);
  g_object_unref(pixbuf);
}

bool DesktopShell::serve_shell_command(Call& call) {
  Impl& s = *impl_;
  const std::string_view command = call.command;
  // These are the permission names; command_from_path renames the page's event commands to them
  // before the call arrives.
  if (command != kEventListen && command != kEventUnlisten && command != kEventEmitTo &&
      command != kEventEmit) {
    return false;
  }
  const common::JsonValue* args = std::get_if<common::JsonValue>(&call.payload);
  // Byte payloads and non-object JSON are refused before any event command runs.
  if (args == nullptr || args->as_object() == nullptr) {
    call.responder.respond(Reply::refused("an event call takes an argument object"));
    return true;
  }
  if (command == kEventListen) {
    auto id = s.events.listen(call.window, *args);
    call.responder.respond(id ? Reply::value(std::move(*id)) : Reply::refused(id.error()));
  } else if (command == kEventUnlisten) {
    auto done = s.events.unlisten(call.window, *args);
    call.responder.respond(done ? Reply::value(std::move(*done)) : Reply::refused(done.error()));
  } else if (command == kEventEmitTo) {
    auto deliveries = s.events.emit_to(*args);
    if (!deliveries) {
      call.responder.respond(Reply::refused(deliveries.error()));
      return true;
    }
    // The scripts are handed to the target windows before the caller's promise resolves with null.
    for (const Delivery& d : *deliveries) {
      s.deliver(d);
    }
    call.responder.respond(Reply::value("null"));
  } else {
    // emit, the only name left, is always refused.
    call.responder.respond(Reply::refused("events are emitted to one window at a time"));
  }
  return true;
}

// Posted so it can be called from any thread. Unknown tray or item ids are ignored when the job
// runs; a found item is activated as a click would, which reaches on_tray_item and the tray's
// on_menu.
void DesktopShell::activate_tray_item(std::string tray_id, std::string item_id) {
  Impl* s = impl_.get();
  (void)post([s, tray_id = std::move(tray_id), item_id = std::move(item_id)] {
    auto tray = s->trays.find(tray_id);
    if (tray == s->trays.end()) {
      return;
    }
    auto item = tray->second->items.find(item_id);
    if (item != tray->second->items.end()) {
      gtk_menu_item_activate(GTK_MENU_ITEM(item->second));
    }
  });
}

void DesktopShell::close_window(std::string label) {
  Impl* s = impl_.get();
  (void)post([s, label = std::move(label)] {
    if (WindowRecord* record = s->window_of(label)) {
      gtk_window_close(GTK_WINDOW(record->window));
    }
  });
}

void DesktopShell::reload_page(std::string label) {
  Impl* s = impl_.get();
  (void)post([s, label = std::move(label)] {
    if (WindowRecord* record = s->window_of(label)) {
      webkit_web_view_reload(record->view);
    }
  });
}

void DesktopShell::end_web_process(std::string label) {
  Impl* s = impl_.get();
  (void)post([s, label = std::move(label)] {
    if (WindowRecord* record = s->window_of(label)) {
      // The page's end is reported through web-process-terminated as "it was ended".
      webkit_web_view_terminate_web_process(record->view);
    }
  });
}

std::optional<DesktopShell::TrayView> DesktopShell::tray_view(std::string_view id) const {
  auto it = impl_->trays.find(id);
  if (it == impl_->trays.end()) {
    return std::nullopt;
  }
  const TrayRecord& tray = *it->second;
  TrayView view;
  // Any status other than passive counts as visible. Items without an id, or a label, report empty
  // text.
  view.visible = app_indicator_get_status(tray.indicator.get()) != APP_INDICATOR_STATUS_PASSIVE;
  const gchar* title = app_indicator_get_title(tray.indicator.get());
  view.title = title != nullptr ? title : "";
  GList* children = gtk_container_get_children(GTK_CONTAINER(tray.menu));
  for (GList* child = children; child != nullptr; child = child->next) {
    GObject* item = G_OBJECT(child->data);
    const char* item_id = static_cast<const char*>(g_object_get_data(item, "veltaro-item"));
    const gchar* label = gtk_menu_item_get_label(GTK_MENU_ITEM(item));
    view.items.push_back({item_id != nullptr ? item_id : "", label != nullptr ? label : "",
                          gtk_widget_get_sensitive(GTK_WIDGET(item)) == TRUE});
  }
  g_list_free(children);
  return view;
}

void DesktopShell::evaluate_script(std::string_view label, const std::string& script,
                                   std::function<void(std::optional<std::string>)> done) {
  impl_->evaluate(label, script, std::move(done));
}

std::vector<std::string> DesktopShell::window_labels() const {
  std::vector<std::string> out;
  // Labels come in the map's sorted order, not creation order.
  for (const auto& [label, record] : impl_->windows) {
    out.push_back(label);
  }
  return out;
}

}  // namespace platform::shell
