// The command permission manifest, the two windows' capabilities and the grants resolved from them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace client::context {

// The application's own command names: one allow and one deny permission each. Every name but
// platform_probe_report has a handler.
inline constexpr std::array<std::string_view, 83> kManifestCommands = {
    "animation_fixture_run",
    "animation_manifest_capture",
    "animation_pcm_cancel",
    "animation_pcm_drain_pose",
    "animation_pcm_finish",
    "animation_pcm_finish_pose",
    "animation_pcm_push",
    "animation_pcm_push_pose",
    "animation_pcm_source_tail",
    "animation_pcm_start",
    "animation_replay_run",
    "api_cancel",
    "api_request",
    "auth_begin",
    "auth_cancel",
    "auth_fetch",
    "auth_install",
    "auth_invalidate",
    "auth_store_clear",
    "auth_store_load",
    "auth_store_save",
    "avatar_backend_close",
    "avatar_backend_jpeg",
    "avatar_backend_microphone",
    "avatar_backend_open",
    "avatar_backend_status",
    "avatar_backend_usb_attach",
    "avatar_backend_usb_detach",
    "avatar_backend_voice_attach",
    "avatar_backend_voice_detach",
    "avatar_backend_voice_status",
    "avatar_background_hide",
    "avatar_background_restore",
    "avatar_background_take_stop",
    "avatar_catalog",
    "avatar_frame_close",
    "avatar_frame_next",
    "avatar_frame_open",
    "avatar_read",
    "avatar_renderer_probe_close",
    "avatar_renderer_probe_hide",
    "avatar_renderer_probe_image",
    "avatar_renderer_probe_open",
    "avatar_renderer_probe_report",
    "tessary_pairing_confirm",
    "tessary_pairing_start",
    "tessary_pairing_view_close",
    "tessary_pairing_view_open",
    "tessary_pairing_view_status",
    "tessary_usb_connect",
    "tessary_usb_disconnect",
    "tessary_usb_local_audio_begin",
    "tessary_usb_local_input",
    "tessary_usb_local_jpeg",
    "tessary_usb_local_mic_ready",
    "tessary_usb_local_mic_stop",
    "tessary_usb_local_pcm",
    "tessary_usb_local_start",
    "tessary_usb_local_status",
    "tessary_usb_local_test_confirm",
    "tessary_usb_producer_report",
    "tessary_usb_scan",
    "tessary_usb_status",
    "text_events_ack",
    "text_events_close",
    "text_events_next",
    "text_events_open",
    "voice_events_close",
    "voice_events_interrupt",
    "voice_events_mic",
    "voice_events_mic_end",
    "voice_events_next",
    "voice_events_open",
    "voice_events_ready",
    "voice_events_text",
    "recorded_audio_read",
    "recorded_history_read",
    "dev_window_open",
    "platform_probe_report",
    "probe_bytes",
    "runtime_capabilities",
    "update_check",
    "update_install",
};

// The shell's event commands. Emitting to every window is in the shell's manifest but no
// window is granted it.
inline constexpr std::string_view kEventListen = "event_listen";
inline constexpr std::string_view kEventUnlisten = "event_unlisten";
inline constexpr std::string_view kEventEmitTo = "event_emit_to";
inline constexpr std::string_view kEventEmit = "event_emit";

// Where a page comes from: the application's own assets, or anywhere else.
enum class ExecutionContext : std::uint8_t { local, remote };

struct Permission {
  std::string identifier;
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};

struct PermissionManifest {
  std::string name;
  std::vector<Permission> permissions;
  std::vector<std::string> default_set;

  const Permission* find(std::string_view identifier) const;
};

// A capability grants permissions to windows, by label. Permission references name the
// application's own permissions plainly ("allow-probe-bytes") and the shell's event permissions
// with the prefix "event:".
struct Capability {
  std::string identifier;
  std::vector<std::string> windows;
  ExecutionContext context = ExecutionContext::local;
  std::vector<std::string> permissions;
};

struct Grant {
  std::vector<std::string> windows;  // window label patterns; ours name one label exactly
};

// The table the shell consults on every call: for each (command, context) the grants that allow
// it, and the same for denials.
class ResolvedGrants {
 public:
  using Key = std::pair<std::string, ExecutionContext>;

  // Whether a page of the window labelled `window` in context `ctx` may call `command`: some
  // grant for it names the window, and no denial does.
  bool allows(std::string_view command, std::string_view window,
              ExecutionContext ctx = ExecutionContext::local) const;

  std::map<Key, std::vector<Grant>, std::less<>> allowed;
  std::map<Key, std::vector<Grant>, std::less<>> denied;
};

struct Permissions {
  PermissionManifest app;     // the application's own: 166 permissions
  PermissionManifest events;  // the shell's event permissions
  std::vector<Capability> capabilities;
  ResolvedGrants resolved;
};

// "allow-" or "deny-" and the command name with every underscore replaced by a hyphen.
std::string permission_name(std::string_view prefix, std::string_view command);

PermissionManifest app_permission_manifest();
PermissionManifest event_permission_manifest();
// "main-local" and "developer-local", in that order.
std::vector<Capability> window_capabilities();

// Resolves capabilities against the manifests. A reference to a permission that no manifest
// holds is refused with a text naming it.
common::Expected<ResolvedGrants, std::string> resolve_grants(
    const PermissionManifest& app, const PermissionManifest& events,
    const std::vector<Capability>& capabilities);

// Whether any manifest names the command (granted or not).
bool is_known_command(std::string_view command);

}  // namespace client::context
