// The fixture run through a fresh worker, its manifest inputs, and the fixture and replay commands.
#include "animation_fixture/fixture_run.h"

#include <chrono>
#include <cmath>
#include <utility>

#include "animation_fixture/fixture_files.h"
#include "animation_pcm/animation_results.h"
#include "common/little_endian.h"
#include "common/stderr_line.h"
#include "morvek/resource_directory.h"
#include "native_api/replies.h"

namespace client::animation {

namespace {

// Codes the commands reject with; kFailed covers every worker-client status without a code of its
// own, and the two replay codes are used only by replay_run_reply.
constexpr common::Code kResourceDirUnavailable{"resource_dir_unavailable"};
constexpr common::Code kNotInstalled{"animation_not_installed"};
constexpr common::Code kFailed{"animation_failed"};
constexpr common::Code kCancelled{"animation_cancelled"};
constexpr common::Code kInvalidReply{"animation_invalid_reply"};
constexpr common::Code kNoOutput{"animation_no_output"};
constexpr common::Code kReplayInvalid{"animation_replay_invalid"};
constexpr common::Code kReplayMissing{"animation_replay_missing"};

// Prefix of the single stderr line that carries the manifest JSON after a successful fixture run;
// the JSON text follows it directly.
constexpr std::string_view kManifestLinePrefix = "p0l-manifest ";

// Hashes each sample as its four little-endian float bytes, so the digest depends on the byte
// order written and not on the host; the synthetic tone's 41125 samples hash as 164500 bytes.
common::Sha256Digest samples_sha256(std::span<const float> samples) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(samples.size() * 4);
  for (const float s : samples) {
    common::append_le<float>(bytes, s);
  }
  return common::sha256(bytes);
}

// The close status of a run whose call succeeded: only cancelled, closed and a missing pack have
// codes of their own.
std::optional<common::Code> close_status_code(ClientStatus status) {
  // Differs from fixture_status_code only in turning ok into no code, since here the status comes
  // from a close that ran after a successful call.
  switch (status) {
    case ClientStatus::ok:
      return std::nullopt;
    case ClientStatus::cancelled:
    case ClientStatus::closed:
      return kCancelled;
    case ClientStatus::product_binding_unavailable:
      return kNotInstalled;
    default:
      return kFailed;
  }
}

}  // namespace

// Each value depends only on its index and is scaled by 0.2, so every sample lies within [-0.2,
// 0.2] and a tone run always feeds the worker the same input.
std::vector<float> synthetic_tone() {
  std::vector<float> tone(kToneSamples);
  for (std::size_t i = 0; i < tone.size(); ++i) {
    tone[i] = 0.2f * std::sin(static_cast<float>(i) * 0.092153385f);
  }
  return tone;
}

// The product's dependencies: the real pack check and the worker owner loop; callers of
// run_fixture_through_worker may pass a FixtureRunDeps of their own instead.
FixtureRunDeps product_fixture_run_deps() {
  return FixtureRunDeps{
      [](std::string_view resource_dir) { return verify_animation_pack(resource_dir); },
      worker_owner_loop()};
}

// Used for failures of the session open and of the utterance call; an ok reaching this switch
// would still become kFailed through the default case.
common::Code fixture_status_code(ClientStatus status) {
  switch (status) {
    case ClientStatus::product_binding_unavailable:
      return kNotInstalled;
    case ClientStatus::cancelled:
    case ClientStatus::closed:
      return kCancelled;
    default:
      return kFailed;
  }
}

kit::Task<common::Expected<FixtureRun, common::Code>> run_fixture_through_worker(
    std::string resource_dir, FixtureRunDeps deps) {
  // The pack is checked before anything else is read, so a missing or refused pack fails as
  // animation_not_installed without reading the fixture or starting a worker.
  auto pack = deps.verify_pack(resource_dir);
  if (!pack) {
    co_return common::fail(kNotInstalled);
  }

  FixtureRun run;
  std::optional<std::vector<float>> speech = read_fixture_speech(resource_dir);
  // Kept so the reply can report the source kind after the run: 1 for the fixture file, 0 for the
  // tone.
  run.from_fixture = speech ? 1 : 0;
  // Plain statements, not a conditional expression: GCC 12 destroys the temporaries of a
  // conditional inside a coroutine twice.
  std::vector<float> samples;
  if (speech) {
    samples = std::move(*speech);
  } else {
    samples = synthetic_tone();
  }
  // Digest and count are taken before the samples are moved into the worker call below.
  run.input_sha256 = samples_sha256(samples);
  run.input_samples = samples.size();

  // Each run opens a fresh session with the fixed kFixtureRunEpoch and a closed flag that starts
  // false.
  SharedFlag closed = make_shared_flag(false);
  auto session = co_await open_worker_session(std::move(*pack), closed, kFixtureRunEpoch,
                                              std::move(deps.owner_loop));
  if (!session) {
    co_return common::fail(fixture_status_code(session.error()));
  }
  WorkerCall utterance_call = call::RunUtterance{std::move(samples)};
  WorkerReply reply = co_await await_worker_reply(*session, std::move(utterance_call));
  auto utterance = reply_as<UtteranceResult>(std::move(reply));
  // Closed whatever the call's outcome; its status counts only when the call succeeded.
  const ClientStatus close_status = co_await close_worker_session(*session);
  // A failed call reports its own status even when the close also failed: a cancelled call gives
  // animation_cancelled while a close that ended product_binding_unavailable is ignored.
  if (!utterance) {
    co_return common::fail(fixture_status_code(utterance.error()));
  }
  // Reached only after a successful call; a close that ended cancelled or closed still fails the
  // run as animation_cancelled although the utterance result is in hand.
  if (auto code = close_status_code(close_status)) {
    co_return common::fail(*code);
  }
  // Every payload must have the exact pose-frame size, because the result builders copy from fixed
  // offsets inside it; this check runs before the empty check, so an empty list passes here and
  // fails as animation_no_output next.
  for (const PoseFramePacket& packet : utterance->packets) {
    if (packet.payload.size() != kCapturePayloadBytes) {
      co_return common::fail(kInvalidReply);
    }
  }
  if (utterance->packets.empty()) {
    co_return common::fail(kNoOutput);
  }
  // The counts come from the worker's reply, not from the samples that were sent.
  run.packets = std::move(utterance->packets);
  run.chunks = utterance->chunks;
  run.samples_pushed = utterance->samples;
  co_return run;
}

ManifestResult<LayerManifest> collect_manifest_inputs(const FixtureRun& run,
                                                      std::uint64_t created_at_unix_ms) {
  // An empty run has no first packet to take the epoch from, so it is refused before front() is
  // read.
  if (run.packets.empty()) {
    return common::fail(ManifestRejected{});
  }
  std::vector<CapturePacket> packets;
  packets.reserve(run.packets.size());
  for (const PoseFramePacket& packet : run.packets) {
    // Each capture packet keeps the payload and its request id, in arrival order.
    packets.push_back(CapturePacket{packet.payload, packet.request_id});
  }
  // Only the last epoch field varies, and it comes from the first packet; the epochs of later
  // packets are not looked at here.
  const ManifestEpoch epoch{0, 0, 0, run.packets.front().epoch};
  return p0l_run_capture(created_at_unix_ms, epoch, run.input_sha256, packets, run.input_samples,
                         run.chunks, run.samples_pushed, run_outcome::Complete{});
}

std::uint64_t unix_time_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock before 1970 gives a negative count, which is clamped to 0 instead of wrapping to a
  // huge unsigned value.
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

kit::Task<platform::shell::Reply> fixture_run_reply(std::optional<std::string> resource_dir,
                                                    FixtureRunDeps deps,
                                                    std::function<std::uint64_t()> created_at) {
  // Checked first, so a missing resource directory never starts a worker.
  if (!resource_dir) {
    co_return native_api::reject_code(kResourceDirUnavailable);
  }
  std::string dir = std::move(*resource_dir);
  auto run = co_await run_fixture_through_worker(std::move(dir), std::move(deps));
  if (!run) {
    co_return native_api::reject_code(run.error());
  }
  // The creation time is read only now, after the run; a manifest that cannot be built or
  // serialized becomes the generic animation_failed.
  auto manifest = collect_manifest_inputs(*run, created_at());
  std::string json;
  if (!manifest || !write_layer_manifest_json(*manifest, json)) {
    co_return native_api::reject_code(kFailed);
  }
  // The manifest is only written to stderr here, not stored; the reply body is built from the
  // packets alone.
  common::write_stderr_line(std::string(kManifestLinePrefix) + json);
  co_return platform::shell::Reply::raw(build_animation_result(
      run->packets, run->from_fixture == 1 ? AnimationSourceKind::shipped_mock
                                           : AnimationSourceKind::builtin_tone));
}

platform::shell::Reply replay_run_reply(
    const std::optional<std::string>& resource_dir,
    const std::function<common::Expected<VerifiedAnimationPack, PackFailure>(std::string_view)>&
        verify_pack,
    const common::Sha256Digest& replay_sha256) {
  if (!resource_dir) {
    return native_api::reject_code(kResourceDirUnavailable);
  }
  // The replay needs no worker: the pack check only gates the command, and its held files are
  // closed again at once.
  if (!verify_pack(*resource_dir)) {
    return native_api::reject_code(kNotInstalled);
  }
  FixtureFile frames = read_replay_frames(*resource_dir, replay_sha256);
  // The bytes are answered as they are and FixtureInvalid rejects at once; any other alternative
  // falls through to the replay body file.
  if (auto* bytes = std::get_if<std::vector<std::uint8_t>>(&frames)) {
    return platform::shell::Reply::raw(std::move(*bytes));
  }
  if (std::holds_alternative<FixtureInvalid>(frames)) {
    return native_api::reject_code(kReplayInvalid);
  }
  // animation_replay_missing is returned only when the frames file gave neither bytes nor an
  // invalid result and the replay body is absent too.
  if (auto body = read_replay_body(*resource_dir)) {
    return platform::shell::Reply::raw(std::move(*body));
  }
  return native_api::reject_code(kReplayMissing);
}

kit::Task<platform::shell::Reply> animation_fixture_run(App*) {
  std::optional<std::string> resource_dir = application_resource_directory();
  platform::shell::Reply reply =
      co_await fixture_run_reply(std::move(resource_dir), product_fixture_run_deps(), unix_time_ms);
  co_return reply;
}

platform::shell::Reply animation_replay_run(App*) {
  return replay_run_reply(
      application_resource_directory(),
      [](std::string_view dir) { return verify_animation_pack(dir); },
      built_in_replay_frames_sha256());
}

}  // namespace client::animation
