// The input-turn steps of an explicit-commit session.
#include "api/voice_events/speech_turn_state.h"

#include <algorithm>
#include <chrono>
#include <span>

#include "api/voice_events/server_frames.h"
#include "api/voice_events/voice_events_codes.h"
#include "common/base64.h"
#include "common/uuid.h"

namespace client::voice_events {

namespace {

// Upper bound on a spoken item's id. Because speech_item_id treats a longer id as absent, a
// speech_started frame carrying one breaks the order, and so does a speech_stopped frame that
// arrives first.
constexpr std::size_t kMaxSpeechItemBytes = 128;

// A success holding an empty optional: the step that sends nothing, which is distinct from a
// failure code.
const SpeechStep kNothing = std::optional<ClientEvent>();

// A build failure becomes the step's code, and a built event becomes the one event to send.
SpeechStep event_step(common::Expected<ClientEvent> event) {
  if (!event) {
    return common::fail(event.error());
  }
  return std::optional<ClientEvent>(std::move(*event));
}

// "item_id" when it is a string of 1 to 128 bytes.
const std::string* speech_item_id(const common::JsonValue& frame) {
  const std::string* id = frame.find_string("item_id");
  return id != nullptr && !id->empty() && id->size() <= kMaxSpeechItemBytes ? id : nullptr;
}

// Matches only while an item is being followed and the frame names that same id; a missing or
// non-string id never matches.
bool is_item(const common::JsonValue& frame, const std::optional<std::string>& item) {
  const std::string* id = frame.find_string("item_id");
  return item && id != nullptr && *id == *item;
}

// Clears the turn so the next speech_started starts fresh. Muted and last_input are kept, so a
// following mute commit still sees the input as open.
void end_spoken_turn(SpeechTurnState& speech) {
  speech.speech_item.reset();
  speech.commit_deadline.reset();
  speech.active = false;
  speech.stopped = false;
  speech.committed = false;
}

// One frame of the spoken item; false when it breaks the order.
bool follow_spoken_item(SpeechTurnState& speech, const common::JsonValue& frame,
                        std::string_view type) {
  if (type == "input_audio_buffer.speech_started") {
    const std::string* id = speech_item_id(frame);
    // A new item may start only when none is followed or the current one is already committed. For
    // example, a second speech_started after only speech_stopped fails.
    if (id == nullptr || (speech.speech_item && !speech.committed)) {
      return false;
    }
    speech.speech_item = *id;
    speech.stopped = false;
    speech.committed = false;
  } else if (type == "input_audio_buffer.speech_stopped") {
    if (!speech.speech_item) {
      // The client's commit may come before the service saw the speech start.
      const std::string* id = speech_item_id(frame);
      // A stop with no start is adopted only while the client's commit is pending; otherwise it is
      // out of order.
      if (!speech.commit_deadline || id == nullptr) {
        return false;
      }
      speech.speech_item = *id;
    }
    // A repeated stop for the item fails, and so does a stop naming another id.
    if (!is_item(frame, speech.speech_item) || speech.stopped) {
      return false;
    }
    speech.stopped = true;
  } else if (type == "input_audio_buffer.committed") {
    // Each item goes through speech_started, speech_stopped and committed exactly once, in that
    // order.
    if (!is_item(frame, speech.speech_item) || !speech.stopped || speech.committed) {
      return false;
    }
    speech.committed = true;
  }
  // Frames of any other type pass untouched.
  return true;
}

}  // namespace

SpeechTurnState speech_turn_state_for(const std::optional<std::string>& model_id,
                                      SpeechTimings timings) {
  SpeechTurnState speech;
  speech.timings = timings;
  // A null model id never equals the model, so every step on this state answers nothing.
  speech.needs_commits = model_id == kExplicitCommitModel;
  return speech;
}

SpeechStep build_mute_commit(SpeechTurnState& speech) {
  if (!speech.needs_commits || speech.muted) {
    return kNothing;
  }
  SpeechStep step = event_step(mute_commit_event());
  // Muted changes only when the event was built, so a failed build leaves the input recorded as
  // open.
  if (step) {
    speech.muted = true;
  }
  return step;
}

SpeechStep build_unmute_commit(SpeechTurnState& speech) {
  if (!speech.needs_commits || !speech.muted) {
    return kNothing;
  }
  SpeechStep step = event_step(unmute_commit_event());
  if (step) {
    speech.muted = false;
  }
  return step;
}

SpeechStep note_input_active(SpeechTurnState& speech, kit::SteadyClock::time_point now) {
  speech.active = true;
  // Each microphone frame restarts the silence that speech_tick measures; the unmute commit is
  // built only on the first frame after a mute.
  speech.last_input = now;
  return build_unmute_commit(speech);
}

SpeechStep begin_text_item(SpeechTurnState& speech, std::string_view turn_id,
                           kit::SteadyClock::time_point now) {
  if (!speech.needs_commits) {
    return kNothing;
  }
  // The input must be closed with no turn under way, because the unmute below opens it for this
  // typed item alone.
  if (speech.pending_text_item || !speech.muted || speech.active) {
    return common::fail(kVoiceEventsRejected);
  }
  std::optional<std::string> item_id = text_item_id(turn_id);
  if (!item_id) {
    return common::fail(kVoiceEventsRejected);
  }
  // With default timings the deadline is now plus 120 s; once it passes, speech_tick ends the
  // session.
  speech.pending_text_item = PendingTextItem{std::move(*item_id), now + speech.timings.text_item_wait};
  return build_unmute_commit(speech);
}

SpeechStep build_mic_commit(SpeechTurnState& speech, kit::SteadyClock::time_point now) {
  if (!speech.needs_commits) {
    return kNothing;
  }
  // Commit_deadline stays set until end_spoken_turn, so a second commit meanwhile is refused.
  if (!speech.active || speech.commit_deadline) {
    return common::fail(kVoiceEventsRejected);
  }
  speech.commit_deadline = now + speech.timings.commit_wait;
  // The service committed the item before the client did, so the turn ends here with the mute
  // commit instead of a commit event.
  if (speech.committed) {
    end_spoken_turn(speech);
    return build_mute_commit(speech);
  }
  return event_step(mic_commit_event());
}

SpeechStep speech_tick(SpeechTurnState& speech, kit::SteadyClock::time_point now) {
  if (!speech.needs_commits) {
    return kNothing;
  }
  // Checked before held_muted, so a pending commit times out even while muted is held.
  if (speech.commit_deadline && now >= *speech.commit_deadline) {
    return common::fail(kVoiceEventsTimeout);
  }
  if (speech.held_muted) {
    return kNothing;
  }
  // No input at all counts as silent. With input_silence of 20 s and last input at t=0, a tick at
  // t=20 s is silent.
  const bool silent = !speech.last_input || now - *speech.last_input >= speech.timings.input_silence;
  if (speech.active) {
    if (speech.last_input && silent) {
      return common::fail(kVoiceEventsTimeout);
    }
    return kNothing;
  }
  if (speech.pending_text_item) {
    if (now >= speech.pending_text_item->deadline) {
      return common::fail(kVoiceEventsTimeout);
    }
    return kNothing;
  }
  // Once idle past input_silence, the input is closed; build_mute_commit answers nothing when it
  // is already muted.
  return silent ? build_mute_commit(speech) : kNothing;
}

SpeechStep apply_speech_frame(SpeechTurnState& speech, const common::JsonValue& frame) {
  if (!speech.needs_commits) {
    return kNothing;
  }
  const std::string* type = frame.find_string("type");
  // Spoken frames are checked only during an active spoken turn with no typed item pending.
  if (!speech.pending_text_item && speech.active) {
    if (type != nullptr && !follow_spoken_item(speech, frame, *type)) {
      return common::fail(kVoiceEventsInvalidFrame);
    }
    // Both sides have committed, whichever came last, so the turn ends.
    if (speech.commit_deadline && speech.committed) {
      end_spoken_turn(speech);
      return build_mute_commit(speech);
    }
    return kNothing;
  }
  // Only the pending item's own committed frame, with only the allowed keys, settles it.
  if (type != nullptr && *type == "input_audio_buffer.committed" && speech.pending_text_item) {
    const std::string* id = frame.find_string("item_id");
    if (id == nullptr || *id != speech.pending_text_item->item_id ||
        !has_only_committed_keys(frame)) {
      return common::fail(kVoiceEventsInvalidFrame);
    }
    speech.pending_text_item.reset();
    return build_mute_commit(speech);
  }
  return kNothing;
}

bool has_only_committed_keys(const common::JsonValue& frame) {
  return common::has_only_keys(frame, {}, {"type", "item_id", "event_id", "previous_item_id"});
}

std::optional<std::string> text_item_id(std::string_view turn_id) {
  std::optional<common::Uuid> uuid = common::parse_uuid(turn_id);
  if (!uuid) {
    return std::nullopt;
  }
  std::string text = common::base64_encode(std::span<const std::uint8_t>(uuid->bytes));
  // A UUID's 16 bytes encode to 24 characters ending in "=="; stripping them leaves 22, which are
  // then made URL-safe.
  text.erase(text.find_last_not_of('=') + 1);
  std::replace(text.begin(), text.end(), '+', '-');
  std::replace(text.begin(), text.end(), '/', '_');
  return "vqin_" + text;
}

}  // namespace client::voice_events
