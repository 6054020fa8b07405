// Reading an answer's body under a cap.
#include "network/http/capped_body.h"

#include <utility>

namespace client::network {

kit::Task<common::Expected<std::string, BodyStop>> read_capped_body(HttpResponse& response,
                                                                    std::uint64_t limit) {
  const std::optional<std::uint64_t> declared = response.content_length();
  // A declared length above the limit fails before any read; an acceptable declared length does
  // not bound the chunks that follow.
  if (declared && *declared > limit) {
    co_return common::fail(BodyStop{});
  }
  std::string body;
  body.reserve(static_cast<std::size_t>(declared.value_or(0)));
  for (;;) {
    kit::Task<common::Expected<std::string, HttpError>> reading = response.next_chunk();
    common::Expected<std::string, HttpError> chunk = co_await std::move(reading);
    if (!chunk) {
      co_return common::fail(BodyStop{chunk.error()});
    }
    if (chunk->empty()) {
      co_return body;
    }
    // Subtracting cannot overflow because body.size() never passes limit. With limit 10, body 8
    // and a 3-byte chunk, 3 > 2 refuses it.
    if (chunk->size() > limit - body.size()) {
      co_return common::fail(BodyStop{});
    }
    body += *chunk;
  }
}

}  // namespace client::network
