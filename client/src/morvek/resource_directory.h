// The application's resource directory: the folder that holds the running client program, where
// the animation pack and the fixtures are installed.
#pragma once

#include <optional>
#include <string>

namespace client::animation {

// The folder of the running program as the kernel reports it (/proc/self/exe, never argv[0]);
// empty when it cannot be read, does not fit, or is not an absolute path.
std::optional<std::string> application_resource_directory();

}  // namespace client::animation
