// The most of an answer's body that the updater holds in memory, and the reader that keeps to it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/error.h"
#include "kit/asio.h"
#include "network/http/http_response.h"

namespace client::updater {

// A release record is a few hundred bytes.
inline constexpr std::uint64_t kReleaseRecordLimit = std::uint64_t{1} << 20;
// A package is the whole install folder: a few hundred MB of models and runtime.
inline constexpr std::uint64_t kPackageLimit = std::uint64_t{1} << 30;

// The whole body, or empty when a declared length above `limit` (refused before anything is
// read), a body growing past `limit`, or a failed read stops it.
kit::Task<std::optional<std::string>> read_capped_body(network::HttpResponse& response,
                                                       std::uint64_t limit);

}  // namespace client::updater
