// Replies and responders of command calls.
#include "platform/shell/invoke.h"

#include <utility>

namespace platform::shell {

// Builds Reply values of four kinds, each filling only the field its kind uses, and gives each
// call a Responder that answers at most once: respond takes the sink out before calling it, so a
// second respond does nothing. A Responder destroyed, or overwritten by move assignment, while it
// still holds a sink answers with a refusal, so no call goes unanswered. A moved-from Responder
// holds no sink.
Reply Reply::value(std::string json_text) {
  Reply r;
  r.kind = Kind::value;
  r.json = std::move(json_text);
  return r;
}

Reply Reply::raw(Bytes body) {
  Reply r;
  r.kind = Kind::bytes;
  r.bytes = std::move(body);
  return r;
}

Reply Reply::rejected(std::string json_text) {
  Reply r;
  r.kind = Kind::rejection;
  r.json = std::move(json_text);
  return r;
}

Reply Reply::refused(std::string text) {
  Reply r;
  r.kind = Kind::refusal;
  r.text = std::move(text);
  return r;
}

Responder::Responder(Responder&& other) noexcept : sink_(std::exchange(other.sink_, nullptr)) {}

Responder& Responder::operator=(Responder&& other) noexcept {
  if (this != &other) {
    if (sink_) {
      respond(Reply::refused("the call was dropped without an answer"));
    }
    sink_ = std::exchange(other.sink_, nullptr);
  }
  return *this;
}

Responder::~Responder() {
  if (sink_) {
    respond(Reply::refused("the call was dropped without an answer"));
  }
}

void Responder::respond(Reply reply) {
  Sink sink = std::exchange(sink_, nullptr);
  if (sink) {
    sink(std::move(reply));
  }
}

}  // namespace platform::shell
