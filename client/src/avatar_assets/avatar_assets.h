// AvatarAssets: the one-permit gate that serialises reads of the avatar pack.
#pragma once

#include "kit/semaphore.h"

namespace client {

struct AvatarAssets {
  kit::Semaphore gate{1};
};

}  // namespace client
