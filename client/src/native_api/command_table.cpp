// The command table and the name match.
#include "native_api/command_table.h"

#include <cstring>

namespace client::native_api {

// Each entry pairs a command name with its CommandKind, either sync or async_task, and there are
// 82 entries. Every name here also has a branch in match_command below. A new command has to be
// added in both places: a name that is only in this table will never be matched, and match_command
// returns nullopt for it. The lookup does not read this array; it compares against its own copies
// of the literals.
const std::array<CommandInfo, kCommandCount> kCommandTable = {{
    {"runtime_capabilities", CommandKind::sync},
    {"probe_bytes", CommandKind::sync},
    {"dev_window_open", CommandKind::async_task},
    {"update_check", CommandKind::async_task},
    {"update_install", CommandKind::async_task},
    {"animation_pcm_start", CommandKind::async_task},
    {"animation_pcm_push", CommandKind::async_task},
    {"animation_pcm_finish", CommandKind::async_task},
    {"animation_pcm_push_pose", CommandKind::async_task},
    {"animation_pcm_finish_pose", CommandKind::async_task},
    {"animation_pcm_drain_pose", CommandKind::async_task},
    {"animation_pcm_cancel", CommandKind::async_task},
    {"animation_pcm_source_tail", CommandKind::async_task},
    {"animation_fixture_run", CommandKind::async_task},
    {"animation_replay_run", CommandKind::async_task},
    {"recorded_audio_read", CommandKind::async_task},
    {"recorded_history_read", CommandKind::async_task},
    {"animation_manifest_capture", CommandKind::async_task},
    {"auth_begin", CommandKind::sync},
    {"auth_invalidate", CommandKind::sync},
    {"auth_install", CommandKind::async_task},
    {"auth_fetch", CommandKind::async_task},
    {"auth_cancel", CommandKind::async_task},
    {"auth_store_load", CommandKind::async_task},
    {"auth_store_save", CommandKind::async_task},
    {"auth_store_clear", CommandKind::async_task},
    {"api_request", CommandKind::async_task},
    {"api_cancel", CommandKind::sync},
    {"voice_events_open", CommandKind::sync},
    {"voice_events_ready", CommandKind::async_task},
    {"voice_events_next", CommandKind::async_task},
    {"voice_events_mic", CommandKind::async_task},
    {"voice_events_mic_end", CommandKind::async_task},
    {"voice_events_text", CommandKind::async_task},
    {"voice_events_interrupt", CommandKind::async_task},
    {"voice_events_close", CommandKind::sync},
    {"text_events_open", CommandKind::sync},
    {"text_events_next", CommandKind::async_task},
    {"text_events_ack", CommandKind::async_task},
    {"text_events_close", CommandKind::sync},
    {"avatar_catalog", CommandKind::async_task},
    {"avatar_read", CommandKind::async_task},
    {"avatar_frame_open", CommandKind::sync},
    {"avatar_frame_next", CommandKind::async_task},
    {"avatar_frame_close", CommandKind::sync},
    {"avatar_renderer_probe_open", CommandKind::sync},
    {"avatar_renderer_probe_hide", CommandKind::sync},
    {"avatar_renderer_probe_image", CommandKind::sync},
    {"avatar_renderer_probe_report", CommandKind::sync},
    {"avatar_renderer_probe_close", CommandKind::sync},
    {"avatar_background_hide", CommandKind::sync},
    {"avatar_background_restore", CommandKind::sync},
    {"avatar_background_take_stop", CommandKind::sync},
    {"avatar_backend_open", CommandKind::async_task},
    {"avatar_backend_status", CommandKind::async_task},
    {"avatar_backend_jpeg", CommandKind::async_task},
    {"avatar_backend_close", CommandKind::async_task},
    {"avatar_backend_usb_attach", CommandKind::async_task},
    {"avatar_backend_usb_detach", CommandKind::async_task},
    {"avatar_backend_microphone", CommandKind::async_task},
    {"avatar_backend_voice_attach", CommandKind::async_task},
    {"avatar_backend_voice_status", CommandKind::async_task},
    {"avatar_backend_voice_detach", CommandKind::async_task},
    {"tessary_usb_status", CommandKind::sync},
    {"tessary_usb_scan", CommandKind::async_task},
    {"tessary_usb_connect", CommandKind::async_task},
    {"tessary_usb_disconnect", CommandKind::async_task},
    {"tessary_pairing_view_open", CommandKind::sync},
    {"tessary_pairing_view_status", CommandKind::sync},
    {"tessary_pairing_view_close", CommandKind::async_task},
    {"tessary_pairing_start", CommandKind::async_task},
    {"tessary_pairing_confirm", CommandKind::async_task},
    {"tessary_usb_local_start", CommandKind::async_task},
    {"tessary_usb_local_status", CommandKind::sync},
    {"tessary_usb_local_input", CommandKind::sync},
    {"tessary_usb_local_jpeg", CommandKind::async_task},
    {"tessary_usb_local_audio_begin", CommandKind::async_task},
    {"tessary_usb_local_pcm", CommandKind::async_task},
    {"tessary_usb_local_mic_ready", CommandKind::async_task},
    {"tessary_usb_local_mic_stop", CommandKind::async_task},
    {"tessary_usb_local_test_confirm", CommandKind::async_task},
    {"tessary_usb_producer_report", CommandKind::sync},
}};

namespace {

// Whether name (already known to be N - 1 bytes long) equals the literal.
template <std::size_t N>
bool same(std::string_view name, const char (&literal)[N]) {
  // Compares exactly N - 1 bytes, which is the literal's length without its terminating zero. The
  // literal's terminator is never compared, and the bytes of name are not checked for a
  // terminator. The result is right only when name.size() equals N - 1, so every call below is
  // placed under the switch case whose label is that literal's length. If a literal sat under a
  // case for a shorter length, this would read past the end of name.
  return std::memcmp(name.data(), literal, N - 1) == 0;
}

}  // namespace

// The name's byte length chooses a small group of candidates, and only those are compared byte for
// byte. So one lookup runs at most nine memcmp calls, in the length-27 group, instead of comparing
// against all 82 names. The match is exact and case-sensitive. There is no trimming, prefix
// matching or case folding, so "Auth_begin" or "auth_begin " returns nullopt.
std::optional<CommandId> match_command(std::string_view name) {
  // The length test here is the precondition that same() relies on. Lengths with no case fall
  // straight through to nullopt without any memcmp. Those lengths are 0 to 9, 13, and anything
  // above 30. An empty name therefore never reaches memcmp.
  switch (name.size()) {
    // Example: "api_cancel" is 10 bytes long, so it lands here. It fails the comparisons with
    // "auth_begin" and "auth_fetch", then matches the third literal and returns
    // CommandId::api_cancel.
    case 10:
      if (same(name, "auth_begin")) {
        return CommandId::auth_begin;
      }
      if (same(name, "auth_fetch")) {
        return CommandId::auth_fetch;
      }
      if (same(name, "api_cancel")) {
        return CommandId::api_cancel;
      }
      // Each case ends with break when no literal matched. Control then reaches the single nullopt
      // at the end, instead of falling into the next length group.
      break;
    // Example: "auth_begins" is 11 bytes long. It is compared only against the four 11-byte names
    // below, matches none, and the function returns nullopt.
    case 11:
      if (same(name, "probe_bytes")) {
        return CommandId::probe_bytes;
      }
      if (same(name, "auth_cancel")) {
        return CommandId::auth_cancel;
      }
      if (same(name, "api_request")) {
        return CommandId::api_request;
      }
      if (same(name, "avatar_read")) {
        return CommandId::avatar_read;
      }
      break;
    case 12:
      if (same(name, "update_check")) {
        return CommandId::update_check;
      }
      if (same(name, "auth_install")) {
        return CommandId::auth_install;
      }
      break;
    // No command name is 13 bytes long, so there is no case 13 between these lengths.
    case 14:
      if (same(name, "update_install")) {
        return CommandId::update_install;
      }
      if (same(name, "avatar_catalog")) {
        return CommandId::avatar_catalog;
      }
      break;
    case 15:
      if (same(name, "dev_window_open")) {
        return CommandId::dev_window_open;
      }
      if (same(name, "auth_invalidate")) {
        return CommandId::auth_invalidate;
      }
      if (same(name, "auth_store_load")) {
        return CommandId::auth_store_load;
      }
      if (same(name, "auth_store_save")) {
        return CommandId::auth_store_save;
      }
      if (same(name, "text_events_ack")) {
        return CommandId::text_events_ack;
      }
      break;
    case 16:
      if (same(name, "auth_store_clear")) {
        return CommandId::auth_store_clear;
      }
      if (same(name, "voice_events_mic")) {
        return CommandId::voice_events_mic;
      }
      if (same(name, "text_events_open")) {
        return CommandId::text_events_open;
      }
      if (same(name, "text_events_next")) {
        return CommandId::text_events_next;
      }
      if (same(name, "tessary_usb_scan")) {
        return CommandId::tessary_usb_scan;
      }
      break;
    // Within a group the order of the tests does not affect the result. Two different literals of
    // the same length cannot both equal one name, so each group can take its names in any order.
    case 17:
      if (same(name, "voice_events_open")) {
        return CommandId::voice_events_open;
      }
      if (same(name, "voice_events_next")) {
        return CommandId::voice_events_next;
      }
      if (same(name, "voice_events_text")) {
        return CommandId::voice_events_text;
      }
      if (same(name, "text_events_close")) {
        return CommandId::text_events_close;
      }
      if (same(name, "avatar_frame_open")) {
        return CommandId::avatar_frame_open;
      }
      if (same(name, "avatar_frame_next")) {
        return CommandId::avatar_frame_next;
      }
      break;
    case 18:
      if (same(name, "animation_pcm_push")) {
        return CommandId::animation_pcm_push;
      }
      if (same(name, "voice_events_ready")) {
        return CommandId::voice_events_ready;
      }
      if (same(name, "voice_events_close")) {
        return CommandId::voice_events_close;
      }
      if (same(name, "avatar_frame_close")) {
        return CommandId::avatar_frame_close;
      }
      if (same(name, "tessary_usb_status")) {
        return CommandId::tessary_usb_status;
      }
      break;
    case 19:
      if (same(name, "animation_pcm_start")) {
        return CommandId::animation_pcm_start;
      }
      if (same(name, "recorded_audio_read")) {
        return CommandId::recorded_audio_read;
      }
      if (same(name, "avatar_backend_open")) {
        return CommandId::avatar_backend_open;
      }
      if (same(name, "avatar_backend_jpeg")) {
        return CommandId::avatar_backend_jpeg;
      }
      if (same(name, "tessary_usb_connect")) {
        return CommandId::tessary_usb_connect;
      }
      break;
    case 20:
      if (same(name, "runtime_capabilities")) {
        return CommandId::runtime_capabilities;
      }
      if (same(name, "animation_pcm_finish")) {
        return CommandId::animation_pcm_finish;
      }
      if (same(name, "animation_pcm_cancel")) {
        return CommandId::animation_pcm_cancel;
      }
      if (same(name, "animation_replay_run")) {
        return CommandId::animation_replay_run;
      }
      if (same(name, "voice_events_mic_end")) {
        return CommandId::voice_events_mic_end;
      }
      if (same(name, "avatar_backend_close")) {
        return CommandId::avatar_backend_close;
      }
      break;
    case 21:
      if (same(name, "animation_fixture_run")) {
        return CommandId::animation_fixture_run;
      }
      if (same(name, "recorded_history_read")) {
        return CommandId::recorded_history_read;
      }
      if (same(name, "avatar_backend_status")) {
        return CommandId::avatar_backend_status;
      }
      if (same(name, "tessary_pairing_start")) {
        return CommandId::tessary_pairing_start;
      }
      if (same(name, "tessary_usb_local_pcm")) {
        return CommandId::tessary_usb_local_pcm;
      }
      break;
    case 22:
      if (same(name, "voice_events_interrupt")) {
        return CommandId::voice_events_interrupt;
      }
      if (same(name, "avatar_background_hide")) {
        return CommandId::avatar_background_hide;
      }
      if (same(name, "tessary_usb_disconnect")) {
        return CommandId::tessary_usb_disconnect;
      }
      if (same(name, "tessary_usb_local_jpeg")) {
        return CommandId::tessary_usb_local_jpeg;
      }
      break;
    case 23:
      if (same(name, "animation_pcm_push_pose")) {
        return CommandId::animation_pcm_push_pose;
      }
      if (same(name, "tessary_pairing_confirm")) {
        return CommandId::tessary_pairing_confirm;
      }
      if (same(name, "tessary_usb_local_start")) {
        return CommandId::tessary_usb_local_start;
      }
      if (same(name, "tessary_usb_local_input")) {
        return CommandId::tessary_usb_local_input;
      }
      break;
    case 24:
      if (same(name, "animation_pcm_drain_pose")) {
        return CommandId::animation_pcm_drain_pose;
      }
      if (same(name, "tessary_usb_local_status")) {
        return CommandId::tessary_usb_local_status;
      }
      break;
    case 25:
      if (same(name, "animation_pcm_finish_pose")) {
        return CommandId::animation_pcm_finish_pose;
      }
      if (same(name, "animation_pcm_source_tail")) {
        return CommandId::animation_pcm_source_tail;
      }
      if (same(name, "avatar_background_restore")) {
        return CommandId::avatar_background_restore;
      }
      if (same(name, "avatar_backend_usb_attach")) {
        return CommandId::avatar_backend_usb_attach;
      }
      if (same(name, "avatar_backend_usb_detach")) {
        return CommandId::avatar_backend_usb_detach;
      }
      if (same(name, "avatar_backend_microphone")) {
        return CommandId::avatar_backend_microphone;
      }
      if (same(name, "tessary_pairing_view_open")) {
        return CommandId::tessary_pairing_view_open;
      }
      break;
    case 26:
      if (same(name, "animation_manifest_capture")) {
        return CommandId::animation_manifest_capture;
      }
      if (same(name, "avatar_renderer_probe_open")) {
        return CommandId::avatar_renderer_probe_open;
      }
      if (same(name, "avatar_renderer_probe_hide")) {
        return CommandId::avatar_renderer_probe_hide;
      }
      if (same(name, "tessary_pairing_view_close")) {
        return CommandId::tessary_pairing_view_close;
      }
      if (same(name, "tessary_usb_local_mic_stop")) {
        return CommandId::tessary_usb_local_mic_stop;
      }
      break;
    // The largest group is length 27, with nine names, so this is where a lookup does the most
    // work.
    case 27:
      if (same(name, "avatar_renderer_probe_image")) {
        return CommandId::avatar_renderer_probe_image;
      }
      if (same(name, "avatar_renderer_probe_close")) {
        return CommandId::avatar_renderer_probe_close;
      }
      if (same(name, "avatar_background_take_stop")) {
        return CommandId::avatar_background_take_stop;
      }
      if (same(name, "avatar_backend_voice_attach")) {
        return CommandId::avatar_backend_voice_attach;
      }
      if (same(name, "avatar_backend_voice_status")) {
        return CommandId::avatar_backend_voice_status;
      }
      if (same(name, "avatar_backend_voice_detach")) {
        return CommandId::avatar_backend_voice_detach;
      }
      if (same(name, "tessary_pairing_view_status")) {
        return CommandId::tessary_pairing_view_status;
      }
      if (same(name, "tessary_usb_local_mic_ready")) {
        return CommandId::tessary_usb_local_mic_ready;
      }
      if (same(name, "tessary_usb_producer_report")) {
        return CommandId::tessary_usb_producer_report;
      }
      break;
    case 28:
      if (same(name, "avatar_renderer_probe_report")) {
        return CommandId::avatar_renderer_probe_report;
      }
      break;
    case 29:
      if (same(name, "tessary_usb_local_audio_begin")) {
        return CommandId::tessary_usb_local_audio_begin;
      }
      break;
    // The longest name is 30 bytes, "tessary_usb_local_test_confirm". A new name longer than that
    // needs a new case label, or it will never match.
    case 30:
      if (same(name, "tessary_usb_local_test_confirm")) {
        return CommandId::tessary_usb_local_test_confirm;
      }
      break;
  }
  // Reached for an unknown length or for a known length where no literal matched. Callers receive
  // nullopt and never a default CommandId, so an unrecognised name cannot be routed to some other
  // command.
  return std::nullopt;
}

}  // namespace client::native_api
