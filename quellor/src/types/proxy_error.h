// ProxyError: the failure of proxy resolution, with the one display text each kind has.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace quellor {

class ProxyError {
 public:
  enum class Kind : std::uint8_t {
    InvalidUrl,  // payload: the URL's text
    Fetch,       // payload: why the PAC script could not be fetched
    Evaluation,  // payload: why the PAC script failed
    Timeout,     // no payload
    Platform,    // payload: what failed underneath
    // payload: which setting is unusable and why, never its value (it may hold a password); the
    // URLs that setting governs fail instead of taking another route.
    Configuration,
  };

  static ProxyError invalid_url(std::string url) { return {Kind::InvalidUrl, std::move(url)}; }
  static ProxyError fetch(std::string message) { return {Kind::Fetch, std::move(message)}; }
  static ProxyError evaluation(std::string message) {
    return {Kind::Evaluation, std::move(message)};
  }
  static ProxyError timeout() { return {Kind::Timeout, {}}; }
  static ProxyError platform(std::string message) { return {Kind::Platform, std::move(message)}; }
  static ProxyError configuration(std::string message) {
    return {Kind::Configuration, std::move(message)};
  }

  Kind kind() const { return kind_; }
  // Empty for Timeout.
  const std::string& payload() const { return payload_; }

  // The only rendering of an error: logs and reports show exactly this.
  std::string display() const;

  friend bool operator==(const ProxyError&, const ProxyError&) = default;

 private:
  ProxyError(Kind kind, std::string payload) : kind_(kind), payload_(std::move(payload)) {}

  Kind kind_;
  std::string payload_;
};

}  // namespace quellor
