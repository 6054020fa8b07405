// The recorded-replay digest compiled in from the file this build laid out; only this file sees
// the generated header.
#include "animation_fixture/fixture_files.h"
#include "generated/replay_fixture_digest.h"

namespace client::animation {

const common::Sha256Digest& built_in_replay_frames_sha256() {
  return generated::kReplayFramesSha256;
}

}  // namespace client::animation
