// BearerCopy: the copy of the bearer token that a voice or text session keeps for its socket.
#pragma once

#include <string>
#include <utility>

#include "platform/secrets/secret_bytes.h"

namespace client::realtime {

// Overwritten before its memory is given back, on every path: a refused open, the end of a
// session's task, a move.
class BearerCopy {
 public:
  BearerCopy() = default;
  // Takes the text over and overwrites what a short text leaves behind in its source.
  explicit BearerCopy(std::string&& text) noexcept : text_(std::move(text)) { erase(text); }
  BearerCopy(BearerCopy&& other) noexcept : text_(std::move(other.text_)) { other.erase(); }
  BearerCopy& operator=(BearerCopy&& other) noexcept {
    if (this != &other) {
      erase();
      text_ = std::move(other.text_);
      other.erase();
    }
    return *this;
  }
  BearerCopy(const BearerCopy&) = delete;
  BearerCopy& operator=(const BearerCopy&) = delete;
  ~BearerCopy() { erase(); }

  const std::string& text() const { return text_; }

  void erase() noexcept { erase(text_); }

 private:
  // Overwrites the whole buffer (a short text lives inside the string itself), then frees it.
  static void erase(std::string& text) noexcept {
    platform::secrets::wipe(text.data(), text.capacity());
    text.clear();
    text.shrink_to_fit();
  }

  std::string text_;
};

}  // namespace client::realtime
