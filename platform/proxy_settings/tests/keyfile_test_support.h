// Test support for the desktop settings tests: the checks that keep them on a private settings
// store, and the gsettings tool run as another process.
#pragma once

#include <string>

namespace proxy_settings_test {

// Empty when GSETTINGS_BACKEND is "keyfile" and XDG_CONFIG_HOME names a folder other than the
// user's own configuration folder; otherwise why the tests must not run.
std::string private_store_problem();

// Deletes the private store's keyfile, so that every key reads its default. Call it before the
// process creates any settings object.
void clear_private_store();

// Runs `gsettings set <schema> <key> <value>` as a child process with this process's environment
// and waits for it, 10 s at most. Empty on success, otherwise what went wrong.
std::string gsettings_set(const std::string& schema, const std::string& key,
                          const std::string& value);

}  // namespace proxy_settings_test
