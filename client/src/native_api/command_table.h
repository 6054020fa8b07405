// The command table: the 82 command names the dispatcher handles, and how each one runs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace client::native_api {

enum class CommandId : std::uint8_t {
  runtime_capabilities,
  probe_bytes,
  dev_window_open,
  update_check,
  update_install,
  animation_pcm_start,
  animation_pcm_push,
  animation_pcm_finish,
  animation_pcm_push_pose,
  animation_pcm_finish_pose,
  animation_pcm_drain_pose,
  animation_pcm_cancel,
  animation_pcm_source_tail,
  animation_fixture_run,
  animation_replay_run,
  recorded_audio_read,
  recorded_history_read,
  animation_manifest_capture,
  auth_begin,
  auth_invalidate,
  auth_install,
  auth_fetch,
  auth_cancel,
  auth_store_load,
  auth_store_save,
  auth_store_clear,
  api_request,
  api_cancel,
  voice_events_open,
  voice_events_ready,
  voice_events_next,
  voice_events_mic,
  voice_events_mic_end,
  voice_events_text,
  voice_events_interrupt,
  voice_events_close,
  text_events_open,
  text_events_next,
  text_events_ack,
  text_events_close,
  avatar_catalog,
  avatar_read,
  avatar_frame_open,
  avatar_frame_next,
  avatar_frame_close,
  avatar_renderer_probe_open,
  avatar_renderer_probe_hide,
  avatar_renderer_probe_image,
  avatar_renderer_probe_report,
  avatar_renderer_probe_close,
  avatar_background_hide,
  avatar_background_restore,
  avatar_background_take_stop,
  avatar_backend_open,
  avatar_backend_status,
  avatar_backend_jpeg,
  avatar_backend_close,
  avatar_backend_usb_attach,
  avatar_backend_usb_detach,
  avatar_backend_microphone,
  avatar_backend_voice_attach,
  avatar_backend_voice_status,
  avatar_backend_voice_detach,
  tessary_usb_status,
  tessary_usb_scan,
  tessary_usb_connect,
  tessary_usb_disconnect,
  tessary_pairing_view_open,
  tessary_pairing_view_status,
  tessary_pairing_view_close,
  tessary_pairing_start,
  tessary_pairing_confirm,
  tessary_usb_local_start,
  tessary_usb_local_status,
  tessary_usb_local_input,
  tessary_usb_local_jpeg,
  tessary_usb_local_audio_begin,
  tessary_usb_local_pcm,
  tessary_usb_local_mic_ready,
  tessary_usb_local_mic_stop,
  tessary_usb_local_test_confirm,
  tessary_usb_producer_report,
};

inline constexpr std::size_t kCommandCount = 82;

enum class CommandKind : std::uint8_t {
  sync,        // answered on the UI thread before the dispatcher returns
  async_task,  // a task on the runtime answers when it ends
};

struct CommandInfo {
  std::string_view name;
  CommandKind kind;
};

// Indexed by CommandId.
extern const std::array<CommandInfo, kCommandCount> kCommandTable;

inline const CommandInfo& command_info(CommandId id) {
  return kCommandTable[static_cast<std::size_t>(id)];
}

// Names are 10 to 30 bytes long.
inline constexpr std::size_t kShortestCommandName = 10;
inline constexpr std::size_t kLongestCommandName = 30;

// Exact, case-sensitive match of the whole name: a switch on its length, then byte comparisons
// against the names of that length only. Allocates nothing.
std::optional<CommandId> match_command(std::string_view name);

}  // namespace client::native_api
