// JSON forms of the device link's snapshots.
#include "tessary_api/tessary_snapshots.h"

#include "common/decimal_text.h"

namespace client::tessary {

namespace {

// Only an absent value becomes JSON null. A present empty string stays an empty string.
nlohmann::ordered_json text_or_null(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json code_or_null(const std::optional<common::Code>& code) {
  // The code's text form is written, or null when there is no code.
  return code ? nlohmann::ordered_json(std::string(code->text())) : nlohmann::ordered_json(nullptr);
}

// Each phase is written under its enumerator's name. A value outside the listed enumerators falls
// through the switch and is written as "failed".
std::string_view phase_text(TessaryUsbPhase phase) {
  switch (phase) {
    case TessaryUsbPhase::idle:
      return "idle";
    case TessaryUsbPhase::connecting:
      return "connecting";
    case TessaryUsbPhase::discovering:
      return "discovering";
    case TessaryUsbPhase::service_incomplete:
      return "service_incomplete";
    case TessaryUsbPhase::pairing_required:
      return "pairing_required";
    case TessaryUsbPhase::service_unavailable:
      return "service_unavailable";
    case TessaryUsbPhase::closed:
      return "closed";
    case TessaryUsbPhase::failed:
      return "failed";
  }
  return "failed";
}

}  // namespace

nlohmann::ordered_json usb_status_json(const TessaryUsbStatus& s) {
  // ordered_json keeps insertion order, so the keys come out in the order they are assigned below.
  nlohmann::ordered_json out;
  out["schemaVersion"] = s.schema_version;
  out["phase"] = std::string(phase_text(s.phase));
  // `devices` is set to an empty array first, so an empty device list is written as [] rather than
  // null.
  out["devices"] = nlohmann::ordered_json::array();
  for (const TessaryDeviceEntry& d : s.devices) {
    nlohmann::ordered_json entry;
    entry["id"] = d.id;
    entry["label"] = d.label;
    entry["available"] = d.available;
    entry["known"] = d.known;
    out["devices"].push_back(std::move(entry));
  }
  out["connectionId"] = text_or_null(s.connection_id);
  out["deviceId"] = text_or_null(s.device_id);
  out["bootId"] = text_or_null(s.boot_id);
  out["backendAdvertised"] = s.backend_advertised;
  out["pairedAdvertised"] = s.paired_advertised;
  out["authorizedAdvertised"] = s.authorized_advertised;
  out["mediaEnabled"] = s.media_enabled;
  out["statusFrames"] = s.status_frames;
  out["logFrames"] = s.log_frames;
  out["problem"] = code_or_null(s.problem);
  return out;
}

nlohmann::ordered_json pairing_view_json(const TessaryPairingViewSnapshot& s) {
  nlohmann::ordered_json out;
  out["schemaVersion"] = s.schema_version;
  out["viewId"] = s.view_id;
  out["phase"] = std::string(s.phase);
  out["canPair"] = s.can_pair;
  if (s.code) {
    // The digits go out as a number array, so a code of {4, 0, 7} becomes [4, 0, 7]. No code
    // becomes null.
    out["code"] = nlohmann::ordered_json::array();
    for (std::uint8_t digit : *s.code) {
      out["code"].push_back(digit);
    }
  } else {
    out["code"] = nullptr;
  }
  out["confirmEnabled"] = s.confirm_enabled;
  return out;
}

nlohmann::ordered_json local_status_json(const TessaryLocalStatus& s) {
  nlohmann::ordered_json out;
  out["phase"] = std::string(s.phase);
  out["connectionId"] = text_or_null(s.connection_id);
  out["ticket"] = s.ticket;
  out["width"] = s.width;
  out["height"] = s.height;
  out["fps"] = s.fps;
  out["maxEncodedBytes"] = s.max_encoded_bytes;
  out["sentFrames"] = s.sent_frames;
  out["deviceFrames"] = s.device_frames;
  // The 64-bit sample count is written as decimal text so that values above 2^53 - 1, the largest
  // the page holds exactly, arrive unrounded. The other counters stay numbers.
  out["playbackSamples"] = common::u64_decimal_text(s.playback_samples);
  out["microphonePackets"] = s.microphone_packets;
  out["audioReady"] = s.audio_ready;
  out["audioGeneration"] = s.audio_generation;
  out["talking"] = s.talking;
  out["microphoneAuthorized"] = s.microphone_authorized;
  out["problem"] = code_or_null(s.problem);
  return out;
}

nlohmann::ordered_json local_input_json(const TessaryLocalInputEvent& event) {
  nlohmann::ordered_json out;
  // Command and muted events are tested first, and any other alternative of the event is taken as
  // PCM.
  if (const auto* c = std::get_if<TessaryCommandInput>(&event)) {
    out["type"] = "command";
    out["sequence"] = c->sequence;
    out["command"] = c->command;
  } else if (const auto* m = std::get_if<TessaryMicrophoneMuted>(&event)) {
    out["type"] = "microphone_muted";
    out["muted"] = m->muted;
  } else {
    const auto& p = std::get<TessaryMicrophonePcm>(event);
    out["type"] = "pcm";
    out["sequence"] = p.sequence;
    // The offset goes out as decimal text under a snake_case key, and the PCM bytes follow as an
    // array of numbers from 0 to 255.
    out["sample_offset"] = common::u64_decimal_text(p.sample_offset);
    out["pcm"] = nlohmann::ordered_json::array();
    for (std::uint8_t b : p.pcm) {
      out["pcm"].push_back(b);
    }
  }
  return out;
}

}  // namespace client::tessary
