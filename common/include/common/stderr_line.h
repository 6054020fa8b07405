// Diagnostic lines on standard error, each written whole by one write so lines never interleave.
#pragma once

#include <string_view>

namespace common {

// Writes text followed by a newline to fd in one write call (continuing only if the kernel takes
// part of it). Returns false when the line could not be written whole.
bool write_line(int fd, std::string_view text);

// write_line to standard error.
bool write_stderr_line(std::string_view text);

}  // namespace common
