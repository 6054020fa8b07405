// The script every application page gets before its own, compiled in from page_bridge.js.
#include "platform/shell/page_bridge.h"

namespace platform::shell {

std::string_view page_bridge_script() {
  static constexpr std::string_view kScript =
#include "page_bridge_js.inc"
      ;
  return kScript;
}

}  // namespace platform::shell
