// ClientStatus: the one-byte outcome of every worker-client operation, and its diagnostic names.
#pragma once

#include <cstdint>
#include <string_view>

namespace client::animation {

enum class ClientStatus : std::uint8_t {
  product_binding_unavailable = 0,  // the animation pack is not installed
  worker_unavailable = 1,           // the worker or its pipe thread did not start
  pipe_closed = 2,                  // a pipe read or write failed, or a channel closed under it
  invalid_reply = 3,                // the worker's output broke the protocol
  stale_reply = 4,                  // a reply's epoch, sequence or request id is not the request's
  worker_rejected = 5,              // the worker answered with a well-formed error reply
  timed_out = 6,
  cancelled = 7,
  closed = 8,
  sequence_exhausted = 9,
  cleanup_incomplete = 10,
  invalid_binding = 11,
  invalid_configuration = 12,
  invalid_context = 13,
  context_limit = 14,
  busy = 15,
  ok = 255,
};

// The name that diagnostic lines carry after their prefix ("TimedOut", "InvalidReply", ...).
constexpr std::string_view client_status_name(ClientStatus status) {
  switch (status) {
    case ClientStatus::product_binding_unavailable:
      return "ProductBindingUnavailable";
    case ClientStatus::worker_unavailable:
      return "WorkerUnavailable";
    case ClientStatus::pipe_closed:
      return "PipeClosed";
    case ClientStatus::invalid_reply:
      return "InvalidReply";
    case ClientStatus::stale_reply:
      return "StaleReply";
    case ClientStatus::worker_rejected:
      return "WorkerRejected";
    case ClientStatus::timed_out:
      return "TimedOut";
    case ClientStatus::cancelled:
      return "Cancelled";
    case ClientStatus::closed:
      return "Closed";
    case ClientStatus::sequence_exhausted:
      return "SequenceExhausted";
    case ClientStatus::cleanup_incomplete:
      return "CleanupIncomplete";
    case ClientStatus::invalid_binding:
      return "InvalidBinding";
    case ClientStatus::invalid_configuration:
      return "InvalidConfiguration";
    case ClientStatus::invalid_context:
      return "InvalidContext";
    case ClientStatus::context_limit:
      return "ContextLimit";
    case ClientStatus::busy:
      return "Busy";
    case ClientStatus::ok:
      return "Ok";
  }
  return "InvalidReply";
}

}  // namespace client::animation
