// The fixture and replay runs: the built-in speech fixture (or a synthetic tone) through a fresh
// worker, the data it leaves for the layer manifest, and the two commands that play back built-in
// animation data.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "animation_worker/async_worker_session.h"
#include "common/error.h"
#include "common/sha256.h"
#include "kit/asio.h"
#include "lib/app.h"
#include "morvek/animation_pack.h"
#include "morvek/client_status.h"
#include "morvek/morvek_request.h"
#include "platform/shell/invoke.h"
#include "skeletal_trace/layer_manifest.h"

namespace client::animation {

// The synthetic tone used when the speech fixture is absent or refused: 41125 samples at 15000 Hz,
// 0.2 x sin(i x 0.092153385) in 32-bit floats (220 Hz).
inline constexpr std::size_t kToneSamples = 41125;
inline constexpr std::uint32_t kFixtureRunEpoch = 1;

std::vector<float> synthetic_tone();

// What a fixture run gives back.
struct FixtureRun {
  std::vector<PoseFramePacket> packets;  // in arrival order, each payload 22992 bytes
  std::uint64_t chunks = 0;              // PCM packets pushed
  std::uint64_t samples_pushed = 0;
  common::Sha256Digest input_sha256{};  // of the input samples, each as its 4 LE bytes
  std::uint64_t input_samples = 0;
  std::uint32_t from_fixture = 0;  // 1: the speech fixture file; 0: the synthetic tone
};

// What a fixture run is made with; the defaults are the product's: the pack check against the
// built-in catalog digest, and the worker client loop on the real process operations.
struct FixtureRunDeps {
  std::function<common::Expected<VerifiedAnimationPack, PackFailure>(std::string_view)> verify_pack;
  OwnerLoop owner_loop;
};

FixtureRunDeps product_fixture_run_deps();

// The code a worker-client status becomes for the fixture commands.
common::Code fixture_status_code(ClientStatus status);

// Runs the fixture utterance through a fresh worker (epoch 1). Fails with
// "animation_not_installed", "animation_failed", "animation_cancelled", "animation_invalid_reply"
// or "animation_no_output".
kit::Task<common::Expected<FixtureRun, common::Code>> run_fixture_through_worker(
    std::string resource_dir, FixtureRunDeps deps = product_fixture_run_deps());

// The run's layer manifest: its packets and request ids, the epoch {0, 0, 0, the first packet's
// epoch}, the input digest and counts, the outcome complete.
ManifestResult<LayerManifest> collect_manifest_inputs(const FixtureRun& run,
                                                      std::uint64_t created_at_unix_ms);

// Milliseconds since 1970-01-01 00:00 UTC; 0 when the clock is earlier.
std::uint64_t unix_time_ms();

// The command bodies, for a resource directory that was (or was not) found; the creation time is
// taken from `created_at` once the run has ended.
kit::Task<platform::shell::Reply> fixture_run_reply(std::optional<std::string> resource_dir,
                                                    FixtureRunDeps deps,
                                                    std::function<std::uint64_t()> created_at);
platform::shell::Reply replay_run_reply(
    const std::optional<std::string>& resource_dir,
    const std::function<common::Expected<VerifiedAnimationPack, PackFailure>(std::string_view)>&
        verify_pack,
    const common::Sha256Digest& replay_sha256);

// The commands animation_fixture_run and animation_replay_run.
kit::Task<platform::shell::Reply> animation_fixture_run(App* app);
platform::shell::Reply animation_replay_run(App* app);

}  // namespace client::animation
