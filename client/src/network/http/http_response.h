// HttpResponse: a final answer's head, and its body read chunk by chunk.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "kit/asio.h"
#include "network/http/http_error.h"

namespace client::network {

struct HttpHeader {
  std::string name;   // as received
  std::string value;  // the value's bytes, any bytes above 0x7E included
};

namespace http_detail {
struct BodyReader;
}

// Owns its connection: the body is read from it on demand, and the connection is closed when the
// body has ended, a read has failed, or the response is dropped (also mid-body). Movable; not
// safe for concurrent use.
class HttpResponse {
 public:
  // An empty response without head or body (awaitable results must be default-constructible).
  HttpResponse();
  HttpResponse(std::uint16_t status, std::vector<HttpHeader> headers,
               std::optional<std::uint64_t> content_length,
               std::unique_ptr<http_detail::BodyReader> body);
  HttpResponse(HttpResponse&&) noexcept;
  HttpResponse& operator=(HttpResponse&&) noexcept;
  ~HttpResponse();

  std::uint16_t status() const { return status_; }
  // Every header line of the answer, repeated names included, in the order received.
  const std::vector<HttpHeader>& headers() const { return headers_; }
  // The values of every header with this name (ASCII letter case ignored), in order.
  std::vector<std::string_view> header_values(std::string_view name) const;
  // The declared Content-Length, known before the body is read; absent for a chunked or
  // close-delimited body.
  std::optional<std::uint64_t> content_length() const { return content_length_; }

  // The next piece of the body as it arrives (at most 64 KiB), or an empty text once the body
  // has ended. Bounded by what is left of the request's whole-request limit. A failure (a body
  // cut short, a broken chunk, the limit passing) is answered again by every later call.
  kit::Task<common::Expected<std::string, HttpError>> next_chunk();

 private:
  std::uint16_t status_ = 0;
  std::vector<HttpHeader> headers_;
  std::optional<std::uint64_t> content_length_;
  std::unique_ptr<http_detail::BodyReader> body_;
};

}  // namespace client::network
