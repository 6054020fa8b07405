// Command calls from a window's page: the payload the shell delivers and the answer it returns.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "common/json_reader.h"

namespace platform::shell {

using Bytes = std::vector<std::uint8_t>;

// The named arguments as one JSON value (an object whenever the page sent arguments; a call
// without a body arrives as an empty object), or a raw byte body.
using Payload = std::variant<common::JsonValue, Bytes>;

// What settles the page's promise.
struct Reply {
  enum class Kind : std::uint8_t {
    value,      // resolved with `json`
    bytes,      // resolved with `bytes`, which the page receives as an array buffer
    rejection,  // rejected with `json`, a handler's failure (a code string, or an object)
    refusal,    // rejected with `text`, the shell's own readable refusal (sent as a JSON string)
  };

  Kind kind = Kind::refusal;
  std::string json;
  Bytes bytes;
  std::string text;

  static Reply value(std::string json_text);
  static Reply raw(Bytes body);
  static Reply rejected(std::string json_text);
  static Reply refused(std::string text);
};

// Sends the answer of one call, exactly once. A responder dropped without an answer answers with
// a refusal, so that no page promise is left pending by a lost call.
class Responder {
 public:
  using Sink = std::function<void(Reply)>;

  Responder() = default;
  explicit Responder(Sink sink) : sink_(std::move(sink)) {}
  Responder(Responder&& other) noexcept;
  Responder& operator=(Responder&& other) noexcept;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder();

  // Sends reply; later calls do nothing.
  void respond(Reply reply);
  bool answered() const { return !sink_; }

 private:
  Sink sink_;
};

// One command call as a page made it. `window` is the label of the window whose page made the
// call, as the shell knows it, never anything the page sent.
struct Call {
  std::string window;
  std::string command;
  Payload payload;
  Responder responder;
};

}  // namespace platform::shell
