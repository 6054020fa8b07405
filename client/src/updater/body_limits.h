// The most of an answer's body that the updater holds in memory (read with
// network::read_capped_body).
#pragma once

#include <cstdint>

namespace client::updater {

// A release record is a few hundred bytes.
inline constexpr std::uint64_t kReleaseRecordLimit = std::uint64_t{1} << 20;
// A package is the whole install folder: a few hundred MB of models and runtime.
inline constexpr std::uint64_t kPackageLimit = std::uint64_t{1} << 30;

}  // namespace client::updater
