// OpenDirectSessions: the direct sessions this client created through the service API and has
// not closed there yet, so that a client that quits can still close what it leaves open. Unlike
// the device link's registry it keeps every created session, whatever its state, input or output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_reader.h"
#include "common/poison_mutex.h"

namespace client::api {

struct OpenDirectSession {
  std::uint32_t auth_epoch = 0;
  // "/api/agents/{agent}/direct-sessions/{session}"
  std::string path;
  friend bool operator==(const OpenDirectSession&, const OpenDirectSession&) = default;
};

// The most kept; a new one finding them all there pushes the oldest out. A conversation holds one
// session at a time, and one more while it replaces it.
inline constexpr std::size_t kMaxOpenDirectSessions = 8;

class OpenDirectSessions {
 public:
  OpenDirectSessions() = default;
  OpenDirectSessions(const OpenDirectSessions&) = delete;
  OpenDirectSessions& operator=(const OpenDirectSessions&) = delete;

  // Oldest first. Never held while another lock is taken.
  common::PoisonMutex<std::vector<OpenDirectSession>>& sessions() { return sessions_; }

 private:
  common::PoisonMutex<std::vector<OpenDirectSession>> sessions_;
};

// Books the successful answer of a create (a request path ending "/direct-sessions"): the session
// path is that path, "/" and the answer's string "sessionId", which must make a session path.
// Sessions booked under another epoch go first: their token is gone, so nothing could close them
// any more. Nothing is reported: an answer without a usable id or a poisoned lock books nothing.
void note_direct_session_created(OpenDirectSessions& open, std::uint32_t auth_epoch,
                                 std::string_view request_path, const common::JsonValue& answer);

// The service answered the close of the session path (a trailing "/close" is dropped first): it
// is no longer open.
void note_direct_session_closed(OpenDirectSessions& open, std::uint32_t auth_epoch,
                                std::string_view request_path);

// Takes out the session paths booked under the epoch, oldest first.
std::vector<std::string> take_open_direct_sessions(OpenDirectSessions& open,
                                                   std::uint32_t auth_epoch);

}  // namespace client::api
