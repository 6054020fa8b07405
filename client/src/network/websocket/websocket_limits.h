// WebSocketLimits: the configuration a caller gives each websocket it opens.
#pragma once

#include <cstddef>
#include <optional>

namespace client::network {

// Fields in the order the callers write them. On Beast:
// - message_limit and frame_limit: Beast knows only a message limit, which it checks at every
//   frame header before reading the payload; it gets the smaller of the two. That is exact when
//   both are equal (every caller's case) and stricter otherwise.
// - read_size and write_batch have no counterpart: Beast reads in its own buffer sizes and
//   writes every message at once, which is write_batch 0. Both are accepted without effect.
// - write_backlog_limit bounds the socket's own send queue (see WebSocket).
// - allow_unmasked must be false: Beast's client always refuses masked frames from the server.
struct WebSocketLimits {
  std::optional<std::size_t> message_limit;
  std::optional<std::size_t> frame_limit;
  std::size_t read_size = 4096;
  std::size_t write_batch = 0;
  std::size_t write_backlog_limit = 4096;
  bool allow_unmasked = false;
};

}  // namespace client::network
