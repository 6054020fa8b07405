// PacEngineError: the failure of a PAC engine operation, with the one display text each kind has.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace quellor {

class PacEngineError {
 public:
  enum class Kind : std::uint8_t {
    Syntax,           // payload: message
    MissingFunction,  // payload: the entry function's name
    Exception,        // payload: message
    NonStringResult,  // payload: the entry function's name
    TimeLimit,        // no payload
    Internal,         // payload: message
  };

  static PacEngineError syntax(std::string message) { return {Kind::Syntax, std::move(message)}; }
  static PacEngineError missing_function(std::string name) {
    return {Kind::MissingFunction, std::move(name)};
  }
  static PacEngineError exception(std::string message) {
    return {Kind::Exception, std::move(message)};
  }
  static PacEngineError non_string_result(std::string name) {
    return {Kind::NonStringResult, std::move(name)};
  }
  static PacEngineError time_limit() { return {Kind::TimeLimit, {}}; }
  static PacEngineError internal(std::string message) {
    return {Kind::Internal, std::move(message)};
  }

  Kind kind() const { return kind_; }
  // Empty for TimeLimit.
  const std::string& payload() const { return payload_; }

  std::string display() const;

  friend bool operator==(const PacEngineError&, const PacEngineError&) = default;

 private:
  PacEngineError(Kind kind, std::string payload) : kind_(kind), payload_(std::move(payload)) {}

  Kind kind_;
  std::string payload_;
};

}  // namespace quellor
