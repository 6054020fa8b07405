// Where the running worker program lies: its own path and the folder its runtime and resources
// sit in.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace morvek {

// The longest program path the worker accepts, in bytes, terminator included: a path that fills
// the buffer may have been cut, and a cut path would name another folder.
inline constexpr std::size_t kExecutablePathBufferSize = 32768;

// The running program's own path, from the kernel's link /proc/self/exe (never argv[0], which the
// starter chooses). Empty when it cannot be read or does not fit the buffer.
std::optional<std::string> read_executable_path();

// The folder that holds `path`: its last component and the separators before it removed, "/" kept
// when nothing else is left. A path without any "/" has no folder and gives "".
std::string parent_folder(std::string_view path);

// `folder` and `name` joined by exactly one "/"; an empty folder leaves `name` as it is (relative,
// so that no later check takes it for a folder under "/").
std::string join_path(std::string_view folder, std::string_view name);

}  // namespace morvek
