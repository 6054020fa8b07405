// The protection key in the Secret Service keyring through libsecret's synchronous calls, bounded
// by one deadline that a watchdog thread enforces by cancelling them; the unlock, which may prompt,
// is bounded by the same deadline on a context of its own.
#include "platform/secrets/keyring_key_provider.h"

#include <libsecret/secret.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "common/base64.h"
#include "common/named_thread.h"

namespace platform::secrets {

namespace {

constexpr const char* kPurposeAttribute = "purpose";
constexpr const char* kPurpose = "token-file";

// How long after the deadline an unlock may still take to hand back its dismissed prompt.
constexpr std::chrono::seconds kDismissGrace{2};

struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};

tl::unexpected<KeyError> key_error(KeyFailure kind, std::string detail = {}) {
  return common::fail(KeyError{kind, std::move(detail)});
}

// One deadline over a whole keyring step: libsecret's synchronous calls take this cancellable,
// and the watchdog cancels it when the deadline passes; the unlock, which may prompt, keeps to
// until() on the caller's thread instead. Leaving the scope stops and joins the watchdog.
class KeyringDeadline {
 public:
  explicit KeyringDeadline(std::chrono::milliseconds deadline)
      : cancellable_(g_cancellable_new()),
        until_(std::chrono::steady_clock::now() + deadline),
        watchdog_("keyring-watch", [this] { watch(); }) {}

  ~KeyringDeadline() {
    {
      std::lock_guard lock(mu_);
      finished_ = true;
    }
    cv_.notify_all();
    watchdog_.join();
  }

  KeyringDeadline(const KeyringDeadline&) = delete;
  KeyringDeadline& operator=(const KeyringDeadline&) = delete;

  GCancellable* cancellable() const { return cancellable_.get(); }

  bool passed() const {
    std::lock_guard lock(mu_);
    return fired_;
  }

  std::chrono::steady_clock::time_point until() const { return until_; }

 private:
  void watch() {
    {
      std::unique_lock lock(mu_);
      if (cv_.wait_until(lock, until_, [this] { return finished_; })) {
        return;
      }
      fired_ = true;
    }
    // Thread-safe, and runs GLib's cancel handlers, so outside our lock: the call in progress
    // returns "Operation was cancelled".
    g_cancellable_cancel(cancellable_.get());
  }

  std::unique_ptr<GCancellable, ObjectUnref> cancellable_;
  std::chrono::steady_clock::time_point until_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool finished_ = false;
  bool fired_ = false;
  // Last: started once everything it uses exists.
  common::NamedThread watchdog_;
};

// The attributes every look-up and store names; the schema adds its own name (xdg:schema).
class KeyAttributes {
 public:
  explicit KeyAttributes(const std::string& schema_name)
      : table_(g_hash_table_new(g_str_hash, g_str_equal)) {
    schema_.name = schema_name.c_str();
    schema_.flags = SECRET_SCHEMA_NONE;
    schema_.attributes[0].name = kPurposeAttribute;
    schema_.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    g_hash_table_insert(table_, const_cast<char*>(kPurposeAttribute),
                        const_cast<char*>(kPurpose));
  }
  ~KeyAttributes() { g_hash_table_unref(table_); }
  KeyAttributes(const KeyAttributes&) = delete;
  KeyAttributes& operator=(const KeyAttributes&) = delete;

  const SecretSchema* schema() const { return &schema_; }
  GHashTable* table() const { return table_; }

 private:
  SecretSchema schema_{};
  GHashTable* table_;
};

tl::unexpected<KeyError> call_failed(const KeyringDeadline& deadline, GError* error) {
  std::string detail = error != nullptr ? error->message : "";
  if (error != nullptr) {
    g_error_free(error);
  }
  return key_error(deadline.passed() ? KeyFailure::deadline_passed : KeyFailure::keyring_failed,
                   std::move(detail));
}

using ServicePtr = std::unique_ptr<SecretService, ObjectUnref>;

struct UnlockCall {
  bool done = false;
  gint unlocked = 0;
  GError* error = nullptr;
};

// What the unlock's deadline timeout cancels, and whether it did.
struct UnlockTimeout {
  GCancellable* cancellable;
  bool fired = false;
};

struct SourceStop {
  void operator()(GSource* source) const {
    g_source_destroy(source);
    g_source_unref(source);
  }
};
using SourcePtr = std::unique_ptr<GSource, SourceStop>;

// A timeout on `context` due at `when`, at once when that has passed.
SourcePtr timeout_at(GMainContext* context, std::chrono::steady_clock::time_point when,
                     GSourceFunc callback, gpointer data) {
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(when - std::chrono::steady_clock::now());
  SourcePtr source(g_timeout_source_new(
      static_cast<guint>(std::clamp<std::int64_t>(left.count(), 0, G_MAXUINT))));
  g_source_set_callback(source.get(), callback, data, nullptr);
  g_source_attach(source.get(), context);
  return source;
}

// The unlock with its prompt, bounded by the deadline even when the keyring does not end the
// prompt. libsecret answers a cancelled prompt by asking the keyring to dismiss it, from the
// thread that cancels, and GDBus hands the answer to that thread's default context. Cancelled by
// the watchdog, that would be the process's global context, which the GUI thread iterates: part of
// the prompt's handling would run there, racing this thread, and the call would never end here.
// So the unlock runs on a context of its own with a cancellable of its own, which a timeout on
// that context cancels at the deadline, on this thread; the dismissal and its answer stay here.
// A keyring that goes away meanwhile (gnome-keyring can end on a dismissed prompt) may never
// answer, so the context is iterated at most until a short grace after the deadline. A call given
// up is left behind with its context, never iterated again, and fails by the deadline.
common::Expected<void, KeyError> unlock_within(SecretService* service, GList* objects,
                                               const KeyringDeadline& deadline) {
  if (deadline.passed() || std::chrono::steady_clock::now() >= deadline.until()) {
    return key_error(KeyFailure::deadline_passed, "the deadline passed before the unlock");
  }
  // Owned by the call while it runs; left behind with it when it is given up.
  auto* call = new UnlockCall;
  // libsecret keeps its own references for as long as it uses it.
  const std::unique_ptr<GCancellable, ObjectUnref> cancellable(g_cancellable_new());
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  secret_service_unlock(
      service, objects, cancellable.get(),
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* out = static_cast<UnlockCall*>(data);
        out->unlocked =
            secret_service_unlock_finish(SECRET_SERVICE(source), result, nullptr, &out->error);
        out->done = true;
      },
      call);
  UnlockTimeout timeout{cancellable.get()};
  bool given_up = false;
  {
    // Both run only inside the iterations below and are gone before what they point to.
    const SourcePtr at_deadline = timeout_at(
        context, deadline.until(),
        [](gpointer data) -> gboolean {
          auto* timeout = static_cast<UnlockTimeout*>(data);
          timeout->fired = true;
          g_cancellable_cancel(timeout->cancellable);
          return G_SOURCE_REMOVE;
        },
        &timeout);
    const SourcePtr after_grace = timeout_at(
        context, deadline.until() + kDismissGrace,
        [](gpointer flag) -> gboolean {
          *static_cast<bool*>(flag) = true;
          return G_SOURCE_REMOVE;
        },
        &given_up);
    while (!call->done && !given_up) {
      g_main_context_iteration(context, TRUE);
    }
  }
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  if (!call->done) {
    return key_error(KeyFailure::deadline_passed, "the keyring kept its prompt open");
  }
  const gint unlocked = call->unlocked;
  GError* error = call->error;
  delete call;
  if (timeout.fired) {
    // The watchdog may fire a moment after this timeout, so call_failed could not tell yet.
    std::string detail = error != nullptr ? error->message : "the prompt was open at the deadline";
    if (error != nullptr) {
      g_error_free(error);
    }
    return key_error(KeyFailure::deadline_passed, std::move(detail));
  }
  if (error != nullptr || deadline.passed()) {
    return call_failed(deadline, error);
  }
  if (unlocked == 0) {
    // The prompt was dismissed or could not be shown. Not "not found": the key may well be there.
    return key_error(KeyFailure::keyring_failed, "the keyring stayed locked");
  }
  return {};
}

// Unlocks the collection the key is stored in, which on a desktop opens the keyring's password
// prompt. A locked collection that was not unlocked in this login shows none of its items, so
// looking the key up without this would find nothing; and a key that seems to be missing would
// make the sealing path store a new one over it. An unlocked collection answers at once.
common::Expected<void, KeyError> unlock_key_collection(SecretService* service,
                                                       const KeyringDeadline& deadline) {
  GError* error = nullptr;
  SecretCollection* collection = secret_collection_for_alias_sync(
      service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, deadline.cancellable(), &error);
  if (error != nullptr || deadline.passed()) {
    if (collection != nullptr) {
      g_object_unref(collection);
    }
    return call_failed(deadline, error);
  }
  if (collection == nullptr) {
    // No default collection yet: there is no key either, and storing one creates it.
    return {};
  }
  GList* objects = g_list_append(nullptr, collection);
  auto unlocked = unlock_within(service, objects, deadline);
  g_list_free(objects);
  g_object_unref(collection);
  return unlocked;
}

// The stored key, decoded. libsecret keeps the secret in memory it wipes when the value and the
// item holding it are released.
common::Expected<SecretKey, KeyError> look_up(const KeyAttributes& attributes,
                                              const KeyringDeadline& deadline) {
  GError* error = nullptr;
  ServicePtr service(secret_service_get_sync(SECRET_SERVICE_NONE, deadline.cancellable(), &error));
  if (service == nullptr || error != nullptr || deadline.passed()) {
    return call_failed(deadline, error);
  }
  if (auto unlocked = unlock_key_collection(service.get(), deadline); !unlocked) {
    return tl::unexpected(std::move(unlocked.error()));
  }
  GList* items = secret_service_search_sync(service.get(), attributes.schema(), attributes.table(),
                                            SECRET_SEARCH_LOAD_SECRETS, deadline.cancellable(),
                                            &error);
  std::unique_ptr<GList, void (*)(GList*)> held(
      items, [](GList* list) { g_list_free_full(list, g_object_unref); });
  if (error != nullptr || deadline.passed()) {
    return call_failed(deadline, error);
  }
  if (items == nullptr) {
    return key_error(KeyFailure::not_found);
  }
  SecretItem* item = SECRET_ITEM(items->data);
  // Only a copy in some other, still locked collection can be locked here.
  if (secret_item_get_locked(item)) {
    return key_error(KeyFailure::keyring_failed, "the keyring stayed locked");
  }
  SecretValue* value = secret_item_get_secret(item);
  if (value == nullptr) {
    return key_error(KeyFailure::keyring_failed, "the keyring gave no secret");
  }
  // Null when the value is not text; then it is no key of ours.
  const gchar* text = secret_value_get_text(value);
  std::optional<std::vector<std::uint8_t>> decoded;
  if (text != nullptr) {
    decoded = common::base64_decode(text);
  }
  secret_value_unref(value);
  if (!decoded || decoded->size() != kKeySize) {
    if (decoded) {
      wipe(decoded->data(), decoded->size());
    }
    return key_error(KeyFailure::malformed);
  }
  SecretKey key(std::span<const std::uint8_t, kKeySize>(decoded->data(), kKeySize));
  wipe(decoded->data(), decoded->size());
  return key;
}

common::Expected<void, KeyError> store_new_key(const KeyAttributes& attributes,
                                               const std::string& schema_name,
                                               const KeyringDeadline& deadline) {
  std::array<std::uint8_t, kKeySize> fresh{};
  if (RAND_bytes(fresh.data(), static_cast<int>(fresh.size())) != 1) {
    return key_error(KeyFailure::no_randomness);
  }
  std::string text = common::base64_encode(fresh);
  wipe(fresh.data(), fresh.size());
  const std::string label = schema_name + " token-file key";
  GError* error = nullptr;
  const gboolean stored =
      secret_password_storev_sync(attributes.schema(), attributes.table(),
                                  SECRET_COLLECTION_DEFAULT, label.c_str(), text.c_str(),
                                  deadline.cancellable(), &error);
  wipe(text.data(), text.size());
  if (!stored || error != nullptr || deadline.passed()) {
    return call_failed(deadline, error);
  }
  return {};
}

}  // namespace

KeyringKeyProvider::KeyringKeyProvider(std::string schema_name,
                                       std::chrono::milliseconds deadline)
    : schema_name_(std::move(schema_name)), deadline_(deadline) {}

common::Expected<SecretKey, KeyError> KeyringKeyProvider::key(KeyAccess access) {
  try {
    const KeyAttributes attributes(schema_name_);
    const KeyringDeadline deadline(deadline_);
    auto found = look_up(attributes, deadline);
    if (found || access == KeyAccess::existing_only ||
        (found.error().kind != KeyFailure::not_found &&
         found.error().kind != KeyFailure::malformed)) {
      return found;
    }
    if (auto stored = store_new_key(attributes, schema_name_, deadline); !stored) {
      return tl::unexpected(std::move(stored.error()));
    }
    // The key used is the one the keyring holds after the store, not the one made here: another
    // instance of the program may have stored its own in between.
    return look_up(attributes, deadline);
  } catch (const std::exception& e) {
    // The watchdog thread could not be started, or memory ran out: no key.
    return key_error(KeyFailure::keyring_failed, e.what());
  }
}

}  // namespace platform::secrets
