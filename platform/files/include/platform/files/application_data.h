// Where the application keeps its data: the XDG data home and the application's folder in it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform::files {

// The user's data home: $XDG_DATA_HOME when it is an absolute path, else $HOME/.local/share when
// $HOME is one; trailing slashes removed. Nothing when neither gives an absolute path.
std::optional<std::string> data_home_directory();

// The application data folder: the data home joined with the application identifier. Nothing
// without a data home or when the identifier is not one plain folder name.
std::optional<std::string> application_data_directory(std::string_view identifier);

}  // namespace platform::files
