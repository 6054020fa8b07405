// AutoConfigOutcome: how one attempt to obtain an auto-configuration script ended.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace quellor {

// One-byte status codes; codes above 4 are failures (the transport's system-proxy check relies on
// that order). Which producer writes which code is the producer's business.
enum class AutoConfigStatus : std::uint8_t {
  Disabled = 0,      // auto-detection is switched off in the settings
  NoUrl = 2,         // no auto-configuration URL is configured
  NothingFound = 3,  // nothing was found and nothing failed
  Found = 4,         // a script was downloaded and accepted
  LookupFailed = 5,  // finding where a script lives failed (the DHCP query, a WPAD DNS probe)
  FetchFailed = 6,   // a download failed, or the text is not a PAC script
};

inline bool is_failure(AutoConfigStatus status) {
  return static_cast<std::uint8_t>(status) > 4;
}

// The accepted script and the URL it came from.
struct FoundScript {
  std::string url;
  std::string script;
  friend bool operator==(const FoundScript&, const FoundScript&) = default;
};

struct AutoConfigOutcome {
  AutoConfigStatus status = AutoConfigStatus::NothingFound;
  std::optional<FoundScript> found;    // present exactly with Found
  std::optional<std::string> message;  // present with LookupFailed and FetchFailed

  // Outcomes without script or message: Disabled, NoUrl, NothingFound.
  static AutoConfigOutcome of(AutoConfigStatus status) {
    return {status, std::nullopt, std::nullopt};
  }
  static AutoConfigOutcome found_script(std::string url, std::string script) {
    return {AutoConfigStatus::Found, FoundScript{std::move(url), std::move(script)}, std::nullopt};
  }
  static AutoConfigOutcome lookup_failed(std::string message) {
    return {AutoConfigStatus::LookupFailed, std::nullopt, std::move(message)};
  }
  static AutoConfigOutcome fetch_failed(std::string message) {
    return {AutoConfigStatus::FetchFailed, std::nullopt, std::move(message)};
  }

  friend bool operator==(const AutoConfigOutcome&, const AutoConfigOutcome&) = default;
};

}  // namespace quellor
