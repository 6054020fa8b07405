// The keyring-held key against real Secret Service set-ups: a private gnome-keyring, no session
// bus, and a service that never answers. Each suite runs only under its own set-up (see
// tests/keyring/with-private-keyring), so a run outside it can never touch a real keyring.
#include "platform/secrets/keyring_key_provider.h"

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "common/base64.h"
#include "keyring_test_support.h"
#include "memory_key_provider.h"
#include "platform/secrets/protection.h"

namespace platform::secrets {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::lock_default_collection;
using testing::UnderWrapper;

constexpr const char* kSchemaName = "app.veltaro.desktop";
constexpr std::string_view kLabel = "veltaro token file sealing label, version 1.0";
const Bytes kToken = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k',
                      'l', 'm', 'n', 'o', 'p', 'q', 'r', 's', 't', '=', '='};

// Direct libsecret access to the same item the provider uses, to look behind its back.
struct KeyItem {
  SecretSchema schema{};
  GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);

  KeyItem() {
    schema.name = kSchemaName;
    schema.flags = SECRET_SCHEMA_NONE;
    schema.attributes[0] = {"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING};
    g_hash_table_insert(attributes, const_cast<char*>("purpose"), const_cast<char*>("token-file"));
  }
  ~KeyItem() { g_hash_table_unref(attributes); }

  std::optional<std::string> text() const {
    GError* error = nullptr;
    gchar* found = secret_password_lookupv_sync(&schema, attributes, nullptr, &error);
    EXPECT_EQ(error, nullptr) << error->message;
    std::optional<std::string> out;
    if (found != nullptr) {
      out = found;
      secret_password_free(found);
    }
    return out;
  }

  void store(const std::string& value) const {
    GError* error = nullptr;
    EXPECT_TRUE(secret_password_storev_sync(&schema, attributes, SECRET_COLLECTION_DEFAULT, "test",
                                            value.c_str(), nullptr, &error));
    EXPECT_EQ(error, nullptr) << error->message;
  }

  // Counts matching items without unlocking anything, so locked items count too.
  std::size_t count() const {
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    EXPECT_NE(service, nullptr) << error->message;
    GList* items =
        secret_service_search_sync(service, &schema, attributes, SECRET_SEARCH_ALL, nullptr, &error);
    EXPECT_EQ(error, nullptr) << error->message;
    const std::size_t n = g_list_length(items);
    g_list_free_full(items, g_object_unref);
    g_object_unref(service);
    return n;
  }
};

bool is_base64_key(const std::optional<std::string>& text) {
  if (!text) {
    return false;
  }
  auto decoded = common::base64_decode(*text);
  return decoded && decoded->size() == kKeySize;
}

// A blob the keyring's key cannot open but whose envelope is sound, so opening reaches the keyring.
Bytes foreign_blob() {
  testing::MemoryKeyProvider other;
  return protect(other, kToken, kLabel).value();
}

// Without a usable keyring both directions fail; only a keyring that never answers fails by the
// deadline, every other set-up at once.
void expect_fails_both_ways(KeyringKeyProvider& keys, const Bytes& blob, bool by_deadline) {
  auto sealed = protect(keys, kToken, kLabel);
  ASSERT_FALSE(sealed.has_value());
  EXPECT_EQ(sealed.error(), ProtectionError::protect_failed);
  auto opened = unprotect(keys, blob, kLabel);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), ProtectionError::unprotect_failed);

  for (KeyAccess access : {KeyAccess::create_if_missing, KeyAccess::existing_only}) {
    auto key = keys.key(access);
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error().kind == KeyFailure::deadline_passed, by_deadline) << key.error().detail;
  }
}

class KeyringProtection : public UnderWrapper {
 protected:
  KeyringProtection() : UnderWrapper("keyring") {}
  KeyItem item;
};

TEST_F(KeyringProtection, FirstProtectCreatesTheKeyAndAnotherProviderOpensWithIt) {
  ASSERT_EQ(item.count(), 0u);
  KeyringKeyProvider first(kSchemaName);
  auto blob = protect(first, kToken, kLabel);
  ASSERT_TRUE(blob.has_value());
  const std::optional<std::string> stored = item.text();
  ASSERT_TRUE(is_base64_key(stored));
  EXPECT_EQ(item.count(), 1u);

  KeyringKeyProvider second(kSchemaName);
  auto opened = unprotect(second, *blob, kLabel);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(Bytes(opened->begin(), opened->end()), kToken);

  // A later seal uses the stored key and leaves it alone.
  auto again = protect(second, kToken, kLabel);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(item.text(), stored);
  EXPECT_TRUE(unprotect(first, *again, kLabel).has_value());
}

TEST_F(KeyringProtection, OpeningNeverCreatesAKey) {
  KeyringKeyProvider keys(kSchemaName);
  EXPECT_FALSE(unprotect(keys, foreign_blob(), kLabel).has_value());
  auto key = keys.key(KeyAccess::existing_only);
  ASSERT_FALSE(key.has_value());
  EXPECT_EQ(key.error().kind, KeyFailure::not_found);
  EXPECT_EQ(item.count(), 0u);
}

TEST_F(KeyringProtection, MalformedKeyIsReplacedWhenSealingAndRefusedWhenOpening) {
  KeyringKeyProvider keys(kSchemaName);
  const std::string bytes31 = common::base64_encode(Bytes(31, 7));
  const std::string bytes33 = common::base64_encode(Bytes(33, 7));
  for (const std::string& malformed : {std::string("not base64 at all"), std::string("QUJD"),
                                       bytes31, bytes33, std::string("")}) {
    SCOPED_TRACE(malformed);
    item.store(malformed);
    auto key = keys.key(KeyAccess::existing_only);
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error().kind, KeyFailure::malformed);
    EXPECT_FALSE(unprotect(keys, foreign_blob(), kLabel).has_value());
    EXPECT_EQ(item.text(), malformed);

    auto blob = protect(keys, kToken, kLabel);
    ASSERT_TRUE(blob.has_value());
    EXPECT_TRUE(is_base64_key(item.text()));
    EXPECT_EQ(item.count(), 1u);
    EXPECT_TRUE(unprotect(keys, *blob, kLabel).has_value());
  }
}

TEST_F(KeyringProtection, LockedKeyringFailsBothWaysAndCreatesNoKey) {
  lock_default_collection();
  KeyringKeyProvider keys(kSchemaName);
  expect_fails_both_ways(keys, foreign_blob(), false);
  EXPECT_EQ(item.count(), 0u);
}

// A key that is there but locked away is not a first run: opening fails, sealing makes no second
// key.
TEST_F(KeyringProtection, LockedKeyringWithAKeyStillFailsBothWays) {
  KeyringKeyProvider keys(kSchemaName);
  auto blob = protect(keys, kToken, kLabel);
  ASSERT_TRUE(blob.has_value());
  lock_default_collection();
  expect_fails_both_ways(keys, *blob, false);
  EXPECT_EQ(item.count(), 1u);
}

class KeyringWithoutBus : public UnderWrapper {
 protected:
  KeyringWithoutBus() : UnderWrapper("none") {}
};

TEST_F(KeyringWithoutBus, FailsBothWays) {
  KeyringKeyProvider keys(kSchemaName);
  expect_fails_both_ways(keys, foreign_blob(), false);
}

class KeyringNeverAnswers : public UnderWrapper {
 protected:
  KeyringNeverAnswers() : UnderWrapper("service") {}
};

// Unbounded, each call would wait out two D-Bus timeouts of 25 s.
TEST_F(KeyringNeverAnswers, DeadlineEndsTheKeyringStep) {
  KeyringKeyProvider keys(kSchemaName, std::chrono::seconds(1));
  expect_fails_both_ways(keys, foreign_blob(), true);
}

}  // namespace
}  // namespace platform::secrets
