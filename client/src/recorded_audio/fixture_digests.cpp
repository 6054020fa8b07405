// The recorded-fixture digests compiled in from the files this build laid out; only this file sees
// the generated header.
#include "generated/recorded_fixture_digests.h"
#include "recorded_audio/recorded_fixtures.h"

namespace client::animation {

const common::Sha256Digest& built_in_recorded_audio_sha256() {
  return generated::kRecordedAudioSha256;
}

const common::Sha256Digest& built_in_recorded_history_sha256() {
  return generated::kRecordedHistorySha256;
}

}  // namespace client::animation
