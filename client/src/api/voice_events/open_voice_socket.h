// open_voice_socket: the secure websocket of one voice session (its events, or its microphone
// receipts), with the bearer headers, the session's connection phases and the service's two
// microphone switches.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/voice_events/voice_events_client.h"
#include "common/error.h"
#include "kit/asio.h"
#include "network/websocket/websocket.h"
#include "network/websocket/websocket_connect.h"
#include "network/websocket/websocket_limits.h"

namespace client::voice_events {

// An open voice socket and what the service's answer to its upgrade switched on.
struct VoiceSocket {
  network::WebSocket socket;
  bool mic_receipts = false;  // the service will send microphone receipts
  bool mic_uplink = false;    // the service accepts microphone uplink
};

// Every voice socket's limits: 64 KiB messages and frames, every message written at once, at
// most 16 KiB waiting to be written.
network::WebSocketLimits voice_socket_limits();

// Whether a text can be sent as a header value: every byte a tab, or at least 0x20 and not 0x7F.
bool is_voice_header_value(std::string_view value);

// Opens base + path (plainly concatenated) with "Authorization: Bearer <bearer>",
// "X-Character-Auth-Provider: marlect-bearer-v1" and, only with a voice channel (an empty one
// included), "X-Character-Voice-Channel" and "X-Character-Mic-Uplink: 1", in that order.
//
// The session's connect_phase becomes 1 before the route lookup, 2 before the connection and 3
// before TLS and the upgrade, and stays 3 (the session task sets 4). Codes:
// - "voice_events_rejected", with the phase untouched and nothing sent: a URL that does not parse
//   or has no host, a bearer or voice channel that is no header value;
// - "voice_events_socket_failed": the route lookup or the connection failed;
// - voice_socket_error_code's: TLS and the upgrade (a refusal by its HTTP status);
// - "voice_events_invalid_frame": "X-Character-Mic-Receipts" or "X-Character-Mic-Uplink" in the
//   answer with a value other than "1", or the uplink without the receipts; the socket just
//   opened is closed first.
// Neither the bearer nor any header is logged.
//
// `transport` names the network beneath, the TLS context and the executor the socket runs on
// (each absent: the process-wide ones, and the calling task's executor, which must be the session
// task's own strand); its progress, if any, is called after the phase is stored. No time limit of
// its own: the caller bounds the open and may drop it at any await point, which closes whatever it
// opened. `bearer` is borrowed until the task ends.
kit::Task<common::Expected<VoiceSocket>> open_voice_socket(
    std::string base, std::string path, const std::string& bearer,
    std::optional<std::string> voice_channel, std::shared_ptr<VoiceSession> session,
    network::WebSocketOptions transport = {});

}  // namespace client::voice_events
