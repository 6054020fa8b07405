// The PAC helper libraries: the script texts every new PAC engine evaluates before a PAC script.
#pragma once

#include <string_view>

namespace quellor {

// "pac_helpers.js": the classic PAC functions (host-name and network tests, shell patterns, date
// and time ranges) and console.log.
std::string_view pac_helpers_text();

// "pac_helpers_ms.js": the IPv6-aware Ex family.
std::string_view pac_helpers_ms_text();

}  // namespace quellor
