// The device link's snapshots as the page receives them, and their JSON forms.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace client::tessary {

// ---- USB status ----

enum class TessaryUsbPhase : std::uint8_t {
  idle,
  connecting,
  discovering,
  service_incomplete,
  pairing_required,
  service_unavailable,
  closed,
  failed,
};

struct TessaryDeviceEntry {
  std::string id;
  std::string label;
  bool available = false;
  bool known = false;
};

struct TessaryUsbStatus {
  std::uint8_t schema_version = 1;
  TessaryUsbPhase phase = TessaryUsbPhase::idle;
  std::vector<TessaryDeviceEntry> devices;
  std::optional<std::string> connection_id;
  std::optional<std::string> device_id;
  std::optional<std::string> boot_id;
  bool backend_advertised = false;
  bool paired_advertised = false;
  bool authorized_advertised = false;
  bool media_enabled = false;
  std::uint32_t status_frames = 0;
  std::uint32_t log_frames = 0;
  std::optional<common::Code> problem;
};

// Keys in their fixed order: schemaVersion, phase, devices (id, label, available, known),
// connectionId, deviceId, bootId, the four flags, statusFrames, logFrames, problem.
nlohmann::ordered_json usb_status_json(const TessaryUsbStatus& status);

// ---- pairing view ----

struct TessaryPairingViewSnapshot {
  std::uint8_t schema_version = 1;
  std::string view_id;
  std::string_view phase;  // one of the fixed phase texts
  bool can_pair = false;
  std::optional<std::array<std::uint8_t, 6>> code;  // six ASCII digits
  bool confirm_enabled = false;
};

// The code travels as an array of six byte values, never as a string.
nlohmann::ordered_json pairing_view_json(const TessaryPairingViewSnapshot& snapshot);

// ---- local media ----

struct TessaryLocalStatus {
  std::string_view phase = "idle";
  std::optional<std::string> connection_id;
  std::uint32_t ticket = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::uint16_t fps = 0;
  std::uint32_t max_encoded_bytes = 0;
  std::uint32_t sent_frames = 0;
  std::uint32_t device_frames = 0;
  std::uint64_t playback_samples = 0;  // written as decimal text
  std::uint32_t microphone_packets = 0;
  bool audio_ready = false;
  std::uint32_t audio_generation = 0;
  bool talking = false;
  bool microphone_authorized = false;
  std::optional<common::Code> problem;
};

// Sixteen keys in their fixed order; no schemaVersion.
nlohmann::ordered_json local_status_json(const TessaryLocalStatus& status);

struct TessaryCommandInput {
  std::uint32_t sequence = 0;
  std::uint32_t command = 0;
};
struct TessaryMicrophoneMuted {
  bool muted = false;
};
struct TessaryMicrophonePcm {
  std::uint32_t sequence = 0;
  std::uint64_t sample_offset = 0;  // written as decimal text
  std::vector<std::uint8_t> pcm;
};
using TessaryLocalInputEvent =
    std::variant<TessaryCommandInput, TessaryMicrophoneMuted, TessaryMicrophonePcm>;

// {"type": ..., then the kind's own keys}.
nlohmann::ordered_json local_input_json(const TessaryLocalInputEvent& event);

}  // namespace client::tessary
