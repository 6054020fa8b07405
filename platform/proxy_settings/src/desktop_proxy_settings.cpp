// Reading and watching the desktop's proxy settings through GIO's GSettings.
#include "platform/proxy_settings/desktop_proxy_settings.h"

#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <utility>

#include "common/named_thread.h"

namespace platform::proxy_settings {

namespace {

constexpr std::string_view kChildren[] = {".http", ".https", ".socks"};
constexpr auto kStartLimit = std::chrono::seconds(10);

// One settings object with the schema it was made from; both released together.
class SchemaSettings {
 public:
  SchemaSettings() = default;
  SchemaSettings(SchemaSettings&& other) noexcept
      : schema_(std::exchange(other.schema_, nullptr)),
        settings_(std::exchange(other.settings_, nullptr)) {}
  SchemaSettings& operator=(SchemaSettings&& other) noexcept {
    if (this != &other) {
      release();
      schema_ = std::exchange(other.schema_, nullptr);
      settings_ = std::exchange(other.settings_, nullptr);
    }
    return *this;
  }
  ~SchemaSettings() { release(); }

  // Settings for the schema id, or an empty object when the schema is not installed or has no
  // fixed path (GIO aborts the process on either when asked to create the object).
  static SchemaSettings open(const std::string& id) {
    SchemaSettings out;
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    if (source == nullptr) {
      return out;
    }
    out.schema_ = g_settings_schema_source_lookup(source, id.c_str(), TRUE);
    if (out.schema_ == nullptr || g_settings_schema_get_path(out.schema_) == nullptr) {
      return out;
    }
    out.settings_ = g_settings_new_full(out.schema_, nullptr, nullptr);
    return out;
  }

  explicit operator bool() const { return settings_ != nullptr; }
  GSettings* settings() const { return settings_; }
  GSettingsSchema* schema() const { return schema_; }

  // The key's value when the schema has the key with that type; a caller-owned reference.
  GVariant* value(const char* key, const GVariantType* type) const {
    if (settings_ == nullptr || !g_settings_schema_has_key(schema_, key)) {
      return nullptr;
    }
    GVariant* v = g_settings_get_value(settings_, key);
    if (v != nullptr && !g_variant_is_of_type(v, type)) {
      g_variant_unref(v);
      return nullptr;
    }
    return v;
  }

  std::string string(const char* key) const {
    GVariant* v = value(key, G_VARIANT_TYPE_STRING);
    if (v == nullptr) {
      return {};
    }
    std::string out = g_variant_get_string(v, nullptr);
    g_variant_unref(v);
    return out;
  }

  std::int32_t int32(const char* key) const {
    GVariant* v = value(key, G_VARIANT_TYPE_INT32);
    if (v == nullptr) {
      return 0;
    }
    const std::int32_t out = g_variant_get_int32(v);
    g_variant_unref(v);
    return out;
  }

  bool boolean(const char* key) const {
    GVariant* v = value(key, G_VARIANT_TYPE_BOOLEAN);
    if (v == nullptr) {
      return false;
    }
    const bool out = g_variant_get_boolean(v) != FALSE;
    g_variant_unref(v);
    return out;
  }

  std::vector<std::string> strings(const char* key) const {
    GVariant* v = value(key, G_VARIANT_TYPE_STRING_ARRAY);
    std::vector<std::string> out;
    if (v == nullptr) {
      return out;
    }
    gsize count = 0;
    const gchar** items = g_variant_get_strv(v, &count);
    for (gsize i = 0; i < count; ++i) {
      out.emplace_back(items[i]);
    }
    g_free(items);
    g_variant_unref(v);
    return out;
  }

  // Reads every key once: GSettings only promises change signals for keys read while a handler
  // is connected.
  void read_all_keys() const {
    gchar** keys = g_settings_schema_list_keys(schema_);
    for (gchar** key = keys; key != nullptr && *key != nullptr; ++key) {
      g_variant_unref(g_settings_get_value(settings_, *key));
    }
    g_strfreev(keys);
  }

 private:
  void release() {
    if (settings_ != nullptr) {
      g_object_unref(settings_);
      settings_ = nullptr;
    }
    if (schema_ != nullptr) {
      g_settings_schema_unref(schema_);
      schema_ = nullptr;
    }
  }

  GSettingsSchema* schema_ = nullptr;
  GSettings* settings_ = nullptr;
};

DesktopProxyServer read_server(const SchemaSettings& child) {
  return {child.string("host"), child.int32("port")};
}

}  // namespace

std::optional<DesktopProxySettings> read_desktop_proxy_settings(std::string_view schema_id) {
  const std::string id(schema_id);
  const SchemaSettings parent = SchemaSettings::open(id);
  if (!parent) {
    return std::nullopt;
  }
  DesktopProxySettings out;
  out.mode = parent.string("mode");
  out.autoconfig_url = parent.string("autoconfig-url");
  out.ignore_hosts = parent.strings("ignore-hosts");
  const SchemaSettings http = SchemaSettings::open(id + ".http");
  out.http = read_server(http);
  out.http_authentication = {http.boolean("use-authentication"), http.string("authentication-user"),
                             http.string("authentication-password")};
  out.https = read_server(SchemaSettings::open(id + ".https"));
  out.socks = read_server(SchemaSettings::open(id + ".socks"));
  return out;
}

// ---- watcher ----

struct DesktopProxyWatcher::State {
  std::string schema_id;
  std::function<void()> on_change;
  GMainContext* context = nullptr;  // owned; outlives the thread
  std::atomic<bool> stop{false};

  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;
  bool watching = false;

  common::NamedThread thread;

  ~State() {
    if (context != nullptr) {
      g_main_context_unref(context);
    }
  }

  void set_ready(bool is_watching) {
    {
      std::lock_guard lock(mu);
      ready = true;
      watching = is_watching;
    }
    cv.notify_all();
  }

  static void changed(GSettings*, const gchar*, gpointer data) {
    // A C frame lies between here and the thread's start: nothing may unwind through it.
    try {
      static_cast<State*>(data)->on_change();
    } catch (...) {
    }
  }

  void run() {
    g_main_context_push_thread_default(context);
    std::vector<std::pair<SchemaSettings, gulong>> watched;
    SchemaSettings parent = SchemaSettings::open(schema_id);
    if (parent) {
      watched.emplace_back(std::move(parent), 0);
      for (std::string_view child : kChildren) {
        if (SchemaSettings settings = SchemaSettings::open(schema_id + std::string(child))) {
          watched.emplace_back(std::move(settings), 0);
        }
      }
      for (auto& [settings, handler] : watched) {
        handler = g_signal_connect(settings.settings(), "changed",
                                   reinterpret_cast<GCallback>(&State::changed), this);
        settings.read_all_keys();
      }
    }
    set_ready(!watched.empty());
    if (!watched.empty()) {
      // Stopping sets the flag and wakes the context, so this wait needs no time limit.
      while (!stop.load()) {
        g_main_context_iteration(context, TRUE);
      }
      for (auto& [settings, handler] : watched) {
        g_signal_handler_disconnect(settings.settings(), handler);
      }
      // Let whatever is still queued run against disconnected objects before they go.
      while (g_main_context_iteration(context, FALSE)) {
      }
      watched.clear();
    }
    g_main_context_pop_thread_default(context);
  }
};

DesktopProxyWatcher::DesktopProxyWatcher(std::shared_ptr<State> state) : state_(std::move(state)) {}

std::unique_ptr<DesktopProxyWatcher> DesktopProxyWatcher::start(std::string thread_name,
                                                                std::function<void()> on_change,
                                                                std::string_view schema_id) {
  auto state = std::make_shared<State>();
  state->schema_id = std::string(schema_id);
  state->on_change = std::move(on_change);
  state->context = g_main_context_new();
  try {
    state->thread =
        common::NamedThread(std::move(thread_name), [raw = state.get()] { raw->run(); });
  } catch (const std::system_error&) {
    return std::unique_ptr<DesktopProxyWatcher>(new DesktopProxyWatcher(std::move(state)));
  }
  {
    std::unique_lock lock(state->mu);
    state->cv.wait_for(lock, kStartLimit, [&] { return state->ready; });
  }
  return std::unique_ptr<DesktopProxyWatcher>(new DesktopProxyWatcher(std::move(state)));
}

DesktopProxyWatcher::~DesktopProxyWatcher() {
  state_->stop.store(true);
  // The wake-up stays pending until the context next polls, so it cannot be lost to a thread
  // that has not reached its wait yet.
  g_main_context_wakeup(state_->context);
  state_->thread.join();
}

bool DesktopProxyWatcher::watching() const {
  std::lock_guard lock(state_->mu);
  return state_->watching;
}

}  // namespace platform::proxy_settings
