// The streaming animation commands: every check in its order, the gate tried never awaited, and
// each worker call made through the stream's session.
#include "animation_pcm/pcm_commands.h"

#include <array>
#include <cmath>
#include <string_view>
#include <utility>

#include "animation_pcm/animation_results.h"
#include "common/command_arg_text.h"
#include "common/stderr_line.h"
#include "morvek/protocol_codec.h"
#include "native_api/replies.h"

namespace client::animation {

namespace {

using native_api::reject_code;
using native_api::resolve_null;

// The command name used in the text of every argument refusal that read_pcm_start_arguments
// returns.
constexpr std::string_view kStartCommand = "animation_pcm_start";

constexpr std::uint32_t kMinInputRate = 8000;
constexpr std::uint32_t kMaxInputRate = 192000;
constexpr std::uint32_t kMaxBodyStyle = 82;
constexpr std::uint32_t kMaxFaceStyle = 96;
constexpr std::int32_t kDenoiseSteps = 4;
// Used when a start has no generationConfig. Its fields fill bodySteps, faceSteps, bodyStyle,
// faceStyle and seed in that order, so both step counts already equal kDenoiseSteps.
constexpr GenerationSettings kDefaultSettings{4, 4, 18, 28, 1234};
// The sample budget of a start without generationConfig. It is fixed, whatever the input rate.
constexpr std::uint64_t kDefaultSampleLimit = 300000;
constexpr std::uint64_t kConfiguredSeconds = 40;
constexpr std::uint64_t kRealtimeSeconds = 900;

// Wraps a JSON reading error in the invalid-argument text, naming the start command and the
// argument key that failed.
std::string refusal(std::string_view key, const common::JsonError& error) {
  return common::invalid_argument_text(kStartCommand, key, error.message);
}

// Gets an object or array holding the five fields from JsonRecord::open. Each field must then read
// as an int32, and the first field that fails ends the read with its error.
common::Expected<GenerationSettings, common::JsonError> read_generation_config(
    const common::JsonValue& v) {
  static constexpr std::array<common::JsonField, 5> kFields{
      {{"bodySteps"}, {"faceSteps"}, {"bodyStyle"}, {"faceStyle"}, {"seed"}}};
  auto record = common::JsonRecord::open(v, kFields);
  if (!record) {
    return common::fail(std::move(record.error()));
  }
  GenerationSettings s;
  // Must stay in the same order as kFields. The loop pairs them by index, so reordering one list
  // alone would put values into the wrong settings.
  std::int32_t* slots[] = {&s.body_steps, &s.face_steps, &s.body_style, &s.face_style, &s.seed};
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    auto value = record->integer<std::int32_t>(kFields[i].key);
    if (!value) {
      return common::fail(std::move(value.error()));
    }
    *slots[i] = *value;
  }
  return s;
}

// Fails with wrong_type if the value is not an array. Otherwise it reads each element through
// read_f32, and the first element that fails rejects the whole array. An empty array gives an
// empty vector.
common::Expected<std::vector<float>, common::JsonError> read_float_array(const common::JsonValue& v,
                                                                         std::string_view what) {
  const common::JsonValue::Array* array = v.as_array();
  if (array == nullptr) {
    return common::fail(common::json_error(common::JsonRefusal::wrong_type,
                                           std::string(what) + " must be an array of numbers"));
  }
  std::vector<float> out;
  out.reserve(array->size());
  for (const common::JsonValue& element : *array) {
    auto f = common::read_f32(element, what);
    if (!f) {
      return common::fail(std::move(f.error()));
    }
    out.push_back(*f);
  }
  return out;
}

common::Expected<PcmStartArguments::History, common::JsonError> read_initial_history(
    const common::JsonValue& v) {
  static constexpr std::array<common::JsonField, 2> kFields{{{"source"}, {"face"}}};
  auto record = common::JsonRecord::open(v, kFields);
  if (!record) {
    return common::fail(std::move(record.error()));
  }
  // get() is dereferenced without a check, so this relies on JsonRecord::open having accepted only
  // a record that holds both fields.
  auto source = read_float_array(*record->get("source"), "source");
  if (!source) {
    return common::fail(std::move(source.error()));
  }
  auto face = read_float_array(*record->get("face"), "face");
  if (!face) {
    return common::fail(std::move(face.error()));
  }
  return PcmStartArguments::History{std::move(*source), std::move(*face)};
}

// Owner ids run from 1 to kMaxOwnerId inclusive. Zero is out of range.
bool in_range_owner(std::uint64_t owner) {
  return owner >= 1 && owner <= kMaxOwnerId;
}

// Checks a push body and takes its samples, before the gate is tried.
common::Expected<std::vector<float>, common::Code> push_samples(
    const std::optional<std::vector<std::uint8_t>>& body) {
  // A missing body and a malformed body get different codes: requires_bytes here, invalid_frame
  // below.
  if (!body) {
    return common::fail(kPcmRequiresBytes);
  }
  // The body must be whole 4-byte floats, from 1 up to kMaxPushSamples of them. For example, an
  // empty body, 6 bytes, or 16388 bytes each gives invalid_frame.
  if (body->size() % 4 != 0 || body->size() < 4 || body->size() > kMaxPushSamples * 4) {
    return common::fail(kPcmInvalidFrame);
  }
  std::vector<float> samples = pcm_bytes_to_floats(*body);
  // Any NaN or infinity anywhere rejects the whole push, before any sample reaches the worker.
  for (float s : samples) {
    if (!std::isfinite(s)) {
      return common::fail(kPcmInvalidFrame);
    }
  }
  return samples;
}

enum class ResultForm { animation_result, pose_batch };

// The animation_result form is always built. Only the pose batch can fail to build, and then its
// code is the reply.
Reply packets_reply(std::span<const PoseFramePacket> packets, ResultForm form) {
  if (form == ResultForm::animation_result) {
    return Reply::raw(build_animation_result(packets, AnimationSourceKind::playback_pcm));
  }
  auto batch = build_pose_batch(packets);
  if (!batch) {
    return reject_code(batch.error());
  }
  return Reply::raw(std::move(*batch));
}

kit::Task<Reply> push_command(std::shared_ptr<PcmPort> port,
                              std::optional<std::vector<std::uint8_t>> body, ResultForm form) {
  // The body is checked before the gate, so a bad body gets its own code even while another
  // command holds the port.
  auto samples = push_samples(body);
  if (!samples) {
    co_return reject_code(samples.error());
  }
  // The local shared_ptr keeps the gate and the stream alive across the awaits below.
  const std::shared_ptr<PcmPort::Shared> shared = port->shared;
  // The gate is only tried, never waited on: a command that finds it held gets busy at once. The
  // lease is held until the coroutine returns, across the worker wait.
  auto lease = shared->gate.try_enter();
  if (!lease) {
    co_return reject_code(kPcmBusy);
  }
  // Checked only after the gate, because only the lease holder may read the stream.
  if (!shared->stream) {
    co_return reject_code(kPcmNotStarted);
  }
  // Tasks are named before they are awaited throughout: GCC 12 destroys an aggregate temporary
  // among an awaited call's arguments twice.
  auto pushing = push_pcm_bytes(std::move(*samples), *shared->stream);
  auto packets = co_await std::move(pushing);
  if (!packets) {
    co_return reject_code(packets.error());
  }
  co_return packets_reply(*packets, form);
}

kit::Task<Reply> finish_command(std::shared_ptr<PcmPort> port, ResultForm form) {
  const std::shared_ptr<PcmPort::Shared> shared = port->shared;
  auto lease = shared->gate.try_enter();
  if (!lease) {
    co_return reject_code(kPcmBusy);
  }
  // The stream is moved out of the port before the worker calls. The port is therefore idle after
  // a finish, whether or not ending the stream succeeds.
  std::optional<ActivePcmStream> stream = std::exchange(shared->stream, std::nullopt);
  // With no stream held, nothing is sent to the worker and the reply is built from this empty
  // packet list.
  PacketsOrCode packets = std::vector<PoseFramePacket>{};
  if (stream) {
    auto finishing = finish_stream_bytes(std::move(*stream));
    packets = co_await std::move(finishing);
    stream.reset();
  }
  // The cancel slot is cleared on every path after the gate, success or failure.
  set_cancel_slot(*port, std::nullopt);
  if (!packets) {
    co_return reject_code(packets.error());
  }
  co_return packets_reply(*packets, form);
}

// Steps 12 to 14 of a start: the context opened, configured and given its history.
kit::Task<common::Expected<ContextHandle, ClientStatus>> prepare_context(
    AsyncWorkerSession& session, GenerationSettings settings,
    std::optional<PcmStartArguments::History> history) {
  // Each step stops at the first failed reply and returns its status. Closing the session is left
  // to the caller.
  WorkerCall open = call::OpenContext{std::string(kStreamBindingId)};
  kit::Task<WorkerReply> opening = await_worker_reply(session, std::move(open));
  auto context = reply_as<ContextHandle>(co_await std::move(opening));
  if (!context) {
    co_return common::fail(context.error());
  }
  WorkerCall configure = call::Configure{*context, settings};
  kit::Task<WorkerReply> configuring = await_worker_reply(session, std::move(configure));
  auto configured = reply_as<WorkerDone>(co_await std::move(configuring));
  if (!configured) {
    co_return common::fail(configured.error());
  }
  // The history call is made only when a history was accepted. Otherwise the context keeps
  // whatever the worker starts it with.
  if (history) {
    WorkerCall give = call::History{*context, std::move(history->source), std::move(history->face)};
    kit::Task<WorkerReply> giving = await_worker_reply(session, std::move(give));
    auto given = reply_as<WorkerDone>(co_await std::move(giving));
    if (!given) {
      co_return common::fail(given.error());
    }
  }
  co_return std::move(*context);
}

}  // namespace

common::Expected<PcmStartArguments, std::string> read_pcm_start_arguments(
    const std::optional<common::JsonValue>& generation_config,
    const std::optional<common::JsonValue>& initial_history,
    const std::optional<common::JsonValue>& stream_kind) {
  // The arguments are read in order (generationConfig, initialHistory, streamKind), and the first
  // one that fails produces the only refusal.
  PcmStartArguments args;
  if (generation_config) {
    auto settings = read_generation_config(*generation_config);
    if (!settings) {
      return common::fail(refusal("generationConfig", settings.error()));
    }
    args.generation_config = *settings;
  }
  if (initial_history) {
    auto history = read_initial_history(*initial_history);
    if (!history) {
      return common::fail(refusal("initialHistory", history.error()));
    }
    args.initial_history = std::move(*history);
  }
  if (stream_kind) {
    auto text = common::read_string(*stream_kind, "streamKind");
    if (!text) {
      return common::fail(refusal("streamKind", text.error()));
    }
    // Any other string, even a close variant in case or spacing, is refused with an invalid_value
    // error.
    if (*text != "realtime") {
      return common::fail(
          refusal("streamKind", common::json_error(common::JsonRefusal::invalid_value,
                                                   "streamKind must be \"realtime\"")));
    }
    args.stream_kind = PcmStreamKind::realtime;
  }
  return args;
}

kit::Task<Reply> animation_pcm_start(App* app, std::shared_ptr<PcmPort> port,
                                     std::uint32_t input_rate,
                                     std::optional<common::JsonValue> generation_config,
                                     std::optional<common::JsonValue> initial_history,
                                     std::optional<std::uint64_t> owner_id,
                                     std::optional<common::JsonValue> stream_kind) {
  // Malformed JSON is a readable refusal, not one of the PCM codes. That is why it comes before
  // every code check.
  auto args = read_pcm_start_arguments(generation_config, initial_history, stream_kind);
  if (!args) {
    co_return Reply::refused(std::move(args.error()));
  }
  // 1 to 5: the arguments' values, before the gate.
  if (input_rate < kMinInputRate || input_rate > kMaxInputRate) {
    co_return reject_code(kPcmRateRejected);
  }
  if (owner_id && !in_range_owner(*owner_id)) {
    co_return reject_code(kPcmOwnerRejected);
  }
  GenerationSettings settings = kDefaultSettings;
  std::uint64_t sample_limit = kDefaultSampleLimit;
  std::optional<PcmStartArguments::History> history;
  // A realtime stream needs all three of config, history and owner. Otherwise a history without a
  // config is refused; for example, initialHistory alone gives invalid_history.
  if (args->stream_kind) {
    if (!args->generation_config || !args->initial_history || !owner_id) {
      co_return reject_code(kPcmInvalidStream);
    }
  } else if (!args->generation_config && args->initial_history) {
    co_return reject_code(kPcmInvalidHistory);
  }
  if (args->generation_config) {
    settings = *args->generation_config;
    // The step counts must equal kDenoiseSteps exactly. The styles are cast to unsigned, so a
    // negative style becomes a huge value and fails; for example, bodyStyle -1 becomes 4294967295,
    // which is greater than 82.
    if (settings.body_steps != kDenoiseSteps || settings.face_steps != kDenoiseSteps ||
        static_cast<std::uint32_t>(settings.body_style) > kMaxBodyStyle ||
        static_cast<std::uint32_t>(settings.face_style) > kMaxFaceStyle) {
      co_return reject_code(kPcmConfigRejected);
    }
    // The budget scales with the rate. At 16000 Hz it is 16000 × 40 = 640000 samples for a
    // configured stream and 16000 × 900 = 14400000 for a realtime one.
    sample_limit =
        std::uint64_t{input_rate} * (args->stream_kind ? kRealtimeSeconds : kConfiguredSeconds);
    if (args->initial_history) {
      if (!check_initial_history(args->initial_history->source, args->initial_history->face)) {
        co_return reject_code(kPcmInvalidHistory);
      }
      history = std::move(args->initial_history);
    }
  }

  // 6 to 8: the gate, an idle port, the resource directory.
  const std::shared_ptr<PcmPort::Shared> shared = port->shared;
  auto lease = shared->gate.try_enter();
  if (!lease) {
    co_return reject_code(kPcmBusy);
  }
  // A stream that is already active is never replaced. A second start gets busy until finish or
  // source tail takes the stream out of the port.
  if (shared->stream) {
    co_return reject_code(kPcmBusy);
  }
  const PcmPortEnvironment& env = port->environment;
  const std::optional<std::string> resource_dir = env.resource_directory(*app);
  if (!resource_dir) {
    co_return reject_code(kResourceDirUnavailable);
  }

  // 9: from here on a cancel reaches this start.
  SharedFlag closed = make_shared_flag();
  // The flag created here is the one handed to open_worker_session below. Every failure return
  // from here on clears the slot before replying.
  set_cancel_slot(*port, PcmCancelHandle{owner_id, closed});

  // 10: the pack check, inline: it is the one blocking step of the command's own thread.
  auto pack = env.verify_pack(*resource_dir);
  if (!pack) {
    common::write_stderr_line("animation_pcm_bundle_failure:" +
                              std::string(pack_failure_name(pack.error())));
    set_cancel_slot(*port, std::nullopt);
    co_return reject_code(kPcmNotInstalled);
  }

  // 11 to 14: the worker session, its context, settings and history.
  auto opening = open_worker_session(std::move(*pack), closed, kStreamEpoch, env.owner_loop);
  auto session = co_await std::move(opening);
  if (!session) {
    set_cancel_slot(*port, std::nullopt);
    co_return reject_code(pcm_status_code(session.error()));
  }
  // The session was opened, so each failure path after this point must close it, as the branch
  // below does.
  auto preparing = prepare_context(*session, settings, std::move(history));
  auto context = co_await std::move(preparing);
  if (!context) {
    // The close status is not looked at: the start failed already.
    kit::Task<ClientStatus> closing = close_worker_session(*session);
    co_await std::move(closing);
    set_cancel_slot(*port, std::nullopt);
    co_return reject_code(pcm_status_code(context.error()));
  }

  // 15: the stream; the cancel slot keeps this start's handle.
  shared->stream.emplace(
      ActivePcmStream{std::move(*session), *context, 0, sample_limit, input_rate, false});
  co_return resolve_null();
}

kit::Task<Reply> animation_pcm_push(std::shared_ptr<PcmPort> port,
                                    std::optional<std::vector<std::uint8_t>> body) {
  // Push and push_pose share every check and differ only in the form of the reply.
  return push_command(std::move(port), std::move(body), ResultForm::animation_result);
}

kit::Task<Reply> animation_pcm_push_pose(std::shared_ptr<PcmPort> port,
                                         std::optional<std::vector<std::uint8_t>> body) {
  return push_command(std::move(port), std::move(body), ResultForm::pose_batch);
}

kit::Task<Reply> animation_pcm_finish(std::shared_ptr<PcmPort> port) {
  return finish_command(std::move(port), ResultForm::animation_result);
}

kit::Task<Reply> animation_pcm_finish_pose(std::shared_ptr<PcmPort> port) {
  return finish_command(std::move(port), ResultForm::pose_batch);
}

// Unlike push, drain requires an owner. A stream started without owner_id leaves a slot owner of
// nullopt, so every drain of it is rejected.
kit::Task<Reply> animation_pcm_drain_pose(std::shared_ptr<PcmPort> port, std::uint64_t owner_id) {
  const std::shared_ptr<PcmPort::Shared> shared = port->shared;
  auto lease = shared->gate.try_enter();
  if (!lease) {
    co_return reject_code(kPcmBusy);
  }
  if (auto rejected = check_stream_owner(*port, owner_id)) {
    co_return reject_code(*rejected);
  }
  if (!shared->stream) {
    co_return reject_code(kPcmNotStarted);
  }
  ActivePcmStream& stream = *shared->stream;
  std::vector<PoseFramePacket> packets;
  // A second drain skips the worker and replies with an empty batch.
  if (!stream.ended) {
    auto draining = worker_call_roundtrip(stream.session, stream.context);
    auto drained = co_await std::move(draining);
    if (!drained) {
      co_return reject_code(pcm_status_code(drained.error()));
    }
    // Once set, this makes later pushes fail with not_started, and it makes finish skip the
    // end-of-stream call.
    stream.ended = true;
    packets = std::move(*drained);
  }
  co_return packets_reply(packets, ResultForm::pose_batch);
}

// Cancel takes no gate, so it can reach a start or push that is in progress. It only sets the
// flag, and only when the owners match exactly; an absent owner matches only a start that was made
// without one. It always resolves with null.
Reply animation_pcm_cancel(std::shared_ptr<PcmPort> port, std::optional<std::uint64_t> owner_id) {
  std::lock_guard lock(port->cancel_mutex);
  if (port->cancel_slot && port->cancel_slot->owner == owner_id && port->cancel_slot->closed) {
    port->cancel_slot->closed->store(true);
  }
  return resolve_null();
}

}  // namespace client::animation
