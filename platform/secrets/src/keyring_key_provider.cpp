// The protection key in the Secret Service keyring through libsecret's synchronous calls, bounded
// by one deadline that a watchdog thread enforces by cancelling them.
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

// One deadline over a whole keyring step: libsecret's calls take this cancellable, and the
// watchdog cancels it when the deadline passes. Leaving the scope stops and joins the watchdog.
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

// The unlock with its prompt, bounded even when the keyring does not end the prompt. Cancelled,
// libsecret dismisses the prompt and waits for the keyring to confirm; a daemon that goes away
// meanwhile (gnome-keyring can end on a dismissed prompt) never confirms, and the synchronous
// call would wait for ever. So the call runs on a context of its own, which is iterated until the
// call ends or the deadline and a short grace have passed. Given up, the call is left behind with
// its context, never iterated again, and the answer is none (nullopt).
std::optional<gint> unlock_within(SecretService* service, GList* objects,
                                  const KeyringDeadline& deadline, GError** error) {
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  // Owned by the call while it runs; left behind with it when it is given up.
  auto* call = new UnlockCall;
  secret_service_unlock(
      service, objects, deadline.cancellable(),
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* out = static_cast<UnlockCall*>(data);
        out->unlocked =
            secret_service_unlock_finish(SECRET_SERVICE(source), result, nullptr, &out->error);
        out->done = true;
      },
      call);
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(
      deadline.until() + kDismissGrace - std::chrono::steady_clock::now());
  GSource* stop = g_timeout_source_new(static_cast<guint>(std::max<std::int64_t>(left.count(), 0)));
  bool stopped = false;
  g_source_set_callback(
      stop,
      [](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &stopped, nullptr);
  g_source_attach(stop, context);
  while (!call->done && !stopped) {
    g_main_context_iteration(context, TRUE);
  }
  g_source_destroy(stop);
  g_source_unref(stop);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  if (!call->done) {
    return std::nullopt;
  }
  const gint unlocked = call->unlocked;
  *error = call->error;
  delete call;
  return unlocked;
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
  const std::optional<gint> unlocked = unlock_within(service, objects, deadline, &error);
  g_list_free(objects);
  g_object_unref(collection);
  if (!unlocked) {
    return key_error(KeyFailure::deadline_passed, "the keyring kept its prompt open");
  }
  if (error != nullptr || deadline.passed()) {
    return call_failed(deadline, error);
  }
  if (*unlocked == 0) {
    // The prompt was dismissed or could not be shown. Not "not found": the key may well be there.
    return key_error(KeyFailure::keyring_failed, "the keyring stayed locked");
  }
  return {};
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
