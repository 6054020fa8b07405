// Test-only helpers for suites that run under tests/keyring/with-private-keyring.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace platform::secrets::testing {

// Requires the set-up the wrapper announces ("keyring", "service" or "none"); anything else fails
// before the keyring is touched, so a run outside the wrapper never reaches a real keyring.
class UnderWrapper : public ::testing::Test {
 protected:
  explicit UnderWrapper(std::string mode) : mode_(std::move(mode)) {}
  void SetUp() override;

 private:
  std::string mode_;
};

// Locks the default collection as a screen lock would; the keyring asks nobody for this.
void lock_default_collection();

}  // namespace platform::secrets::testing
