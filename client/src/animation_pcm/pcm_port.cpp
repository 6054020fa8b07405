// The port's shared rules: status codes, the owner check, the cancel slot, pushes and finishes.
#include "animation_pcm/pcm_port.h"

#include <algorithm>
#include <string>
#include <utility>

#include "common/little_endian.h"
#include "common/stderr_line.h"
#include "morvek/resource_directory.h"

namespace client::animation {

// The environment the product uses. The resource directory does not depend on the App passed in.
PcmPortEnvironment default_pcm_port_environment() {
  PcmPortEnvironment env;
  env.resource_directory = [](App&) { return application_resource_directory(); };
  env.verify_pack = [](std::string_view dir) { return verify_animation_pack(dir); };
  env.owner_loop = worker_owner_loop();
  return env;
}

// Writes a failure line to standard error for every status, ok included, before mapping it. Any
// status not listed maps to kPcmFailed.
common::Code pcm_status_code(ClientStatus status) {
  common::write_stderr_line("animation_pcm_native_failure:" +
                            std::string(client_status_name(status)));
  switch (status) {
    case ClientStatus::product_binding_unavailable:
      return kPcmNotInstalled;
    case ClientStatus::cancelled:
    case ClientStatus::closed:
      return kPcmCancelled;
    case ClientStatus::invalid_binding:
    case ClientStatus::invalid_configuration:
    case ClientStatus::invalid_context:
      return kPcmInvalidConfig;
    default:
      return kPcmFailed;
  }
}

// Logs the close status and always answers kPcmFailed, whatever that status was.
common::Code pcm_cleanup_failure(ClientStatus close_status) {
  common::write_stderr_line("animation_pcm_cleanup_failure:" +
                            std::string(client_status_name(close_status)));
  return kPcmFailed;
}

std::optional<common::Code> check_stream_owner(PcmPort& port, std::uint64_t owner_id) {
  // The range is checked before taking the lock, so an out-of-range id never touches the slot.
  if (owner_id < 1 || owner_id > kMaxOwnerId) {
    return kPcmOwnerRejected;
  }
  std::lock_guard lock(port.cancel_mutex);
  if (!port.cancel_slot || port.cancel_slot->owner != owner_id) {
    return kPcmOwnerRejected;
  }
  return std::nullopt;
}

void set_cancel_slot(PcmPort& port, std::optional<PcmCancelHandle> handle) {
  std::optional<PcmCancelHandle> previous;
  {
    std::lock_guard lock(port.cancel_mutex);
    // The swap is done under the lock, so a cancel running at the same time sees either the old
    // handle or the new one.
    previous = std::exchange(port.cancel_slot, std::move(handle));
  }
  // `previous` goes here, outside the lock.
}

// The output length is the number of whole 4-byte groups. For example, 10 bytes give 2 floats, and
// the last 2 bytes are ignored.
std::vector<float> pcm_bytes_to_floats(std::span<const std::uint8_t> bytes) {
  std::vector<float> out(bytes.size() / 4);
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = common::load_le<float>(bytes.data() + 4 * i);
  }
  return out;
}

std::size_t pcm_packet_limit(std::uint32_t input_rate) {
  // 0.4 s of input is one 6000-sample hop at 15000 Hz; from 10240 Hz a whole push fits in it.
  constexpr std::uint32_t kWholePushRate = 10240;
  if (input_rate >= kWholePushRate) {
    return kMaxPushSamples;
  }
  // For example, 8000 Hz gives 8000 × 2 / 5 − 1 = 3199, so a 4096-sample push travels as two
  // packets of 3199 and 897 samples.
  return static_cast<std::size_t>(input_rate) * 2 / 5 - 1;
}

kit::Task<PacketsOrCode> push_pcm_bytes(std::vector<float> samples, ActivePcmStream& stream) {
  if (stream.ended) {
    co_return common::fail(kPcmNotStarted);
  }
  const std::uint64_t count = samples.size();
  // The check is written as a subtraction so the sum cannot wrap around. For example, with a limit
  // of 640000 and 638000 samples already pushed, a push of 4096 fails because 638000 > 635904.
  if (count > stream.sample_limit || stream.samples_pushed > stream.sample_limit - count) {
    co_return common::fail(kPcmTooLong);
  }
  const std::size_t limit = pcm_packet_limit(stream.input_rate);
  const std::size_t total = samples.size();
  std::vector<PoseFramePacket> packets;
  // The packets go out one after another, and each awaits its reply. Their pose packets are
  // appended in order, and the first failed reply ends the push with its code.
  for (std::size_t offset = 0; offset < total; offset += limit) {
    const std::size_t end = std::min(total, offset + limit);
    std::vector<float> piece;
    // When the whole push fits in one packet, the vector is moved rather than copied. The loop
    // then runs only once, so the moved-from samples are never read again.
    if (limit >= total) {
      piece = std::move(samples);  // one packet: the push as it came
    } else {
      piece.assign(samples.begin() + static_cast<std::ptrdiff_t>(offset),
                   samples.begin() + static_cast<std::ptrdiff_t>(end));
    }
    // The call and its task are named before the wait: GCC 12 destroys an aggregate temporary
    // among an awaited call's arguments twice.
    WorkerCall push = call::PushPcmAndCollect{stream.context, stream.input_rate, std::move(piece)};
    kit::Task<WorkerReply> pending = await_worker_reply(stream.session, std::move(push));
    WorkerReply reply = co_await std::move(pending);
    auto got = reply_as<std::vector<PoseFramePacket>>(std::move(reply));
    if (!got) {
      co_return common::fail(pcm_status_code(got.error()));
    }
    for (PoseFramePacket& packet : *got) {
      packets.push_back(std::move(packet));
    }
  }
  stream.samples_pushed += count;
  co_return packets;
}

kit::Task<PacketsOrCode> finish_stream_bytes(ActivePcmStream stream) {
  common::Expected<std::vector<PoseFramePacket>, ClientStatus> outcome =
      std::vector<PoseFramePacket>{};
  // A stream that a drain already ended is not sent the end call again, and it yields no packets
  // here.
  if (!stream.ended) {
    auto ending = worker_call_roundtrip(stream.session, stream.context);
    outcome = co_await std::move(ending);
  }
  // The session is closed even when the end call failed. pcm_error_code then lets a failed close
  // outrank the outcome.
  kit::Task<ClientStatus> closing = close_worker_session(stream.session);
  const ClientStatus close_status = co_await std::move(closing);
  co_return pcm_error_code(std::move(outcome), close_status);
}

}  // namespace client::animation
