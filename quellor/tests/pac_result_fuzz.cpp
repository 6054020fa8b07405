// Fuzz target for PAC answers: any text reads without fault, every entry is well formed, each
// skipped piece gives one warning, and no warning shows the text before a piece's last "@".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "log/log.h"
#include "types/pac_result.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view answer(reinterpret_cast<const char*>(data), size);
  quellor::log::Capture capture;
  const quellor::ProxyList list = quellor::parse_pac_result(answer);

  std::size_t pieces = 1;
  for (char c : answer) {
    pieces += c == ';' ? 1 : 0;
  }
  const auto records = capture.records();
  check(list.size() + records.size() <= pieces);
  for (const quellor::ProxyEntry& entry : list) {
    if (entry.is_direct()) {
      check(entry.address().empty());
    } else {
      check(!entry.address().empty());
    }
  }
  constexpr std::string_view kPrefix = "ignoring unrecognized PAC result entry: ";
  for (const auto& record : records) {
    check(record.level == quellor::log::Level::Warning);
    check(record.target == quellor::log::Target::Types);
    check(std::string_view(record.message).substr(0, kPrefix.size()) == kPrefix);
    const std::string_view shown = std::string_view(record.message).substr(kPrefix.size());
    // Whatever the piece held before its last "@" is gone: only one "@" is left, and it is
    // the one of the "***@" marker.
    const std::size_t at = shown.find('@');
    if (at != std::string_view::npos) {
      check(shown.find('@', at + 1) == std::string_view::npos);
      check(at >= 3 && shown.substr(at - 3, 4) == "***@");
    }
  }
  // The same answer reads the same way again.
  check(quellor::parse_pac_result(answer) == list);
  return 0;
}
