// The voice socket's open: request and header checks, phases, the service's two switches.
#include "api/voice_events/open_voice_socket.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "api/voice_events/voice_events_codes.h"
#include "api/voice_events/voice_socket_codes.h"
#include "common/ascii_case.h"
#include "common/parsed_url.h"

namespace client::voice_events {

namespace {

// The first value of a response header, names compared without regard to ASCII case.
std::optional<std::string_view> first_value(const std::vector<network::HttpHeader>& headers,
                                            std::string_view name) {
  // Both sides are lowered, so "x-character-mic-uplink" matches the wanted name; only the first
  // matching header counts, and a later repeat with another value is never seen.
  const std::string wanted = common::ascii_lower(name);
  for (const network::HttpHeader& header : headers) {
    if (common::ascii_lower(header.name) == wanted) {
      return std::string_view(header.value);
    }
  }
  return std::nullopt;
}

// The two switches of the upgrade's answer; absent when they contradict each other or the rules.
std::optional<std::pair<bool, bool>> microphone_switches(
    const std::vector<network::HttpHeader>& headers) {
  const std::optional<std::string_view> receipts = first_value(headers, "X-Character-Mic-Receipts");
  const std::optional<std::string_view> uplink = first_value(headers, "X-Character-Mic-Uplink");
  // Worked cases: receipts "1" and no uplink give (true, false); both "1" give (true, true);
  // uplink "1" without receipts, or either header with "0", gives no value, which the open turns
  // into an invalid-frame failure; neither header gives (false, false).
  if ((receipts && *receipts != "1") || (uplink && (*uplink != "1" || !receipts))) {
    return std::nullopt;
  }
  return std::pair(receipts.has_value(), uplink.has_value());
}

}  // namespace

network::WebSocketLimits voice_socket_limits() {
  return network::WebSocketLimits{65536, 65536, 4096, 0, 16384, false};
}

bool is_voice_header_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    // The cast keeps bytes 0x80 and above from turning negative, so they pass; CR, LF and every
    // other byte below 0x20 except tab fail, so a value cannot break into a new header line.
    const auto byte = static_cast<unsigned char>(c);
    return byte == 0x09 || (byte >= 0x20 && byte != 0x7F);
  });
}

kit::Task<common::Expected<VoiceSocket>> open_voice_socket(std::string base, std::string path,
                                                           const std::string& bearer,
                                                           std::optional<std::string> voice_channel,
                                                           std::shared_ptr<VoiceSession> session,
                                                           network::WebSocketOptions transport) {
  std::string url = std::move(base) + path;
  const common::Expected<common::ParsedUrl, common::UrlError> parsed =
      common::ParsedUrl::parse(url);
  // These refusals come before the progress wrapper is installed, so the session's phase stays
  // untouched and nothing goes out on the network.
  if (!parsed || !parsed->has_host()) {
    co_return common::fail(kVoiceEventsRejected);
  }
  std::string authorization = "Bearer " + bearer;
  if (!is_voice_header_value(authorization) ||
      (voice_channel && !is_voice_header_value(*voice_channel))) {
    co_return common::fail(kVoiceEventsRejected);
  }
  network::WebSocketRequest request{std::move(url), {}};
  request.headers.emplace_back("Authorization", std::move(authorization));
  request.headers.emplace_back("X-Character-Auth-Provider", "marlect-bearer-v1");
  // Only presence is tested, so an empty channel still sends both the channel header and the
  // uplink header.
  if (voice_channel) {
    request.headers.emplace_back("X-Character-Voice-Channel", std::move(*voice_channel));
    request.headers.emplace_back("X-Character-Mic-Uplink", "1");
  }

  // The session's phase follows websocket_connect's steps: 1 route, 2 connect, 3 handshake.
  transport.progress = [session,
                        then = std::move(transport.progress)](network::WebSocketProgress step) {
    // The wrapper holds its own copy of the session pointer, and the phase is stored before the
    // caller's progress callback runs, so that callback already sees the new phase.
    session->connect_phase.store(static_cast<std::uint8_t>(step), std::memory_order_relaxed);
    if (then) {
      then(step);
    }
  };
  kit::Task<network::WebSocketOutcome> connecting =
      network::websocket_connect(std::move(request), voice_socket_limits(), std::move(transport));
  network::WebSocketOutcome opened = co_await std::move(connecting);
  if (!opened) {
    // Transport, TLS and upgrade failures are mapped through voice_socket_error_code.
    co_return common::fail(voice_socket_error_code(opened.error()));
  }
  const std::optional<std::pair<bool, bool>> switches =
      microphone_switches(opened->handshake.headers);
  if (!switches) {
    // The socket closes its transport as the open returns.
    co_return common::fail(kVoiceEventsInvalidFrame);
  }
  // The socket is moved out of the outcome, so the open transport now belongs to the returned
  // VoiceSocket.
  co_return VoiceSocket{std::move(opened->socket), switches->first, switches->second};
}

}  // namespace client::voice_events
