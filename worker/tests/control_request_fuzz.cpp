// Fuzz target for the control-message reader: whatever it accepts is printable ASCII within the
// size cap, satisfies the operation's rules, and reads the same when written again canonically.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "protocol/ani2_frame.h"
#include "protocol/control_request.h"
#include "fuzz_check.h"

namespace {

// Writes a string value with every character escaped as \u00XX, the form furthest from the raw one.
void append_escaped(std::string& out, const std::string& text) {
  // Lowercase hex digits, indexed by each byte's high nibble and then its low nibble.
  static const char* hex = "0123456789abcdef";
  out.push_back('"');
  for (unsigned char c : text) {
    out += "\\u00";
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 15]);
  }
  out.push_back('"');
}

// Writes only the keys that the request's op carries, in a fixed order, with strings fully escaped
// and numbers in plain decimal.
std::string canonical(const morvek::ControlRequest& r) {
  std::string out = "{\"op\":\"" + std::string(morvek::control_op_name(r.op)) + "\"";
  if (r.op == morvek::ControlOp::kCreate) {
    out += ",\"profileId\":";
    append_escaped(out, r.profile_id);
    out += ",\"bindingId\":";
    append_escaped(out, r.binding_id);
  } else if (r.op == morvek::ControlOp::kConfigure) {
    out += ",\"bodySteps\":" + std::to_string(r.settings.body_steps) +
           ",\"faceSteps\":" + std::to_string(r.settings.face_steps) +
           ",\"bodyStyle\":" + std::to_string(r.settings.body_style) +
           ",\"faceStyle\":" + std::to_string(r.settings.face_style) +
           ",\"seed\":" + std::to_string(r.settings.seed);
  }
  return out + "}";
}

}  // namespace

// Inputs the reader refuses end the run at once; each accepted input must satisfy every check
// below and then survive a round trip.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto request = morvek::parse_control_request(std::span<const std::uint8_t>(data, size));
  if (!request) {
    return 0;
  }
  check(size <= morvek::kMaxTextPayloadLength);
  // Each byte must be printable ASCII or one of the three whitespace controls the grammar allows.
  for (std::size_t i = 0; i < size; ++i) {
    check((data[i] >= 0x20 && data[i] <= 0x7E) || data[i] == '\t' || data[i] == '\n' ||
          data[i] == '\r');
  }
  check(request->profile_id.size() <= morvek::kMaxControlStringLength);
  check(request->binding_id.size() <= morvek::kMaxControlStringLength);
  switch (request->op) {
    case morvek::ControlOp::kCreate:
      check(!request->profile_id.empty());
      check(morvek::is_canonical_binding_id(request->binding_id));
      break;
    case morvek::ControlOp::kConfigure:
      // Both step counts accept only the value 4.
      check(request->settings.body_steps == 4 && request->settings.face_steps == 4);
      check(request->settings.body_style >= 0 && request->settings.body_style <= 82);
      check(request->settings.face_style >= 0 && request->settings.face_style <= 96);
      break;
    // Ops with no arguments must carry empty strings and the default settings.
    default:
      check(request->profile_id.empty() && request->binding_id.empty());
      check(request->settings == morvek::GenerationSettings{});
      break;
  }
  // Parsing the canonical form must succeed and give back the same op, strings and settings.
  const std::string again = canonical(*request);
  const auto reread = morvek::parse_control_request(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(again.data()), again.size()));
  check(reread.has_value());
  check(reread->op == request->op && reread->profile_id == request->profile_id &&
        reread->binding_id == request->binding_id && reread->settings == request->settings);
  return 0;
}
