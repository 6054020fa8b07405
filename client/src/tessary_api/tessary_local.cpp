// The local media port's reads and the nine local commands.
#include "tessary_api/tessary_local.h"

#include <algorithm>
#include <span>
#include <utility>
#include <variant>

#include "api/native_services.h"
#include "context/app_identity.h"
#include "native_api/replies.h"
#include "tessary_api/tessary_codes.h"
#include "tessary_api/tessary_media_session.h"
#include "tessary_api/tessary_owner.h"
#include "tessary_api/tessary_usb_manager.h"

namespace client::tessary {

namespace {

using platform::shell::Reply;

// The status as the page reads it, copied field by field (texts copied) under the port lock.
TessaryLocalStatus copy_status(const TessaryLocalPort& port) {
  TessaryLocalStatus s;
  s.phase = port.phase;
  s.connection_id = port.connection_id;
  s.ticket = port.ticket;
  s.width = port.width;
  s.height = port.height;
  s.fps = port.fps;
  s.max_encoded_bytes = port.max_encoded_bytes;
  s.sent_frames = port.sent_frames;
  s.device_frames = port.device_frames;
  s.playback_samples = port.playback_samples;
  s.microphone_packets = port.microphone_packets;
  s.audio_ready = port.audio_ready;
  s.audio_generation = port.audio_generation;
  s.talking = port.talking;
  s.microphone_authorized = port.microphone_authorized;
  s.problem = port.problem;
  return s;
}

// ---- the steps the commands share ----

common::Expected<void> step_window(std::string_view window_label) {
  // An exact comparison: any other label, an empty one included, fails before services or sign-in
  // are looked at.
  if (window_label != "main") {
    return common::fail(kTessaryPairingInactive);
  }
  return {};
}

common::Expected<void> step_services(const NativeServices& services) {
  // Services that are not ready answer with the auth transport code, not with a tessary code.
  if (!services.is_ready()) {
    return common::fail(auth::kAuthTransportUnavailable);
  }
  return {};
}

// The sign-in guard whose binding is dropped at once.
common::Expected<void> step_sign_in(const NativeServices& services) {
  auto binding = tessary_login_required_error(services.clients()->auth_state);
  if (!binding) {
    return common::fail(binding.error());
  }
  return {};
}

// W, S and G in that order.
common::Expected<void> window_services_sign_in(std::string_view window_label,
                                               const NativeServices& services) {
  // The first failing step's code is answered: a non-main window with services down answers
  // tessary_pairing_inactive, not the transport code.
  if (auto w = step_window(window_label); !w) {
    return w;
  }
  if (auto s = step_services(services); !s) {
    return s;
  }
  return step_sign_in(services);
}

// O: posts the request on the blocking pool and waits for the owner's answer.
kit::Task<TessaryOwnerReply> owner_reply(std::shared_ptr<TessaryOwnerHandle> owner,
                                         TessaryOwnerRequest request) {
  auto waiting = run_tessary_blocking(std::move(owner), std::move(request));
  co_return co_await std::move(waiting);
}

// A failed owner reply passes its code through unchanged; a successful one is answered as the USB
// status JSON.
Reply usb_status_reply(const TessaryOwnerReply& reply) {
  if (!reply) {
    return native_api::reject_code(reply.error());
  }
  return native_api::resolve_json(usb_status_json(*reply));
}

// Unlike usb_status_reply, the status is answered as serialized text through Reply::value, not
// through resolve_json.
Reply local_status_reply(const common::Expected<TessaryLocalStatus>& status) {
  if (!status) {
    return native_api::reject_code(status.error());
  }
  return Reply::value(serialize_tessary_local_status(*status));
}

// M then O for the commands whose request needs nothing past the manager step.
kit::Task<Reply> manager_then_owner(std::shared_ptr<TessaryUsbManager> manager,
                                    TessaryOwnerRequest request) {
  // A missing owner backend answers its own code, and no request is posted.
  auto owner = manager->usb_slot.backend();
  if (!owner) {
    co_return native_api::reject_code(owner.error());
  }
  auto posting = owner_reply(std::move(*owner), std::move(request));
  const TessaryOwnerReply reply = co_await std::move(posting);
  co_return usb_status_reply(reply);
}

}  // namespace

// ---- port operations ----

common::Expected<TessaryLocalStatus> tessary_port_local_status(TessaryOwnerHandle& handle) {
  if (auto check = tessary_owner_check(handle); !check) {
    // Whatever the owner check says, a stream whose owner cannot be reached has ended for the
    // page; an idle port never began one and is left as it is.
    auto port = handle.local_port->lock();
    // A poisoned lock skips the close; the second lock below then answers
    // tessary_owner_unavailable.
    if (!port.poisoned() && port->phase != "idle") {
      port->phase = "closed";
      port->audio_ready = false;
      port->talking = false;
      port->input.clear();
    }
  }
  // The close above ran under its own lock, released at the end of its block; this lock reads the
  // result. For example, a live port whose owner is gone answers phase closed with audio_ready and
  // talking false, and keeps its counters and connection id.
  auto port = handle.local_port->lock();
  if (port.poisoned()) {
    return common::fail(kTessaryOwnerUnavailable);
  }
  return copy_status(*port);
}

common::Expected<std::optional<TessaryLocalInputEvent>> tessary_port_take_input(
    TessaryOwnerHandle& handle, std::string_view connection_id) {
  // Unlike the status read, a failed owner check answers its code here and leaves the port
  // untouched.
  if (auto check = tessary_owner_check(handle); !check) {
    return common::fail(check.error());
  }
  auto port = handle.local_port->lock();
  if (port.poisoned()) {
    return common::fail(kTessaryOwnerUnavailable);
  }
  // A port with no connection id, another connection's id, or any phase but live answers
  // not-ready.
  if (!port->connection_id || *port->connection_id != connection_id || port->phase != "live") {
    return common::fail(kTessaryLocalNotReady);
  }
  auto& input = port->input;
  // An absent gate counts as closed. When it is closed, every queued PCM event is removed, not
  // only the front one, and the other events keep their order.
  const bool admit_pcm = port->microphone_gate && port->microphone_gate();
  if (!admit_pcm) {
    std::erase_if(input, [](const TessaryLocalInputEvent& event) {
      return std::holds_alternative<TessaryMicrophonePcm>(event);
    });
  }
  // An empty queue is a success that holds no event, not an error.
  if (input.empty()) {
    return std::optional<TessaryLocalInputEvent>();
  }
  // Events leave in the order they arrived.
  std::optional<TessaryLocalInputEvent> event(std::move(input.front()));
  input.pop_front();
  return event;
}

std::string serialize_tessary_local_status(const TessaryLocalStatus& status) {
  std::string text;
  text.reserve(128);
  text += local_status_json(status).dump();
  return text;
}

common::Expected<auth::SignInCheck> tessary_require_auth_session(const NativeServices& services) {
  // The same services step the commands use, but the binding is handed back so that a request can
  // carry it to the owner.
  if (auto s = step_services(services); !s) {
    return common::fail(s.error());
  }
  return tessary_login_required_error(services.clients()->auth_state);
}

// GCC 12 pairs the aligned allocation inside Asio's frame operator new with the frame's operator
// delete on the ramp's unwinding path and reports a mismatch that is not there.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// ---- the commands ----
// Each names its posting task before awaiting it: temporaries that own something must not share a
// full-expression with a co_await.

kit::Task<Reply> tessary_usb_local_start(std::string connection_id, std::string avatar_name,
                                         std::uint16_t fps, std::string window_label,
                                         std::shared_ptr<TessaryUsbManager> manager,
                                         std::shared_ptr<NativeServices> services) {
  // All checks run before the manager is touched; any failure answers its code without posting to
  // the owner.
  if (auto checked = window_services_sign_in(window_label, *services); !checked) {
    co_return native_api::reject_code(checked.error());
  }
  auto posting = manager_then_owner(
      std::move(manager),
      TessaryLocalStartRequest{std::move(connection_id), std::move(avatar_name), fps});
  co_return co_await std::move(posting);
}

kit::Task<Reply> tessary_usb_local_test_confirm(std::string connection_id, std::uint32_t ticket,
                                                std::string window_label,
                                                std::string app_identifier,
                                                std::shared_ptr<TessaryUsbManager> manager,
                                                std::shared_ptr<NativeServices> services) {
  // The window comes first, then the exact identifier match, then services and sign-in; that
  // binding is only checked and then dropped.
  if (auto w = step_window(window_label); !w) {
    co_return native_api::reject_code(w.error());
  }
  if (app_identifier != context::kPreviewIdentifier) {
    co_return native_api::reject_code(kTessaryMediaPermissionDenied);
  }
  if (auto binding = tessary_require_auth_session(*services); !binding) {
    co_return native_api::reject_code(binding.error());
  }
  auto posting = manager_then_owner(
      std::move(manager), TessaryLocalTestConfirmRequest{std::move(connection_id), ticket});
  co_return co_await std::move(posting);
}

kit::Task<Reply> tessary_usb_local_jpeg(std::string connection_id, std::vector<std::uint8_t> jpeg,
                                        std::string window_label,
                                        std::shared_ptr<TessaryUsbManager> manager,
                                        std::shared_ptr<NativeServices> services) {
  if (auto checked = window_services_sign_in(window_label, *services); !checked) {
    co_return native_api::reject_code(checked.error());
  }
  // Empty pictures and anything over 61440 bytes fail; exactly 61440 bytes is accepted.
  if (jpeg.empty() || jpeg.size() > kTessaryLocalJpegMaxBytes) {
    co_return native_api::reject_code(kTessaryLocalInvalid);
  }
  // The owner is looked up before the fresh binding, so a missing owner answers its code without a
  // second sign-in check.
  auto owner = manager->usb_slot.backend();
  if (!owner) {
    co_return native_api::reject_code(owner.error());
  }
  // A fresh binding for the owner to check while it writes: the sign-in may have changed since
  // the guard above.
  auto binding = tessary_require_auth_session(*services);
  if (!binding) {
    co_return native_api::reject_code(binding.error());
  }
  auto posting = owner_reply(
      std::move(*owner),
      TessaryLocalJpegRequest{std::move(connection_id), std::move(jpeg), std::move(*binding)});
  const TessaryOwnerReply reply = co_await std::move(posting);
  co_return usb_status_reply(reply);
}

kit::Task<Reply> tessary_usb_local_pcm(std::string connection_id, std::string response_id,
                                       std::uint64_t sample_offset, std::vector<std::uint8_t> pcm,
                                       std::string window_label,
                                       std::shared_ptr<TessaryUsbManager> manager,
                                       std::shared_ptr<NativeServices> services) {
  if (auto checked = window_services_sign_in(window_label, *services); !checked) {
    co_return native_api::reject_code(checked.error());
  }
  // The chunk must be exactly kTessaryPcmChunkBytes long; anything shorter or longer answers
  // tessary_local_invalid.
  if (pcm.size() != kTessaryPcmChunkBytes) {
    co_return native_api::reject_code(kTessaryLocalInvalid);
  }
  // The media state must accept the chunk for this connection, response and offset before any
  // owner is looked up; the returned chunk must then be settled or dropped.
  auto chunk = tessary_media_state_accept_pcm(manager->media_state, connection_id, response_id,
                                              sample_offset, std::span<const std::uint8_t>(pcm));
  if (!chunk) {
    co_return native_api::reject_code(chunk.error());
  }
  auto owner = manager->usb_slot.backend();
  if (!owner) {
    // Dropped unsettled: the chunk is abandoned, and with it the answer's device audio.
    { TessaryPcmChunk abandoned(std::move(*chunk)); }
    co_return native_api::reject_code(owner.error());
  }
  // The request carries only the chunk's permit; the chunk itself stays here so it can be settled
  // with the owner's outcome.
  auto posting = owner_reply(std::move(*owner),
                             TessaryLocalPcmRequest{std::move(connection_id), std::move(pcm),
                                                    chunk->permit()});
  const TessaryOwnerReply reply = co_await std::move(posting);
  const bool delivered = reply.has_value();
  // A retry is asked for only when the owner answered tessary_local_busy, and any other failure
  // settles as undelivered with no retry; for example, a busy owner gives delivered false and
  // retry true.
  const bool retry = !delivered && reply.error() == kTessaryLocalBusy;
  if (auto settled = tessary_pcm_chunk_settle(std::move(*chunk), delivered, retry); !settled) {
    // A settle that fails answers tessary_media_permission_denied in place of the owner's reply,
    // even when the owner delivered the chunk.
    co_return native_api::reject_code(kTessaryMediaPermissionDenied);
  }
  co_return usb_status_reply(reply);
}

kit::Task<Reply> tessary_usb_local_mic_ready(std::string connection_id, std::string window_label,
                                             std::shared_ptr<TessaryUsbManager> manager,
                                             std::shared_ptr<NativeServices> services) {
  if (auto checked = window_services_sign_in(window_label, *services); !checked) {
    co_return native_api::reject_code(checked.error());
  }
  // Filled from the grant inside the block, so the grant is destroyed before the owner is awaited.
  TessaryMediaPermission permission;
  {
    // Only the permission travels; the grant's voice binding is dropped here.
    auto grant = tessary_media_session_open(*services, std::nullopt, true);
    if (!grant) {
      co_return native_api::reject_code(grant.error());
    }
    permission = std::move(grant->permission);
  }
  auto posting = manager_then_owner(
      std::move(manager), TessaryMicReadyRequest{std::move(connection_id), std::move(permission)});
  co_return co_await std::move(posting);
}

kit::Task<Reply> tessary_usb_local_mic_stop(std::string connection_id, std::string window_label,
                                            std::shared_ptr<TessaryUsbManager> manager,
                                            std::shared_ptr<NativeServices> services) {
  if (auto checked = window_services_sign_in(window_label, *services); !checked) {
    co_return native_api::reject_code(checked.error());
  }
  auto posting =
      manager_then_owner(std::move(manager), TessaryMicStopRequest{std::move(connection_id)});
  co_return co_await std::move(posting);
}

kit::Task<Reply> tessary_usb_local_audio_begin(std::string connection_id,
                                               std::optional<std::string> response_id,
                                               std::optional<std::string> cancel_response_id,
                                               std::string window_label,
                                               std::shared_ptr<TessaryUsbManager> manager,
                                               std::shared_ptr<NativeServices> services) {
  if (auto checked = window_services_sign_in(window_label, *services); !checked) {
    co_return native_api::reject_code(checked.error());
  }
  auto owner_slot = manager->usb_slot.backend();
  if (!owner_slot) {
    co_return native_api::reject_code(owner_slot.error());
  }
  // Held as a named pointer because it serves both the owner request and the final status read.
  std::shared_ptr<TessaryOwnerHandle> owner = std::move(*owner_slot);
  if (!response_id) {
    // The session is released before the owner is asked, so it stays released even when the owner
    // rejects the end.
    tessary_media_state_release(manager->media_state, connection_id, cancel_response_id);
    auto posting =
        owner_reply(owner, TessaryLocalAudioBeginRequest{connection_id, std::nullopt});
    const TessaryOwnerReply reply = co_await std::move(posting);
    if (!reply) {
      co_return native_api::reject_code(reply.error());
    }
  } else {
    auto grant = tessary_media_session_open(*services, response_id, false);
    if (!grant) {
      co_return native_api::reject_code(grant.error());
    }
    auto posting =
        owner_reply(owner, TessaryLocalAudioBeginRequest{connection_id, grant->permission});
    const TessaryOwnerReply reply = co_await std::move(posting);
    if (!reply) {
      co_return native_api::reject_code(reply.error());
    }
    // Stored only after the owner accepted; when the owner rejects, replace is never called and
    // this grant is dropped.
    auto stored = tessary_media_state_replace(
        manager->media_state,
        TessaryMediaSession{connection_id, std::move(grant->binding), std::move(*response_id),
                            std::move(grant->permission)});
    if (!stored) {
      // A failed store answers its code even though the owner already took the announcement.
      co_return native_api::reject_code(stored.error());
    }
  }
  // The answer goes through the status read, so an owner that fails its check at this point shows
  // the port as closed.
  co_return local_status_reply(tessary_port_local_status(*owner));
}

#pragma GCC diagnostic pop

}  // namespace client::tessary
