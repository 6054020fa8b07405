// The direct sessions left to close: booked by a create's answer, struck by a close's.
#include "api/business/open_direct_sessions.h"

#include <utility>

#include "api/device_media/device_media.h"

namespace client::api {

namespace {

constexpr std::string_view kStartSuffix = "/direct-sessions";
constexpr std::string_view kCloseSuffix = "/close";

}  // namespace

void note_direct_session_created(OpenDirectSessions& open, std::uint32_t auth_epoch,
                                 std::string_view request_path, const common::JsonValue& answer) {
  // Only a create answer is booked; the answers of other routes return here untouched.
  if (!request_path.ends_with(kStartSuffix)) {
    return;
  }
  const std::string* id = answer.find_string("sessionId");
  if (id == nullptr) {
    return;
  }
  // For example, request path /api/agents/a1/direct-sessions and sessionId s1 give
  // /api/agents/a1/direct-sessions/s1. The result must still parse as a session path to be booked.
  std::string path = std::string(request_path) + "/" + *id;
  if (!parse_direct_session_path(path)) {
    return;
  }
  auto sessions = open.sessions().lock();
  if (sessions.poisoned()) {
    return;
  }
  // One pass drops both the sessions of other epochs and any earlier entry for this same path.
  // Booking a path again therefore moves it to the end as the newest.
  std::erase_if(*sessions, [&](const OpenDirectSession& session) {
    return session.auth_epoch != auth_epoch || session.path == path;
  });
  // Once the list is cleared of those entries, a full list loses its front entry, the oldest. This
  // keeps the count at kMaxOpenDirectSessions or below.
  if (sessions->size() >= kMaxOpenDirectSessions) {
    sessions->erase(sessions->begin());
  }
  sessions->push_back(OpenDirectSession{auth_epoch, std::move(path)});
}

void note_direct_session_closed(OpenDirectSessions& open, std::uint32_t auth_epoch,
                                std::string_view request_path) {
  // A path without /close is matched as given, so a bare session path strikes its entry too.
  if (request_path.ends_with(kCloseSuffix)) {
    request_path.remove_suffix(kCloseSuffix.size());
  }
  auto sessions = open.sessions().lock();
  if (sessions.poisoned()) {
    return;
  }
  std::erase_if(*sessions, [&](const OpenDirectSession& session) {
    return session.auth_epoch == auth_epoch && session.path == request_path;
  });
}

std::vector<std::string> take_open_direct_sessions(OpenDirectSessions& open,
                                                   std::uint32_t auth_epoch) {
  std::vector<std::string> taken;
  auto sessions = open.sessions().lock();
  if (sessions.poisoned()) {
    return taken;
  }
  // erase returns the next iterator, so entries of other epochs stay in order. taken keeps the
  // oldest-first order of the list.
  for (auto it = sessions->begin(); it != sessions->end();) {
    if (it->auth_epoch == auth_epoch) {
      taken.push_back(std::move(it->path));
      it = sessions->erase(it);
    } else {
      ++it;
    }
  }
  return taken;
}

}  // namespace client::api
