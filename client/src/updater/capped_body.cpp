// Reading an answer's body under a cap.
#include "updater/capped_body.h"

#include <utility>

namespace client::updater {

kit::Task<std::optional<std::string>> read_capped_body(network::HttpResponse& response,
                                                       std::uint64_t limit) {
  // A declared length above the limit refuses before any chunk is read; one at or below it only
  // sizes the reservation.
  const std::optional<std::uint64_t> declared = response.content_length();
  if (declared && *declared > limit) {
    co_return std::nullopt;
  }
  std::string body;
  body.reserve(static_cast<std::size_t>(declared.value_or(0)));
  for (;;) {
    kit::Task<common::Expected<std::string, network::HttpError>> reading = response.next_chunk();
    common::Expected<std::string, network::HttpError> chunk = co_await std::move(reading);
    if (!chunk) {
      co_return std::nullopt;
    }
    // An empty chunk marks the end of the body.
    if (chunk->empty()) {
      co_return body;
    }
    // body.size() never exceeds limit, so this cannot wrap: limit 10, body 8 and a 3-byte chunk
    // gives 3 > 2, a refusal.
    if (chunk->size() > limit - body.size()) {
      co_return std::nullopt;
    }
    body += *chunk;
  }
}

}  // namespace client::updater
