// Test-only helpers for suites under the private keyring.
#include "keyring_test_support.h"

#include <libsecret/secret.h>

#include <cstdlib>

namespace platform::secrets::testing {

void UnderWrapper::SetUp() {
  const char* actual = std::getenv("VELTARO_TEST_KEYRING");
  ASSERT_TRUE(actual != nullptr && mode_ == actual)
      << "run this suite through tests/keyring/with-private-keyring"
      << (mode_ == "keyring" ? "" : " --" + std::string(mode_ == "none" ? "no-bus" : "service"));
}

void lock_default_collection() {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  ASSERT_NE(service, nullptr) << error->message;
  SecretCollection* collection = secret_collection_for_alias_sync(
      service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  ASSERT_NE(collection, nullptr) << (error ? error->message : "no default collection");
  GList* objects = g_list_append(nullptr, collection);
  const gint locked = secret_service_lock_sync(service, objects, nullptr, nullptr, &error);
  g_list_free(objects);
  g_object_unref(collection);
  g_object_unref(service);
  ASSERT_EQ(error, nullptr) << error->message;
  ASSERT_EQ(locked, 1);
}

}  // namespace platform::secrets::testing
