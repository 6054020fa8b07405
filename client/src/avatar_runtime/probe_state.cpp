// The renderer probe's gate, its report record and the shutdown step.
#include "avatar_runtime/probe_state.h"

#include <array>

#include "api/native_services.h"
#include "context/app_identity.h"
#include "lib/app.h"

namespace client::avatar {

namespace {

bool is_preview_build(std::string_view app_identifier) {
  return app_identifier == context::kPreviewIdentifier;
}

// The session operations of a preview build's probe answer this until they join the build.
common::Expected<void> past_the_gate() {
  return common::fail(kRendererProbeUnavailable);
}

}  // namespace

common::Expected<ProbeReport, common::JsonError> read_probe_report(const common::JsonValue& v) {
  static constexpr std::array<common::JsonField, 7> kFields{{
      {"frames"},
      {"elapsedUs"},
      {"renderTotalUs"},
      {"encodeTotalUs"},
      {"maxGapUs"},
      {"lastBytes"},
      {"visibility"},
  }};
  auto record = common::JsonRecord::open(v, kFields);
  if (!record) {
    return common::fail(std::move(record.error()));
  }
  ProbeReport r;
  for (auto [key, slot] :
       {std::pair{"frames", &r.frames}, std::pair{"elapsedUs", &r.elapsed_us},
        std::pair{"renderTotalUs", &r.render_total_us},
        std::pair{"encodeTotalUs", &r.encode_total_us}, std::pair{"maxGapUs", &r.max_gap_us}}) {
    auto n = record->integer<std::uint64_t>(key);
    if (!n) {
      return common::fail(std::move(n.error()));
    }
    *slot = *n;
  }
  auto last = record->integer<std::uint32_t>("lastBytes");
  if (!last) {
    return common::fail(std::move(last.error()));
  }
  r.last_bytes = *last;
  auto visibility = read_visibility(*record->get("visibility"), "visibility");
  if (!visibility) {
    return common::fail(std::move(visibility.error()));
  }
  r.visibility = *visibility;
  return r;
}

common::Expected<void> renderer_probe_gate(std::string_view window_label,
                                           std::string_view app_identifier) {
  if (window_label != "main" || !is_preview_build(app_identifier)) {
    return common::fail(kRendererProbeInactive);
  }
  return {};
}

common::Expected<std::string> avatar_renderer_probe_open_impl(bool, std::string_view window_label,
                                                              std::string_view app_identifier,
                                                              ProbeState&, const NativeServices&) {
  if (auto gate = renderer_probe_gate(window_label, app_identifier); !gate) {
    return common::fail(gate.error());
  }
  return common::fail(past_the_gate().error());
}

common::Expected<void> avatar_renderer_probe_hide_impl(std::string_view,
                                                       std::string_view window_label,
                                                       std::string_view app_identifier,
                                                       ProbeState&) {
  if (auto gate = renderer_probe_gate(window_label, app_identifier); !gate) {
    return gate;
  }
  return past_the_gate();
}

common::Expected<void> avatar_renderer_probe_image_impl(std::string_view, std::uint64_t,
                                                        const std::vector<std::uint8_t>&,
                                                        std::string_view window_label,
                                                        std::string_view app_identifier,
                                                        ProbeState&) {
  if (auto gate = renderer_probe_gate(window_label, app_identifier); !gate) {
    return gate;
  }
  return past_the_gate();
}

common::Expected<void> avatar_renderer_probe_report_impl(std::string_view, const ProbeReport&,
                                                         std::string_view window_label,
                                                         std::string_view app_identifier,
                                                         ProbeState&) {
  if (auto gate = renderer_probe_gate(window_label, app_identifier); !gate) {
    return gate;
  }
  return past_the_gate();
}

common::Expected<void> avatar_renderer_probe_close_impl(std::string_view,
                                                        std::string_view window_label,
                                                        std::string_view app_identifier,
                                                        ProbeState&) {
  if (auto gate = renderer_probe_gate(window_label, app_identifier); !gate) {
    return gate;
  }
  return past_the_gate();
}

void close_probe_on_window_event(App& app) {
  if (!app.state<ProbeState>()) {
    return;
  }
  // The record lives in the application data folder, which this build has no way to locate,
  // and no session can be open without the probe's session operations; nothing to finalise.
}

}  // namespace client::avatar
