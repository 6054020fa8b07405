// One write per diagnostic line.
#include "common/stderr_line.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace common {

// The text and its newline go into one buffer so that a full write sends the line in a single
// call.
bool write_line(int fd, std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) {
        // A write cut short by a signal is retried; any other error returns false, perhaps after
        // part of the line went out.
        continue;
      }
      return false;
    }
    p += n;
    // A short write only moves the pointer on, and the loop sends the rest.
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

bool write_stderr_line(std::string_view text) { return write_line(STDERR_FILENO, text); }

}  // namespace common
