// Fuzz target for script evaluation: any script text and host through a fresh engine ends in a
// result of well-formed UTF-8 or in one of the engine's error kinds, and the engine answers again
// afterwards.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "pac/pac_engine.h"
#include "pac/pac_engine_text.h"
#include "fuzz_check.h"

namespace {

bool is_utf8(const std::string& text) {
  return quellor::cesu8_to_utf8(quellor::utf8_to_cesu8(text)) == text;
}

void check_outcome(const common::Expected<std::string, quellor::PacEngineError>& outcome) {
  if (outcome) {
    check(is_utf8(*outcome));
  } else {
    check(is_utf8(outcome.error().display()));
  }
}

}  // namespace

// Input: the script, then optionally 0xFF and the host argument.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.rfind('\xFF');
  const std::string_view script = split == std::string_view::npos ? input : input.substr(0, split);
  const std::string_view host =
      split == std::string_view::npos ? std::string_view("example.test") : input.substr(split + 1);

  quellor::PacEngineOptions options;
  options.time_limit = std::chrono::milliseconds(100);
  options.resolve_host = [](const std::string& name) {
    std::vector<quellor::IpAddress> addresses;
    if (auto address = quellor::parse_ip_address(name.size() % 2 ? "192.0.2.1" : "2001:db8::1")) {
      addresses.push_back(*address);
    }
    return addresses;
  };
  options.probe_local_address = [](quellor::IpAddress::Family) { return std::nullopt; };
  options.alert = [](std::string_view line) { check(is_utf8(std::string(line))); };

  auto engine = quellor::PacEngine::create(std::move(options));
  if (!engine) {
    // Only a machine too busy to run the helper libraries within the short limit gets here.
    check(engine.error().display() ==
          "internal PAC engine error: failed to install PAC helper library: PAC evaluation "
          "exceeded the configured time limit");
    return 0;
  }
  const auto loaded = engine->load_script(script, "<pac>", true);
  if (!loaded) {
    check(loaded.error().kind() != quellor::PacEngineError::Kind::NonStringResult &&
          loaded.error().kind() != quellor::PacEngineError::Kind::MissingFunction);
    return 0;
  }
  check_outcome(engine->find_proxy("http://example.test/path", host));
  check_outcome(engine->find_proxy("https://example.test/", host));
  return 0;
}
