// Reading an answer's body with a bound on what is held in memory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/error.h"
#include "kit/asio.h"
#include "network/http/http_error.h"
#include "network/http/http_response.h"

namespace client::network {

// Why a body was not read to its end: it passed the limit (no read error), or a read failed.
struct BodyStop {
  std::optional<HttpError> read_error;
};

// The whole body, refused when its declared length passes `limit` (before anything is read) or
// when a chunk would take it past `limit` (measured before the chunk is appended).
kit::Task<common::Expected<std::string, BodyStop>> read_capped_body(HttpResponse& response,
                                                                    std::uint64_t limit);

}  // namespace client::network
