// Fuzz target for the decoding a voice session applies to the service's frames, on its main
// socket and on its receipts socket. The dispatch itself runs inside the session's coroutine,
// next to the session registry and the sockets; this target runs, frame by frame and in the
// dispatch's order, the pure steps it calls: the reading as the page reads JSON, the frame check,
// the speech turn's step, the receipt pairing, the answer-audio state and the queued form.
//
// The first byte sets the session up: bit 0 a direct session (else a meeting), bit 1 a receipts
// socket of its own, bit 2 the model that needs explicit commits, bits 3 and 4 the speech turn
// (none, a spoken turn, a spoken turn the client committed, a typed turn's pending item), bits 5
// to 7 the microphone frames written and waiting for their receipts. Every following line is one
// text message: on the receipts socket when it starts with "R ", else on the main socket. The
// first message that ends the session ends the run.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/voice_events/client_events.h"
#include "api/voice_events/command_reply.h"
#include "api/voice_events/mic_receipt_lane.h"
#include "api/voice_events/mic_uplink.h"
#include "api/voice_events/response_audio_state.h"
#include "api/voice_events/server_frames.h"
#include "api/voice_events/speech_turn_state.h"
#include "api/voice_events/voice_events_codes.h"
#include "common/json_reader.h"
#include "common/json_writer.h"
#include "common/uuid.h"
#include "fuzz_check.h"

namespace {

using namespace client::voice_events;
using common::JsonValue;

constexpr std::string_view kSessionId = "3f2b8c1e-9d4a-4f6b-8e2c-1a7d5b9c0e3f";
constexpr std::string_view kTurnId = "6a1d2c3b-4e5f-4a6b-9c7d-8e9f0a1b2c3d";
constexpr std::uint64_t kSamplesPerFrame = 2400;

// An integer member written as this unsigned value, read without the reader's helpers.
bool has_unsigned(const JsonValue& object, std::string_view key, std::uint64_t value) {
  const JsonValue* member = object.find(key);
  const JsonValue::Integer* i = member == nullptr ? nullptr : member->as_integer();
  return i != nullptr && !i->beyond_64_bits && !i->negative && i->magnitude == value;
}

std::optional<std::uint64_t> unsigned_of(const JsonValue& object, std::string_view key) {
  const JsonValue* member = object.find(key);
  const JsonValue::Integer* i = member == nullptr ? nullptr : member->as_integer();
  if (i == nullptr || i->beyond_64_bits || (i->negative && i->magnitude != 0)) {
    return std::nullopt;
  }
  return i->magnitude;
}

// The receipt of microphone frame `sequence`, judged member by member.
bool is_receipt_of(const JsonValue& frame, std::uint64_t sequence) {
  const JsonValue::Object* o = frame.as_object();
  return o != nullptr && o->size() == 5 && frame.has_text("type", "vq.direct.mic.accepted") &&
         has_unsigned(frame, "schema_version", 1) && frame.has_text("session_id", kSessionId) &&
         has_unsigned(frame, "sequence", sequence) &&
         has_unsigned(frame, "sample_offset", sequence * kSamplesPerFrame);
}

// What check_server_frame promises of an audio chunk it lets through.
void check_audio_chunk(const JsonValue& frame) {
  check(frame.as_object()->size() == 10);
  check(has_unsigned(frame, "schema_version", 1));
  const std::string* session = frame.find_string("session_id");
  check(session != nullptr && common::is_canonical_uuid_form(*session));
  for (std::string_view key : {"response_id", "item_id"}) {
    const std::string* id = frame.find_string(key);
    check(id != nullptr && !id->empty() && id->size() <= 128);
  }
  const auto index = unsigned_of(frame, "chunk_index");
  const auto count = unsigned_of(frame, "chunk_count");
  const auto offset = unsigned_of(frame, "sample_offset");
  check(index && count && offset && *count >= 1 && *count <= 32 && *index < *count &&
        *offset <= 21600000);
  // The text is only measured here (the answer-audio state decodes it, and refuses the answer
  // when it does not decode): whole groups of four, "=" only at the end, whole samples.
  const std::string* pcm = frame.find_string("pcm16_base64");
  check(pcm != nullptr && pcm->size() >= 4 && pcm->size() <= 49152 && pcm->size() % 4 == 0);
  const std::size_t data_chars = pcm->find_last_not_of('=') + 1;
  check(pcm->find('=') == std::string::npos || pcm->find('=') >= data_chars);
  const std::size_t decoded = pcm->size() / 4 * 3 - (pcm->size() - data_chars);
  check(pcm->size() - data_chars <= 2 && decoded >= 2 && decoded % 2 == 0);
  const std::string* delivery = frame.find_string("delivery_id");
  check(delivery != nullptr && delivery->starts_with("delivery-") &&
        common::is_canonical_uuid_form(std::string_view(*delivery).substr(9)));
}

// The answer-audio state after any frame.
void check_response_state(const ResponseAudioState& state, std::uint64_t generation_before) {
  check(state.generation >= generation_before);
  check(state.pcm.size() <= kMaxResponsePcmBytes && state.pcm.size() % 2 == 0);
  check(state.next_chunk_index < state.group_chunk_count ||
        (state.next_chunk_index == 0 && state.group_chunk_count == 0));
  if (state.failed) {
    check(state.pcm.empty() && !state.device_lease);
  } else {
    check(state.next_sample_offset * 2 == state.pcm.size());
  }
}

// A frame the main socket's pipeline accepted is queued as its sorted form, which must write.
void check_queued(const JsonValue& frame) {
  auto written = common::write_json(common::to_sorted_json(frame));
  check(written.has_value());
}

// An event the speech step asks for is written and reads back as an event of a known type.
void check_speech_event(const SpeechTurnState& speech, const std::optional<ClientEvent>& event) {
  if (!event) {
    return;
  }
  check(speech.needs_commits);
  auto text = write_client_event(*event);
  check(text.has_value());
  auto read = common::parse_json(*text, common::JsonMode::strict);
  check(read.has_value() && read->find_string("type") != nullptr);
}

struct Session {
  bool direct = false;
  MicUplink uplink;
  SpeechTurnState speech;
  ResponseAudioState response;
  // The replies of the frames in flight, oldest first.
  std::deque<client::realtime::CommandReplyReceiver> replies;
  std::optional<std::string> id() const {
    return direct ? std::optional<std::string>(kSessionId) : std::nullopt;
  }
};

// The oldest frame in flight was answered: with success exactly when `paired`.
void check_reply(Session& s, bool paired) {
  check(!s.replies.empty());
  auto answer = s.replies.front().try_receive();
  s.replies.pop_front();
  check(answer.has_value() && answer->has_value());
  check(paired == !(**answer).has_value());
}

Session set_up(std::uint8_t control) {
  Session s;
  s.direct = (control & 1u) != 0;
  s.uplink.receipt_stream_present = (control & 2u) != 0;
  s.uplink.uplink_accepted = s.uplink.receipt_stream_present;
  const auto model = (control & 4u) != 0 ? std::optional<std::string>(kExplicitCommitModel)
                                         : std::optional<std::string>("gpt-realtime-2.1");
  s.speech = speech_turn_state_for(s.direct ? model : std::nullopt);
  // Whatever the steps answer (an event to send, or a refusal for a session without commits),
  // the state they leave is the one the frames meet.
  const kit::SteadyClock::time_point now{};
  switch ((control >> 3) & 3u) {
    case 1:
      (void)note_input_active(s.speech, now);
      break;
    case 2:
      (void)note_input_active(s.speech, now);
      (void)build_mic_commit(s.speech, now);
      break;
    case 3:
      (void)begin_text_item(s.speech, kTurnId, now);
      break;
    default:
      break;
  }
  if (s.direct) {
    for (std::uint64_t sequence = 0; sequence < (control >> 5); ++sequence) {
      auto [reply, receiver] = kit::make_oneshot<std::optional<common::Code>>();
      mark_mic_frame_written(
          s.uplink, MicFrameCommand{"AAAA", sequence, sequence * kSamplesPerFrame, std::move(reply)});
      s.replies.push_back(std::move(receiver));
    }
  }
  return s;
}

// One text of the receipts socket; false when it ends the session.
bool receipts_message(Session& s, std::string_view text) {
  if (!s.direct) {
    return false;  // a meeting session has no uplink to receipt
  }
  // The frame being written, when nothing else is in flight.
  const std::optional<std::uint64_t> writing =
      s.uplink.in_flight.empty() ? std::optional<std::uint64_t>(s.uplink.next_sequence)
                                 : std::nullopt;
  const std::size_t in_flight = s.uplink.in_flight.size();
  const std::uint64_t oldest = in_flight == 0 ? 0 : s.uplink.in_flight.front().sequence;
  std::optional<JsonValue> early;
  client::network::WebSocketEvent event;
  event.kind = client::network::WebSocketEvent::Kind::text;
  event.data = std::string(text);
  const std::optional<common::Code> ended =
      take_receipt_event(std::move(event), s.uplink, std::string(kSessionId), writing, early);
  if (early) {
    check(!ended && writing && is_receipt_of(*early, *writing));
    return true;
  }
  if (text.size() > kMaxReceiptBytes) {
    check(ended == kVoiceEventsInvalidFrame);
    return false;
  }
  if (in_flight > 0 && common::parse_json(text, common::JsonMode::service_answer)) {
    // Parsed, so paired with the oldest frame in flight.
    check(s.uplink.in_flight.size() == in_flight - 1);
    auto reread = common::parse_json(text, common::JsonMode::service_answer);
    check_reply(s, !ended);
    check(ended.has_value() == !is_receipt_of(*reread, oldest));
  } else {
    check(ended == kVoiceEventsInvalidFrame);
  }
  return !ended;
}

// One text of the main socket, through the pipeline's steps in order; false when it ends the
// session.
bool main_message(Session& s, std::string_view text) {
  auto parsed = common::parse_json(text, common::JsonMode::service_answer);
  if (!parsed) {
    return false;
  }
  auto checked = check_server_frame(std::move(*parsed), text.size());
  if (!checked) {
    check(checked.error() == kVoiceEventsInvalidFrame);
    return false;
  }
  const JsonValue& frame = *checked;
  check(text.size() >= 1 && text.size() <= kMaxServerFrameBytes);
  const std::string* type = frame.find_string("type");
  check(type != nullptr && !type->empty());
  if (*type == "vq.direct.audio") {
    check_audio_chunk(frame);
  }

  SpeechStep step = apply_speech_frame(s.speech, frame);
  if (!step) {
    check(step.error() == kVoiceEventsInvalidFrame && s.speech.needs_commits);
    return false;
  }
  check_speech_event(s.speech, *step);

  // A receipt on the main socket is the uplink's only in a direct session without a receipts
  // socket; an audio chunk must be this session's.
  if (*type == "vq.direct.mic.accepted") {
    if (!s.direct || s.uplink.receipt_stream_present) {
      return false;
    }
    const std::size_t in_flight = s.uplink.in_flight.size();
    const std::uint64_t oldest = in_flight == 0 ? 0 : s.uplink.in_flight.front().sequence;
    auto applied = apply_mic_receipt(s.uplink, frame, kSessionId);
    if (in_flight == 0) {
      check(!applied);
      return false;
    }
    check_reply(s, applied.has_value());
    check(applied.has_value() == is_receipt_of(frame, oldest));
    return applied.has_value();
  }
  if (*type == "vq.direct.audio") {
    const std::string* chunk_session = frame.find_string("session_id");
    if (!s.direct || *chunk_session != kSessionId) {
      return false;
    }
  }
  if (s.direct) {
    const std::uint64_t generation = s.response.generation;
    handle_voice_response_frame(s.response, frame);
    check_response_state(s.response, generation);
  }
  check_queued(frame);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) {
    return 0;
  }
  Session s = set_up(data[0]);
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    const bool goes_on = line.starts_with("R ") ? receipts_message(s, line.substr(2))
                                                : main_message(s, line);
    if (!goes_on) {
      break;
    }
  }
  return 0;
}
