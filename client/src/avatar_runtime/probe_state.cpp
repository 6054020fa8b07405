// The renderer probe's gate, its commands and the shutdown step.
#include "avatar_runtime/probe_state.h"

#include <array>

#include "api/native_services.h"
#include "avatar_runtime/check_probe_jpeg.h"
#include "avatar_runtime/probe_record.h"
#include "common/base64.h"
#include "common/uuid.h"
#include "context/app_identity.h"
#include "lib/app.h"
#include "platform/shell/shell.h"

namespace client::avatar {

namespace {

bool is_preview_build(std::string_view app_identifier) {
  return app_identifier == context::kPreviewIdentifier;
}

// The session check of hide, image and report, asked with the probe lock held: the open session
// is `probe_id`'s and its sign-in is still the current one.
bool is_current_session(const std::optional<ProbeSession>& session, std::string_view probe_id) {
  return session && session->probe_id == probe_id && session->binding && session->binding();
}

using SessionGuard = common::PoisonMutex<std::optional<ProbeSession>>::Guard;

// The probe lock of image and report, held only over the session that `probe_id` names:
// "renderer_probe_unavailable" when it is poisoned, else "renderer_probe_stale" unless the session
// check passes.
common::Expected<SessionGuard> lock_current_session(ProbeState& state, std::string_view probe_id) {
  SessionGuard slot = state.session.lock();
  if (slot.poisoned()) {
    return common::fail(kRendererProbeUnavailable);
  }
  if (!is_current_session(*slot, probe_id)) {
    return common::fail(kRendererProbeStale);
  }
  return slot;
}

bool within_limits(const ProbeReport& r) {
  return r.frames <= kProbeMaxFrame && r.elapsed_us <= kProbeMaxMicros &&
         r.render_total_us <= kProbeMaxMicros && r.encode_total_us <= kProbeMaxMicros &&
         r.max_gap_us <= kProbeMaxMicros && r.last_bytes <= kProbeMaxJpegBytes;
}

// Appends to a ring of `limit` entries, the oldest dropped first when it is full.
template <class T>
void append_to_ring(std::deque<T>& ring, T entry, std::size_t limit) {
  if (ring.size() >= limit) {
    ring.pop_front();
  }
  ring.push_back(std::move(entry));
}

}  // namespace

common::Expected<void> renderer_probe_gate(std::string_view window_label,
                                           std::string_view app_identifier) {
  if (window_label != "main" || !is_preview_build(app_identifier)) {
    return common::fail(kRendererProbeInactive);
  }
  return {};
}

common::Expected<std::string> avatar_renderer_probe_open_impl(bool protect_activity,
                                                              std::string_view window_label,
                                                              std::string_view app_identifier,
                                                              ProbeState& state,
                                                              const NativeServices& services) {
  // Decoded as a boolean and nothing more: no activity protection is ever applied.
  (void)protect_activity;
  if (auto gate = renderer_probe_gate(window_label, app_identifier); !gate) {
    return common::fail(gate.error());
  }
  if (!services.is_ready()) {
    return common::fail(kRendererProbeAuthChanged);
  }
  const std::shared_ptr<auth::AuthState>& auth_state = services.clients()->auth_state;
  auto snapshot = auth::auth_identity_snapshot(*auth_state);
  if (!snapshot) {
    return common::fail(kRendererProbeAuthChanged);
  }
  // Asked before the probe lock is taken: the binding locks the sign-in state.
  auth::SignInCheck binding = auth::make_sign_in_check(auth_state, std::move(*snapshot));
  if (!binding()) {
    return common::fail(kRendererProbeAuthChanged);
  }
  auto slot = state.session.lock();
  if (slot.poisoned()) {
    return common::fail(kRendererProbeUnavailable);
  }
  if (slot->has_value()) {
    return common::fail(kRendererProbeBusy);
  }
  std::optional<std::string> id = common::random_uuid_v4_text();
  if (!id) {
    return common::fail(kRendererProbeUnavailable);
  }
  *slot = ProbeSession{*id, {}, {}, std::move(binding)};
  // Temporary files of record writes that an earlier process did not live to finish; the probe
  // lock keeps this process's own writes out while they go.
  if (auto record_dir = probe_record_dir(app_identifier)) {
    remove_stale_probe_temporaries(*record_dir);
  }
  return *id;
}

common::Expected<void> avatar_renderer_probe_hide_impl(std::string_view probe_id,
                                                       std::string_view window_label,
                                                       std::string_view app_identifier,
                                                       ProbeState& state,
                                                       platform::shell::Shell& shell) {
  if (auto gate = renderer_probe_gate(window_label, app_identifier); !gate) {
    return gate;
  }
  {
    auto slot = state.session.lock();
    if (slot.poisoned() || !is_current_session(*slot, probe_id)) {
      return common::fail(kRendererProbeStale);
    }
  }
  if (!shell.hide_window(window_label)) {
    return common::fail(kRendererProbeUnavailable);
  }
  return {};
}

common::Expected<void> avatar_renderer_probe_image_impl(
    std::string_view probe_id, std::uint64_t frame, const std::vector<std::uint8_t>& jpeg,
    std::string_view window_label, std::string_view app_identifier, ProbeState& state) {
  if (auto gate = renderer_probe_gate(window_label, app_identifier); !gate) {
    return gate;
  }
  // The bytes are judged before any session is looked at.
  if (jpeg.size() > kProbeMaxJpegBytes ||
      !check_probe_jpeg(jpeg, kProbeImageSide, kProbeImageSide)) {
    return common::fail(kRendererProbeInvalid);
  }
  auto slot = lock_current_session(state, probe_id);
  if (!slot) {
    return common::fail(slot.error());
  }
  ProbeSession& session = ***slot;
  if (frame < 1 || frame > kProbeMaxFrame ||
      (!session.images.empty() && frame <= session.images.back().frame)) {
    return common::fail(kRendererProbeInvalid);
  }
  append_to_ring(session.images, ProbeImage{frame, common::base64_encode(jpeg)}, kProbeImageLimit);
  return {};
}

common::Expected<void> avatar_renderer_probe_report_impl(std::string_view probe_id,
                                                         const ProbeReport& report,
                                                         std::string_view window_label,
                                                         std::string_view app_identifier,
                                                         ProbeState& state) {
  if (auto gate = renderer_probe_gate(window_label, app_identifier); !gate) {
    return gate;
  }
  auto slot = lock_current_session(state, probe_id);
  if (!slot) {
    return common::fail(slot.error());
  }
  ProbeSession& session = ***slot;
  // Frames and elapsed time never go back; an equal value is a row taken before the next frame.
  if (!within_limits(report) ||
      (!session.rows.empty() && (report.frames < session.rows.back().frames ||
                                 report.elapsed_us < session.rows.back().elapsed_us))) {
    return common::fail(kRendererProbeInvalid);
  }
  append_to_ring(session.rows, report, kProbeRowLimit);
  return {};
}

common::Expected<void> avatar_renderer_probe_close_impl(std::string_view probe_id,
                                                        std::string_view window_label,
                                                        std::string_view app_identifier,
                                                        ProbeState& state,
                                                        platform::shell::Shell& shell) {
  if (auto gate = renderer_probe_gate(window_label, app_identifier); !gate) {
    return gate;
  }
  // Without a folder the session stays as it is.
  auto record_dir = probe_record_dir(app_identifier);
  if (!record_dir) {
    return common::fail(record_dir.error());
  }
  if (auto finished = finish_renderer_probe(state, probe_id, *record_dir); !finished) {
    return finished;
  }
  if (!shell.show_window(window_label)) {
    return common::fail(kRendererProbeUnavailable);
  }
  return {};
}

void close_probe_on_window_event(App& app) {
  auto state = app.state<ProbeState>();
  if (!state) {
    return;
  }
  auto record_dir = probe_record_dir(app.identifier());
  if (!record_dir) {
    return;
  }
  (void)finish_renderer_probe(*state, std::nullopt, *record_dir);
}

}  // namespace client::avatar
