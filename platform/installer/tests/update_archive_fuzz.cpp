// Fuzz target for the update archive reader: any input is refused or read into members that stay
// inside the input, have plain relative names given once, and come after their parent folders.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <span>
#include <string>

#include "update_archive.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  const auto entries = platform::installer::read_update_archive(input);
  if (!entries) {
    return 0;
  }
  check(size % 512 == 0);
  std::set<std::string> names;
  std::set<std::string> folders;
  for (const auto& entry : *entries) {
    std::size_t start = 0;
    while (true) {
      const std::size_t end = entry.path.find('/', start);
      const std::string component = entry.path.substr(start, end - start);
      check(!component.empty() && component != "." && component != "..");
      if (end == std::string::npos) {
        break;
      }
      start = end + 1;
    }
    check(names.insert(entry.path).second);
    const std::size_t slash = entry.path.rfind('/');
    check(slash == std::string::npos || folders.contains(entry.path.substr(0, slash)));
    if (entry.directory) {
      folders.insert(entry.path);
      check(entry.data.empty());
    }
    check(entry.data.empty() ||
          (entry.data.data() >= data && entry.data.data() + entry.data.size() <= data + size));
  }
  return 0;
}
