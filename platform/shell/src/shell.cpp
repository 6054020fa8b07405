// The shell of this build.
#include <utility>

#include "platform/shell/headless_shell.h"

namespace platform::shell {

// Returns a headless shell whose banner, written to stderr when run starts, says that no window
// can open.
std::unique_ptr<Shell> make_default_shell() {
  HeadlessOptions options;
  options.banner =
      "running without a window shell yet: no window can open, so the program ends once it is up";
  return std::make_unique<HeadlessShell>(std::move(options));
}

}  // namespace platform::shell
