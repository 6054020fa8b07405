// ProbeState: the renderer probe's session slot and the probe commands' operations.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/auth/auth_state.h"
#include "avatar_backend_api/request_records.h"
#include "common/error.h"
#include "common/json_reader.h"
#include "common/poison_mutex.h"

namespace client {

class App;
class NativeServices;

namespace avatar {

inline constexpr common::Code kRendererProbeInactive{"renderer_probe_inactive"};
inline constexpr common::Code kRendererProbeAuthChanged{"renderer_probe_auth_changed"};
inline constexpr common::Code kRendererProbeBusy{"renderer_probe_busy"};
inline constexpr common::Code kRendererProbeUnavailable{"renderer_probe_unavailable"};
inline constexpr common::Code kRendererProbeStale{"renderer_probe_stale"};
inline constexpr common::Code kRendererProbeInvalid{"renderer_probe_invalid"};
inline constexpr common::Code kRendererProbeStorage{"renderer_probe_storage"};

// One open probe: its id and the sign-in it is bound to.
struct ProbeSession {
  std::string probe_id;
  auth::SignInCheck binding;
};

// The probe's timing row, the `report` argument of avatar_renderer_probe_report.
struct ProbeReport {
  std::uint64_t frames = 0;
  std::uint64_t elapsed_us = 0;
  std::uint64_t render_total_us = 0;
  std::uint64_t encode_total_us = 0;
  std::uint64_t max_gap_us = 0;
  std::uint32_t last_bytes = 0;
  Visibility visibility = Visibility::visible;
};

// Exactly the seven keys (or an array of the seven values in their order).
common::Expected<ProbeReport, common::JsonError> read_probe_report(const common::JsonValue& v);

}  // namespace avatar

// At most one probe session at a time, under one lock.
struct ProbeState {
  common::PoisonMutex<std::optional<avatar::ProbeSession>> session;
};

namespace avatar {

// The first step of every probe command: only the window "main" of the preview build may use
// the probe; anything else is "renderer_probe_inactive".
common::Expected<void> renderer_probe_gate(std::string_view window_label,
                                           std::string_view app_identifier);

// The five probe commands. Past the gate (a preview build's main window) the probe session
// itself is not part of this build and every command answers "renderer_probe_unavailable".
common::Expected<std::string> avatar_renderer_probe_open_impl(bool protect_activity,
                                                              std::string_view window_label,
                                                              std::string_view app_identifier,
                                                              ProbeState& state,
                                                              const NativeServices& services);
common::Expected<void> avatar_renderer_probe_hide_impl(std::string_view probe_id,
                                                       std::string_view window_label,
                                                       std::string_view app_identifier,
                                                       ProbeState& state);
common::Expected<void> avatar_renderer_probe_image_impl(
    std::string_view probe_id, std::uint64_t frame, const std::vector<std::uint8_t>& jpeg,
    std::string_view window_label, std::string_view app_identifier, ProbeState& state);
common::Expected<void> avatar_renderer_probe_report_impl(std::string_view probe_id,
                                                         const ProbeReport& report,
                                                         std::string_view window_label,
                                                         std::string_view app_identifier,
                                                         ProbeState& state);
common::Expected<void> avatar_renderer_probe_close_impl(std::string_view probe_id,
                                                        std::string_view window_label,
                                                        std::string_view app_identifier,
                                                        ProbeState& state);

// The window-destroyed and exit step: finalises an open probe session when the record folder
// can be located. Failures are dropped.
void close_probe_on_window_event(App& app);

}  // namespace avatar
}  // namespace client
