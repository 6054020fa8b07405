// ProbeState: the renderer probe's session slot and the probe commands' operations.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/auth/auth_state.h"
#include "avatar_backend_api/request_records.h"
#include "common/error.h"
#include "common/json_reader.h"
#include "common/poison_mutex.h"

namespace platform::shell {
class Shell;
}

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

// The probe's bounds: rows and images kept, the size of one JPEG and its side in pixels, the
// frame numbers an image may carry and the largest time value of a row (24 hours).
inline constexpr std::size_t kProbeRowLimit = 360;
inline constexpr std::size_t kProbeImageLimit = 2;
inline constexpr std::size_t kProbeMaxJpegBytes = 61440;
inline constexpr std::uint32_t kProbeImageSide = 480;
inline constexpr std::uint64_t kProbeMaxFrame = 1'000'000;
inline constexpr std::uint64_t kProbeMaxMicros = 86'400'000'000;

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

// One sample frame: its number and the JPEG in standard Base64 with padding.
struct ProbeImage {
  std::uint64_t frame = 0;
  std::string jpeg_base64;
};

// One open probe: its id, the rows and images in arrival order (each a ring: when full, the
// oldest goes before the newest is appended) and the sign-in it is bound to.
struct ProbeSession {
  std::string probe_id;
  std::deque<ProbeReport> rows;
  std::deque<ProbeImage> images;
  auth::SignInCheck binding;
};

}  // namespace avatar

// At most one probe session at a time, under one lock. The lock comes before the sign-in
// state's: the session's binding is asked while it is held.
struct ProbeState {
  common::PoisonMutex<std::optional<avatar::ProbeSession>> session;
};

namespace avatar {

// The first step of every probe command: only the window "main" of the preview build may use
// the probe; anything else is "renderer_probe_inactive".
common::Expected<void> renderer_probe_gate(std::string_view window_label,
                                           std::string_view app_identifier);

// The five probe commands, each gated first. `app_identifier` is the running application's; the
// shell hides and shows the calling window. Close writes the record below the application data
// folder of `app_identifier` (see probe_record.h); an open that starts a session first clears
// that folder of the temporary files of writes cut short (remove_stale_probe_temporaries).
common::Expected<std::string> avatar_renderer_probe_open_impl(bool protect_activity,
                                                              std::string_view window_label,
                                                              std::string_view app_identifier,
                                                              ProbeState& state,
                                                              const NativeServices& services);
common::Expected<void> avatar_renderer_probe_hide_impl(std::string_view probe_id,
                                                       std::string_view window_label,
                                                       std::string_view app_identifier,
                                                       ProbeState& state,
                                                       platform::shell::Shell& shell);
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
                                                        ProbeState& state,
                                                        platform::shell::Shell& shell);

// The window-destroyed and exit step (not gated): finalises an open probe session when the
// record folder can be located. Failures are dropped.
void close_probe_on_window_event(App& app);

}  // namespace avatar
}  // namespace client
