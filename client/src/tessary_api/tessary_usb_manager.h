// TessaryUsbManager: the companion-device link manager, registered by the setup step.
#pragma once

#include "common/error.h"

namespace client {

// On this platform the manager only exists in its unsupported state: neither an owner side nor a
// device link, just the problem code that the device commands answer.
struct TessaryUsbManager {
  common::Code problem{"tessary_platform_unsupported"};
};

}  // namespace client
