// Test-only helpers for suites that run under tests/keyring/with-private-keyring.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <string>

namespace platform::secrets::testing {

// Requires the set-up the wrapper announces ("keyring", "service", "bus" or "none"); anything else
// fails before the keyring is touched, so a run outside the wrapper never reaches a real keyring.
class UnderWrapper : public ::testing::Test {
 protected:
  explicit UnderWrapper(std::string mode) : mode_(std::move(mode)) {}
  void SetUp() override;

 private:
  std::string mode_;
};

// Locks the default collection as a screen lock would; the keyring asks nobody for this.
void lock_default_collection();

// Unlocks the default collection, asking for the password as a user's unlock would.
void unlock_default_collection();

// The password the wrappers' keyrings are created and unlocked with.
inline constexpr const char* kTestKeyringPassword = "veltaro-test-keyring";

// A gnome-keyring daemon of the case's own, on the bare bus of `with-private-keyring --bus-only`,
// whose unlock prompts go to GCR's mock prompter inside this process instead of a window: the case
// says beforehand how each prompt is answered, in order. The daemon's login collection is created
// and unlocked with kTestKeyringPassword.
class PromptingKeyring {
 public:
  PromptingKeyring() = default;
  // Ends the daemon by its process id, then the prompter.
  ~PromptingKeyring();
  PromptingKeyring(const PromptingKeyring&) = delete;
  PromptingKeyring& operator=(const PromptingKeyring&) = delete;

  // Starts the prompter, then the daemon, and returns once the daemon owns the secret service's
  // bus name (before that, a libsecret call would have the bus start a daemon of its own).
  void start();
  // Ends the daemon and starts another without a password, as after a new login without the
  // keyring unlocked: the collection on disk is locked and nothing of it is in memory.
  void restart_locked();

  void answer_with_password(const std::string& password);
  void dismiss();
  // Every later answer comes this long after its prompt opens.
  void delay_answers(std::chrono::milliseconds delay);
  // Whether an answer prepared beforehand is still unused.
  bool expecting() const;

 private:
  void start_daemon(bool unlock);
  void stop_daemon();

  bool prompter_started_ = false;
  std::string prompter_;
  pid_t daemon_ = -1;
};

// Whether the default collection is locked now (asked without unlocking anything).
bool default_collection_locked();

}  // namespace platform::secrets::testing
