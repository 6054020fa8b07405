// ResolverOptions: the time limits, lifetimes and sizes a ProxyResolver works with.
#pragma once

#include <chrono>
#include <cstdint>

namespace quellor {

// The defaults are the values the application's one resolver is built with.
struct ResolverOptions {
  // How long the reply of one PAC evaluation is awaited.
  std::chrono::nanoseconds pac_eval_timeout = std::chrono::seconds(2);
  // Download limit for the script named by the settings' auto-configuration URL.
  std::chrono::nanoseconds auto_config_url_fetch_timeout = std::chrono::seconds(3);
  // How long an obtained script (auto-detected or configured) is reused.
  std::chrono::nanoseconds script_cache_ttl = std::chrono::seconds(3600);
  // How long a failed download of the configured URL keeps that URL from being tried again.
  std::chrono::nanoseconds auto_config_url_failure_ttl = std::chrono::seconds(30);
  // How long WPAD discovery waits for the DNS answer about one candidate.
  std::chrono::nanoseconds wpad_dns_timeout = std::chrono::milliseconds(300);
  // Download limit for an auto-detected script (DHCP-advertised URL or WPAD candidate).
  std::chrono::nanoseconds wpad_fetch_timeout = std::chrono::seconds(2);
  // How long "auto-detection found no script" is remembered.
  std::chrono::nanoseconds auto_detect_failure_ttl = std::chrono::seconds(300);
  // How long one reading of the system's proxy settings is reused.
  std::chrono::nanoseconds system_settings_ttl = std::chrono::seconds(1);
  // Lifetime of a last-result cache entry; zero switches that cache off.
  std::chrono::nanoseconds result_cache_ttl = std::chrono::seconds(30);
  // Most entries the last-result cache holds; zero switches that cache off.
  std::uint64_t result_cache_capacity = 256;
  // PAC engine selector: 0 names the embedded engine, the only one there is.
  std::uint8_t pac_engine = 0;
};

}  // namespace quellor
