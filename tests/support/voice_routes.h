// The C++ side of the service double's voice session sockets (tests/service_double/
// voice_routes.py): the sockets' paths and the per-session scripts.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "service_double.h"

namespace test_support {

class VoiceRoutes {
 public:
  // The routes of this double (it must outlive them).
  explicit VoiceRoutes(ServiceDouble& service) : service_(service) {}

  // A session's own path, under which it is scripted, and its events socket's path.
  static std::string direct_session(const std::string& agent, const std::string& session) {
    return "/api/agents/" + agent + "/direct-sessions/" + session;
  }
  static std::string meeting_session(const std::string& meeting, const std::string& agent) {
    return "/api/meetings/" + meeting + "/agents/" + agent;
  }
  static std::string direct_events(const std::string& agent, const std::string& session) {
    return direct_session(agent, session) + "/events";
  }
  static std::string direct_receipts(const std::string& agent, const std::string& session) {
    return direct_session(agent, session) + "/mic-receipts";
  }
  static std::string meeting_events(const std::string& meeting, const std::string& agent) {
    return meeting_session(meeting, agent) + "/session-events";
  }

  // The session's sockets follow `script` from now on: {"events": S, "receipts": S} with S a
  // websocket script of WebSocketListeners, and "receipt_rule" (voice_routes.py); null removes
  // it.
  void script(const std::string& session, const nlohmann::json& script) {
    service_.command({{"op", "voice_session"}, {"session", session}, {"script", script}});
  }

 private:
  ServiceDouble& service_;
};

}  // namespace test_support
