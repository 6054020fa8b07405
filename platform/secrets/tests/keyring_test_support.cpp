// Test-only helpers for suites under the private keyring.
#include "keyring_test_support.h"

#define GCR_API_SUBJECT_TO_CHANGE
#include <gcr/gcr-base.h>
#include <libsecret/secret.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>

namespace platform::secrets::testing {

namespace {

constexpr const char* kSecretsBusName = "org.freedesktop.secrets";
constexpr std::chrono::seconds kDaemonReadyDeadline{20};

std::string wrapper_option(const std::string& mode) {
  if (mode == "none") {
    return " --no-bus";
  }
  if (mode == "service") {
    return " --service PROGRAM";
  }
  if (mode == "bus") {
    return " --bus-only";
  }
  return "";
}

// Asks the bus without activating anything.
bool name_has_owner(GDBusConnection* bus, const char* name) {
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      nullptr);
  if (reply == nullptr) {
    return false;
  }
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned != FALSE;
}

// Waits until the bus sees the secret service's name owned (or released), up to the daemon's
// deadline; false then. While it waits for an owner, `daemon` must not end first.
::testing::AssertionResult await_secrets_owner(bool owned, pid_t daemon = -1) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    const std::string message = error->message;
    g_error_free(error);
    return ::testing::AssertionFailure() << message;
  }
  const auto until = std::chrono::steady_clock::now() + kDaemonReadyDeadline;
  bool reached = false;
  bool ended = false;
  while (!reached && !ended && std::chrono::steady_clock::now() < until) {
    reached = name_has_owner(bus, kSecretsBusName) == owned;
    if (!reached) {
      ended = daemon > 0 && waitpid(daemon, nullptr, WNOHANG) != 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  g_object_unref(bus);
  if (reached) {
    return ::testing::AssertionSuccess();
  }
  if (ended) {
    return ::testing::AssertionFailure() << "gnome-keyring-daemon ended";
  }
  return ::testing::AssertionFailure()
         << kSecretsBusName << (owned ? " has no owner" : " still has an owner");
}

}  // namespace

void UnderWrapper::SetUp() {
  const char* actual = std::getenv("VELTARO_TEST_KEYRING");
  ASSERT_TRUE(actual != nullptr && mode_ == actual)
      << "run this suite through tests/keyring/with-private-keyring" << wrapper_option(mode_);
}

namespace {

// Locks the default collection, which asks nobody, or unlocks it, which goes through the keyring's
// prompter as a user's unlock does.
void set_default_collection_locked(bool lock) {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  ASSERT_NE(service, nullptr) << error->message;
  SecretCollection* collection = secret_collection_for_alias_sync(
      service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  ASSERT_NE(collection, nullptr) << (error ? error->message : "no default collection");
  GList* objects = g_list_append(nullptr, collection);
  const gint changed = lock ? secret_service_lock_sync(service, objects, nullptr, nullptr, &error)
                            : secret_service_unlock_sync(service, objects, nullptr, nullptr, &error);
  g_list_free(objects);
  g_object_unref(collection);
  g_object_unref(service);
  ASSERT_EQ(error, nullptr) << error->message;
  ASSERT_EQ(changed, 1);
}

}  // namespace

void lock_default_collection() { set_default_collection_locked(true); }

void unlock_default_collection() { set_default_collection_locked(false); }

bool default_collection_locked() {
  // Asked of the service itself: a libsecret proxy's cached property may miss the last change.
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  EXPECT_NE(bus, nullptr) << error->message;
  if (bus == nullptr) {
    g_error_free(error);
    return false;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, kSecretsBusName, "/org/freedesktop/secrets/aliases/default",
      "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  g_object_unref(bus);
  EXPECT_NE(reply, nullptr) << error->message;
  if (reply == nullptr) {
    g_error_free(error);
    return false;
  }
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  const bool locked = g_variant_get_boolean(value) != FALSE;
  g_variant_unref(value);
  g_variant_unref(reply);
  return locked;
}

PromptingKeyring::~PromptingKeyring() {
  if (daemon_ > 0) {
    kill(daemon_, SIGTERM);
    waitpid(daemon_, nullptr, 0);
  }
  if (prompter_started_) {
    gcr_mock_prompter_stop();
  }
}

void PromptingKeyring::start() {
  const char* prompter = gcr_mock_prompter_start();
  ASSERT_NE(prompter, nullptr);
  prompter_started_ = true;
  prompter_ = prompter;
  ASSERT_NO_FATAL_FAILURE(start_daemon(true));
}

void PromptingKeyring::restart_locked() {
  ASSERT_GT(daemon_, 0);
  ASSERT_NO_FATAL_FAILURE(stop_daemon());
  // The program starts anew too: libsecret's shared proxy would still name the daemon just ended.
  secret_service_disconnect();
  ASSERT_NO_FATAL_FAILURE(start_daemon(false));
}

void PromptingKeyring::stop_daemon() {
  kill(daemon_, SIGTERM);
  waitpid(daemon_, nullptr, 0);
  daemon_ = -1;
  // The bus may not have seen the connection close yet; until it has, the next daemon would find
  // the name taken, and a libsecret call in between would have the bus start one of its own.
  ASSERT_TRUE(await_secrets_owner(false));
}

void PromptingKeyring::start_daemon(bool unlock) {
  gchar** environment =
      g_environ_setenv(g_get_environ(), "GNOME_KEYRING_TEST_PROMPTER", prompter_.c_str(), TRUE);
  const gchar* unlocked_argv[] = {"gnome-keyring-daemon", "--foreground", "--unlock",
                                  "--components=secrets", nullptr};
  const gchar* locked_argv[] = {"gnome-keyring-daemon", "--foreground", "--components=secrets",
                                nullptr};
  GPid pid = 0;
  gint input = -1;
  GError* error = nullptr;
  const gboolean spawned = g_spawn_async_with_pipes(
      nullptr, const_cast<gchar**>(unlock ? unlocked_argv : locked_argv), environment,
      static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD |
                               G_SPAWN_STDOUT_TO_DEV_NULL),
      nullptr, nullptr, &pid, &input, nullptr, nullptr, &error);
  g_strfreev(environment);
  ASSERT_TRUE(spawned) << error->message;
  daemon_ = pid;
  // --unlock reads the password up to the end of its input.
  const std::size_t length = unlock ? std::strlen(kTestKeyringPassword) : 0;
  const ssize_t written = write(input, kTestKeyringPassword, length);
  close(input);
  ASSERT_EQ(written, static_cast<ssize_t>(length));

  ASSERT_TRUE(await_secrets_owner(true, daemon_));
}

void PromptingKeyring::answer_with_password(const std::string& password) {
  gcr_mock_prompter_expect_password_ok(password.c_str(), nullptr);
}

void PromptingKeyring::dismiss() {
  gcr_mock_prompter_expect_password_cancel();
}

void PromptingKeyring::delay_answers(std::chrono::milliseconds delay) {
  gcr_mock_prompter_set_delay_msec(static_cast<guint>(delay.count()));
}

bool PromptingKeyring::expecting() const {
  return gcr_mock_prompter_is_expecting() != FALSE;
}

}  // namespace platform::secrets::testing
