// The keyring-held key against real Secret Service set-ups: a private gnome-keyring, one whose
// unlock prompts the case answers, no session bus, and a service that never answers. Each suite
// runs only under its own set-up (see tests/keyring/with-private-keyring), so a run outside it can
// never touch a real keyring.
#include "platform/secrets/keyring_key_provider.h"

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "common/base64.h"
#include "keyring_test_support.h"
#include "memory_key_provider.h"
#include "platform/secrets/protection.h"

namespace platform::secrets {

void PrintTo(KeyAccess access, std::ostream* out) {
  *out << (access == KeyAccess::existing_only ? "existing_only" : "create_if_missing");
}

namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::default_collection_locked;
using testing::kTestKeyringPassword;
using testing::lock_default_collection;
using testing::PromptingKeyring;
using testing::UnderWrapper;
using testing::unlock_default_collection;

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

// How the keyring came to be locked: by a screen lock during the login, with the collection's
// items still listed; or by a new login that did not unlock it, where a locked collection lists
// nothing at all.
enum class Locked { by_screen_lock, by_new_login };

std::string locked_name(Locked locked) {
  return locked == Locked::by_screen_lock ? "ByScreenLock" : "ByNewLogin";
}

void PrintTo(Locked locked, std::ostream* out) {
  *out << locked_name(locked);
}

// Reading the key asks the user to unlock the keyring, as storing one does; here the case plays
// the user. Each case starts with a key sealed into the keyring's default collection.
class KeyringUnlockPrompt : public UnderWrapper {
 protected:
  KeyringUnlockPrompt() : UnderWrapper("bus") {}

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(UnderWrapper::SetUp());
    ASSERT_NO_FATAL_FAILURE(keyring.start());
    KeyringKeyProvider keys(kSchemaName);
    auto sealed = protect(keys, kToken, kLabel);
    ASSERT_TRUE(sealed.has_value());
    blob = *sealed;
    stored = item.text();
    ASSERT_TRUE(is_base64_key(stored));
  }

  void lock(Locked how) {
    if (how == Locked::by_screen_lock) {
      ASSERT_NO_FATAL_FAILURE(lock_default_collection());
    } else {
      ASSERT_NO_FATAL_FAILURE(keyring.restart_locked());
    }
    ASSERT_TRUE(default_collection_locked());
  }

  // Unlocks with the right password and checks that the key sealed at the start is the only one.
  void expect_only_the_first_key() {
    keyring.answer_with_password(kTestKeyringPassword);
    ASSERT_NO_FATAL_FAILURE(unlock_default_collection());
    EXPECT_EQ(item.count(), 1u);
    EXPECT_EQ(item.text(), stored);
  }

  PromptingKeyring keyring;
  KeyItem item;
  Bytes blob;
  std::optional<std::string> stored;
};

class KeyringUnlockPromptAnswered : public KeyringUnlockPrompt,
                                    public ::testing::WithParamInterface<Locked> {};

TEST_P(KeyringUnlockPromptAnswered, TheRightPasswordReleasesTheKeySealedBeforeTheLock) {
  ASSERT_NO_FATAL_FAILURE(lock(GetParam()));
  keyring.answer_with_password(kTestKeyringPassword);
  KeyringKeyProvider keys(kSchemaName);
  auto opened = unprotect(keys, blob, kLabel);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(Bytes(opened->begin(), opened->end()), kToken);
  EXPECT_FALSE(keyring.expecting());
  EXPECT_FALSE(default_collection_locked());
  EXPECT_EQ(item.count(), 1u);
  EXPECT_EQ(item.text(), stored);
}

INSTANTIATE_TEST_SUITE_P(Lock, KeyringUnlockPromptAnswered,
                         ::testing::Values(Locked::by_screen_lock, Locked::by_new_login),
                         [](const ::testing::TestParamInfo<Locked>& info) {
                           return locked_name(info.param);
                         });

// The user may turn the prompt away while opening or while sealing. Either way the keyring stays
// locked and that is a failure, not a missing key: sealing must not store a new key over the one
// the keyring holds, which would also prompt again (a second prompt here would be answered).
class KeyringUnlockPromptDismissed
    : public KeyringUnlockPrompt,
      public ::testing::WithParamInterface<std::tuple<Locked, KeyAccess>> {};

TEST_P(KeyringUnlockPromptDismissed, FailsOnceAndKeepsTheKey) {
  const auto [how, access] = GetParam();
  ASSERT_NO_FATAL_FAILURE(lock(how));
  keyring.dismiss();
  keyring.answer_with_password(kTestKeyringPassword);
  KeyringKeyProvider keys(kSchemaName);
  auto key = keys.key(access);
  ASSERT_FALSE(key.has_value());
  EXPECT_EQ(key.error().kind, KeyFailure::keyring_failed) << key.error().detail;
  EXPECT_TRUE(keyring.expecting());
  EXPECT_TRUE(default_collection_locked());
  expect_only_the_first_key();
}

INSTANTIATE_TEST_SUITE_P(
    Lock, KeyringUnlockPromptDismissed,
    ::testing::Combine(::testing::Values(Locked::by_screen_lock, Locked::by_new_login),
                       ::testing::Values(KeyAccess::existing_only, KeyAccess::create_if_missing)),
    [](const ::testing::TestParamInfo<std::tuple<Locked, KeyAccess>>& info) {
      return locked_name(std::get<0>(info.param)) +
             (std::get<1>(info.param) == KeyAccess::existing_only ? "Opening" : "Sealing");
    });

// A prompt left open ends with the keyring step's deadline, like a keyring that never answers.
// The deadline leaves the look-ups before the unlock seconds to spare, so that the prompt is open
// when it passes however slowly the machine runs. The prompt is answered only a minute in, long
// after the deadline and the grace for a dismissal that follows it: an unlock that waited for the
// answer would end then, and still by the deadline's failure, so the time the call took tells.
TEST_F(KeyringUnlockPrompt, APromptLeftOpenEndsAtTheDeadline) {
  constexpr auto kAnswerDelay = std::chrono::seconds(60);
  ASSERT_NO_FATAL_FAILURE(lock(Locked::by_new_login));
  keyring.delay_answers(kAnswerDelay);
  keyring.answer_with_password(kTestKeyringPassword);
  KeyringKeyProvider keys(kSchemaName, std::chrono::seconds(3));
  const auto started = std::chrono::steady_clock::now();
  auto key = keys.key(KeyAccess::existing_only);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(key.has_value());
  EXPECT_EQ(key.error().kind, KeyFailure::deadline_passed) << key.error().detail;
  // A hang guard half way to the answer, far above the deadline and its grace on a loaded machine.
  EXPECT_LT(took, kAnswerDelay / 2) << "the unlock waited for the prompt's answer";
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
