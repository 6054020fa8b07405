// Reading the renderer probe's report record, apart from the probe's commands, so that the reader
// builds on its own (the command arguments' fuzz target compiles just it).
#include <array>
#include <utility>

#include "avatar_runtime/probe_state.h"

namespace client::avatar {

common::Expected<ProbeReport, common::JsonError> read_probe_report(const common::JsonValue& v) {
  static constexpr std::array<common::JsonField, 7> kFields{{
      {"frames"},
      {"elapsedUs"},
      {"renderTotalUs"},
      {"encodeTotalUs"},
      {"maxGapUs"},
      {"lastBytes"},
      {"visibility"},
  }};
  auto record = common::JsonRecord::open(v, kFields);
  if (!record) {
    return common::fail(std::move(record.error()));
  }
  ProbeReport r;
  for (auto [key, slot] :
       {std::pair{"frames", &r.frames}, std::pair{"elapsedUs", &r.elapsed_us},
        std::pair{"renderTotalUs", &r.render_total_us},
        std::pair{"encodeTotalUs", &r.encode_total_us}, std::pair{"maxGapUs", &r.max_gap_us}}) {
    auto n = record->integer<std::uint64_t>(key);
    if (!n) {
      return common::fail(std::move(n.error()));
    }
    *slot = *n;
  }
  auto last = record->integer<std::uint32_t>("lastBytes");
  if (!last) {
    return common::fail(std::move(last.error()));
  }
  r.last_bytes = *last;
  auto visibility = read_visibility(*record->get("visibility"), "visibility");
  if (!visibility) {
    return common::fail(std::move(visibility.error()));
  }
  r.visibility = *visibility;
  return r;
}

}  // namespace client::avatar
