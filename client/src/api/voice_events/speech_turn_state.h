// SpeechTurnState: the input turns of a session whose model needs explicit commits, and the
// steps that decide which commit the session sends next.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "api/voice_events/client_events.h"
#include "common/error.h"
#include "common/json_reader.h"
#include "kit/time.h"

namespace client::voice_events {

// The one model whose input the client opens, commits and closes itself.
inline constexpr std::string_view kExplicitCommitModel = "doubao-realtime";

struct PendingTextItem {
  // The service's id of the typed turn's item ("vqin_" + 22 characters).
  std::string item_id;
  // Its "input_audio_buffer.committed" must come before this.
  kit::SteadyClock::time_point deadline;
};

// How long the service may leave a committed spoken turn unfinished, how long the input stays
// open without a microphone frame, and how long a typed turn's item may take to come back.
struct SpeechTimings {
  kit::SteadyClock::duration commit_wait = std::chrono::seconds(15);
  kit::SteadyClock::duration input_silence = std::chrono::seconds(20);
  kit::SteadyClock::duration text_item_wait = std::chrono::seconds(120);
};

struct SpeechTurnState {
  SpeechTimings timings;
  // Only then does any step below build or check anything.
  bool needs_commits = false;
  // A mute commit was built last.
  bool muted = false;
  // The page asked for mute. No step sets it (the page has no command to ask with); the
  // keepalive rule still reads it.
  bool held_muted = false;
  std::optional<PendingTextItem> pending_text_item;
  // "item_id" of the current spoken item.
  std::optional<std::string> speech_item;
  // Set when the client commits a spoken turn: the service must finish it by then.
  std::optional<kit::SteadyClock::time_point> commit_deadline;
  // A spoken turn is in progress.
  bool active = false;
  // "speech_stopped" and "committed" seen for speech_item.
  bool stopped = false;
  bool committed = false;
  // Arrival of the turn's last microphone frame.
  std::optional<kit::SteadyClock::time_point> last_input;
};

// The state of a session opened with this model id (none: a meeting session).
SpeechTurnState speech_turn_state_for(const std::optional<std::string>& model_id,
                                      SpeechTimings timings = {});

// Each step answers nothing to send, one event, or a code that ends the session.
using SpeechStep = common::Expected<std::optional<ClientEvent>>;

// Closes or opens the service's input, once per change.
SpeechStep build_mute_commit(SpeechTurnState& speech);
SpeechStep build_unmute_commit(SpeechTurnState& speech);

// A microphone frame is about to go out: the spoken turn is active as of now, and the input is
// opened for it when it was muted.
SpeechStep note_input_active(SpeechTurnState& speech, kit::SteadyClock::time_point now);

// Before a typed turn: the turn's item is expected back within 120 s under the id that
// text_item_id gives, and the input is opened for it. "voice_events_rejected" while another
// typed item is pending, a spoken turn is active, the input is open, or for a turn id that is no
// UUID.
SpeechStep begin_text_item(SpeechTurnState& speech, std::string_view turn_id,
                           kit::SteadyClock::time_point now);

// The end of a spoken turn: the commit, or the mute commit when the service has committed the
// item already. "voice_events_rejected" unless a turn is active and not committed yet.
SpeechStep build_mic_commit(SpeechTurnState& speech, kit::SteadyClock::time_point now);

// On every keepalive tick: "voice_events_timeout" for a commit, typed item or spoken turn the
// service left unanswered; the mute commit after 20 s without input.
SpeechStep speech_tick(SpeechTurnState& speech, kit::SteadyClock::time_point now);

// Every accepted server frame: follows the spoken item through speech_started, speech_stopped
// and committed (in that order, else "voice_events_invalid_frame"), and ends the turn with the
// mute commit once both sides have committed.
SpeechStep apply_speech_frame(SpeechTurnState& speech, const common::JsonValue& frame);

// Every key of the frame is one of "type", "item_id", "event_id", "previous_item_id".
bool has_only_committed_keys(const common::JsonValue& frame);

// "vqin_" and the turn id's 16 bytes in URL-safe Base64 without padding; empty when the turn id
// is no UUID.
std::optional<std::string> text_item_id(std::string_view turn_id);

}  // namespace client::voice_events
