// The open websocket over Beast (plain or TLS), its handshake, and the TLS teardown it needs.
#include "network/websocket/websocket.h"

#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <tuple>
#include <utility>

#include <openssl/ssl.h>

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "network/tunnel/byte_stream_beast.h"
#include "network/tunnel/dropped.h"
#include "network/tunnel/url_host.h"
#include "network/websocket/websocket_connect.h"
#include "tls/verifying_context.h"

namespace client::network {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = boost::beast::websocket;
using boost::system::error_code;

// The closing exchange over TLS ends without a TLS shutdown: the transport is closed and the
// teardown succeeds. Beast's own teardown for TLS would wait for the peer's close_notify, and
// its error (a truncated stream, say) would replace the error that made Beast close: a message
// over the limit would come out as a TLS error instead of capacity. Found by argument-dependent
// lookup through ByteStream, and preferred to Beast's templates as the more specialised.
void teardown(beast::role_type /*role*/, beast::ssl_stream<ByteStream>& stream, error_code& ec) {
  // Only the ByteStream under TLS is closed; no close_notify is sent or awaited.
  stream.next_layer().close();
  // Clearing ec makes the teardown a success, so the error Beast is already reporting stays the
  // one the reader sees.
  ec = {};
}

// The asynchronous form of the same teardown: the transport closes at once and the handler gets an
// empty error.
template <class TeardownHandler>
void async_teardown(beast::role_type /*role*/, beast::ssl_stream<ByteStream>& stream,
                    TeardownHandler&& handler) {
  stream.next_layer().close();
  // Posted rather than called inline, so the handler never runs inside the initiating call; append
  // supplies the empty error_code as its argument.
  asio::post(stream.get_executor(),
             asio::append(std::forward<TeardownHandler>(handler), error_code()));
}

namespace websocket_detail {

namespace {

// Awaited Beast and Asio operations return a tuple led by their error_code, so every failure is a
// value checked in place, not an exception.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable_t<kit::Executor>{});
// Control frames that may wait beside the reader's one event; more within one read are answered
// by Beast but not reported.
constexpr std::size_t kControlBacklog = 32;
// Beast's (and the protocol's) largest control payload.
constexpr std::size_t kPingPayloadMax = 125;

// Wraps an error into the event form that next() hands out.
WebSocketEvent error_event(WebSocketError error) {
  WebSocketEvent event;
  event.kind = WebSocketEvent::Kind::error;
  event.error = std::move(error);
  return event;
}

WebSocketError error_of(WebSocketError::Kind kind) {
  WebSocketError error;
  error.kind = kind;
  return error;
}

}  // namespace

// One queued send.
struct Outgoing {
  // kind picks the Beast call in BeastSocket::write: a data message, a ping with `data` as
  // payload, or a close.
  enum class Kind : std::uint8_t { text, binary, ping, close } kind;
  std::string data;
  // Used only by close; the others leave it 0.
  std::uint16_t code = 0;
};

// What the socket's handle, its reader task and its writer task share. Everything under `mu`;
// the Beast stream is touched only on the strand.
class SocketCore : public std::enable_shared_from_this<SocketCore> {
 public:
  // backlog_limit caps the bytes of `data` held in outgoing_ across all unsent items.
  SocketCore(kit::Executor strand, std::size_t backlog_limit)
      : strand_(std::move(strand)), backlog_limit_(backlog_limit) {}
  virtual ~SocketCore() = default;

  // Needs an owning shared_ptr for shared_from_this; upgrade calls it only after the handshake
  // succeeded.
  void start() {
    asio::co_spawn(strand_, read_loop(shared_from_this()), asio::detached);
  }

  // Static with a shared_ptr, so the core outlives any suspension even if the handle goes
  // meanwhile.
  static kit::Task<WebSocketEvent> next(std::shared_ptr<SocketCore> self) {
    for (;;) {
      // Armed before the queue is checked, so an event pushed between the check and the wait still
      // wakes this waiter.
      kit::Notifier::Armed armed = self->arrived_.arm();
      {
        std::unique_lock lock(self->mu_);
        if (!self->events_.empty()) {
          WebSocketEvent event = std::move(self->events_.front());
          self->events_.pop_front();
          const bool emptied = self->events_.empty();
          lock.unlock();
          // Emptying the queue is what lets the reader in wait_for_room read again; it is told
          // outside the lock.
          if (emptied) {
            self->taken_.notify_waiters();
          }
          co_return event;
        }
        // Checked only once the queue is drained, so the final close, end or error events come
        // first; after them, every call returns already_closed.
        if (self->finished_) {
          co_return error_event(error_of(WebSocketError::Kind::already_closed));
        }
      }
      co_await armed.wait();
    }
  }

  // True exactly when next() would return without waiting.
  bool ready() const {
    std::lock_guard lock(mu_);
    return !events_.empty() || finished_;
  }

  const kit::Notifier& arrivals() const { return arrived_; }

  // Order of refusals: a stored write failure, then a closed or closing socket, then a full
  // backlog.
  common::Expected<void, WebSocketError> enqueue(Outgoing item) {
    bool start_writer = false;
    {
      std::lock_guard lock(mu_);
      if (write_failure_) {
        return common::fail(*write_failure_);
      }
      // Once a close is queued nothing more is accepted, even before it is written.
      if (finished_ || close_queued_) {
        return common::fail(error_of(WebSocketError::Kind::already_closed));
      }
      // Written to avoid overflow: limit 100, 70 queued, 40-byte item gives 70 > 100 − 40 = 60,
      // refused. An empty close always fits, since queued_bytes_ never exceeds the limit.
      if (item.data.size() > backlog_limit_ ||
          queued_bytes_ > backlog_limit_ - item.data.size()) {
        return common::fail(error_of(WebSocketError::Kind::write_buffer_full));
      }
      queued_bytes_ += item.data.size();
      close_queued_ = item.kind == Outgoing::Kind::close;
      outgoing_.push_back(std::move(item));
      // Only the call that turns writing_ from false to true spawns a writer, so at most one
      // write_loop runs at a time.
      start_writer = !writing_;
      writing_ = true;
    }
    if (start_writer) {
      // Spawned outside the lock; the loop takes mu_ itself.
      asio::co_spawn(strand_, write_loop(shared_from_this()), asio::detached);
    }
    return {};
  }

  // Waits for what is queued at the call, not for later sends.
  static kit::Task<common::Expected<void, WebSocketError>> flush(
      std::shared_ptr<SocketCore> self) {
    std::uint64_t target = 0;
    {
      std::lock_guard lock(self->mu_);
      // Example: 5 sends settled and 3 queued gives target 8; the flush returns when settled_
      // reaches 8.
      target = self->settled_ + self->outgoing_.size();
    }
    for (;;) {
      kit::Notifier::Armed armed = self->written_.arm();
      {
        std::lock_guard lock(self->mu_);
        // A failure is reported even if the target was already reached.
        if (self->write_failure_) {
          co_return common::fail(*self->write_failure_);
        }
        if (self->settled_ >= target) {
          co_return common::Expected<void, WebSocketError>();
        }
      }
      co_await armed.wait();
    }
  }

  // The handle is gone: the transport closes at once, the tasks end.
  void drop() {
    {
      std::lock_guard lock(mu_);
      dropped_ = true;
    }
    // Wakes the reader in wait_for_room, which then sees dropped_ and ends.
    taken_.notify_waiters();
    // The Beast stream is touched only on the strand; dispatch runs the close inline when already
    // there, else queues it.
    asio::dispatch(strand_, [self = shared_from_this()] { self->close_transport(); });
  }

 protected:
  // Queues an event for next(); a control frame only while the backlog has room.
  void push(WebSocketEvent event, bool control = false) {
    {
      std::lock_guard lock(mu_);
      // The bound counts every queued event, data included; data events and finish's events are
      // never refused here.
      if (control && events_.size() >= kControlBacklog) {
        return;
      }
      events_.push_back(std::move(event));
    }
    arrived_.notify_waiters();
  }

  // The last events: nothing follows them but already_closed.
  void finish(std::initializer_list<WebSocketEvent> last) {
    {
      std::lock_guard lock(mu_);
      for (const WebSocketEvent& event : last) {
        events_.push_back(event);
      }
      finished_ = true;
    }
    arrived_.notify_waiters();
  }

  bool dropped() const {
    std::lock_guard lock(mu_);
    return dropped_;
  }

  // Until next() has taken every queued event; false when the handle is gone.
  kit::Task<bool> wait_for_room() {
    // The reader reads only with the queue empty, so at most one data message waits at a time,
    // plus control frames.
    for (;;) {
      kit::Notifier::Armed armed = taken_.arm();
      {
        std::lock_guard lock(mu_);
        // Checked first: once the handle is gone the reader ends even with events still queued.
        if (dropped_) {
          co_return false;
        }
        if (events_.empty()) {
          co_return true;
        }
      }
      co_await armed.wait();
    }
  }

  // The Beast side, on the strand.
  virtual kit::Task<void> read_loop(std::shared_ptr<SocketCore> self) = 0;
  // Must not pop or account for the item; write_loop does that after it completes.
  virtual kit::Task<error_code> write(const Outgoing& item) = 0;
  // Called on the strand from drop().
  virtual void close_transport() = 0;

  bool closed_by_us_ = false;  // our closing handshake completed; written and read on the strand

 private:
  // Takes the front item without popping it; only this loop removes items, so its kind and size
  // stay valid for the accounting after the write.
  static kit::Task<void> write_loop(std::shared_ptr<SocketCore> self) {
    for (;;) {
      const Outgoing* item = nullptr;
      {
        std::lock_guard lock(self->mu_);
        if (self->outgoing_.empty() || self->dropped_) {
          self->writing_ = false;
          co_return;
        }
        // Deque elements stay where they are while others are appended.
        item = &self->outgoing_.front();
      }
      const error_code ec = co_await self->write(*item);
      // How the closing handshake ended shows in the reader's events, not here.
      const bool failed = ec && item->kind != Outgoing::Kind::close;
      {
        std::lock_guard lock(self->mu_);
        // Records a clean close so the reader can treat the operation_aborted that follows as a
        // close rather than an error.
        if (item->kind == Outgoing::Kind::close) {
          self->closed_by_us_ = !ec;
        }
        // On failure every queued send is discarded and counted settled, so each pending flush
        // reaches its target and then returns the stored failure.
        if (failed) {
          self->write_failure_ = websocket_error_from(ec);
          self->settled_ += self->outgoing_.size();
          self->outgoing_.clear();
          self->queued_bytes_ = 0;
          self->writing_ = false;
        } else {
          self->queued_bytes_ -= item->data.size();
          self->outgoing_.pop_front();
          ++self->settled_;
        }
      }
      // Flush waiters re-check after every settled send, success or failure.
      self->written_.notify_waiters();
      if (failed) {
        co_return;
      }
    }
  }

  const kit::Executor strand_;
  const std::size_t backlog_limit_;

  // Guards every member below it except the notifiers, whose waits happen outside the lock.
  mutable std::mutex mu_;
  std::deque<WebSocketEvent> events_;
  bool finished_ = false;
  bool dropped_ = false;
  // Unsent items in order; the front one is being written while writing_ is true.
  std::deque<Outgoing> outgoing_;
  std::size_t queued_bytes_ = 0;
  // Sends ever written or discarded, for flush's mark.
  std::uint64_t settled_ = 0;
  bool writing_ = false;
  bool close_queued_ = false;
  // Once set, every later enqueue and flush returns it.
  std::optional<WebSocketError> write_failure_;

  kit::Notifier arrived_;  // an event was queued
  kit::Notifier taken_;    // next() emptied the queue, or the handle is gone
  kit::Notifier written_;  // a send was written or failed
};

namespace {

// The socket over one kind of stream: ByteStream for ws, beast::ssl_stream<ByteStream> for wss.
template <class Next>
class BeastSocket final : public SocketCore {
 public:
  template <class... Args>
  BeastSocket(kit::Executor strand, const WebSocketLimits& limits, Args&&... next)
      : SocketCore(std::move(strand), limits.write_backlog_limit),
        ws_(std::forward<Args>(next)...) {
    // An absent limit reads as 0, meaning none.
    const std::size_t message = limits.message_limit.value_or(0);
    const std::size_t frame = limits.frame_limit.value_or(0);
    // Beast has only a message limit: the smaller of the two (0: none).
    const std::size_t smaller = (message == 0 || frame == 0) ? std::max(message, frame)
                                                             : std::min(message, frame);
    ws_.read_message_max(smaller);
    // Each message goes out as one frame.
    ws_.auto_fragment(false);
    // Runs during reads; ping and pong payloads become events marked control, so they obey
    // kControlBacklog.
    ws_.control_callback([this](ws::frame_type kind, beast::string_view payload) {
      if (kind == ws::frame_type::close) {
        return;  // the read ends with `closed`; the close event comes from there
      }
      WebSocketEvent event;
      event.kind = kind == ws::frame_type::ping ? WebSocketEvent::Kind::ping
                                                : WebSocketEvent::Kind::pong;
      event.data = std::string(payload);
      push(std::move(event), true);
    });
  }

  ws::stream<Next, false>& stream() { return ws_; }

 protected:
  // `keep` holds the socket while the task runs.
  kit::Task<void> read_loop([[maybe_unused]] std::shared_ptr<SocketCore> keep) override {
    // One buffer reused, cleared before each read so an event holds exactly one message.
    beast::flat_buffer buffer;
    for (;;) {
      kit::Task<bool> waiting = wait_for_room();
      if (!co_await std::move(waiting)) {
        co_return;
      }
      buffer.clear();
      auto reading = ws_.async_read(buffer, kAwait);
      const std::tuple<error_code, std::size_t> read = co_await std::move(reading);
      const error_code ec = std::get<0>(read);
      // After the handle is gone nothing more is queued, whatever the read returned.
      if (dropped()) {
        co_return;
      }
      if (!ec) {
        WebSocketEvent event;
        // got_text describes the message just read.
        event.kind = ws_.got_text() ? WebSocketEvent::Kind::text : WebSocketEvent::Kind::binary;
        event.data = beast::buffers_to_string(buffer.data());
        push(std::move(event));
        continue;
      }
      WebSocketEvent end;
      end.kind = WebSocketEvent::Kind::end;
      // closed: the peer's close frame ended the read. operation_aborted counts as a close only
      // when our own close handshake succeeded.
      if (ec == ws::error::closed || (ec == asio::error::operation_aborted && closed_by_us_)) {
        WebSocketEvent close;
        close.kind = WebSocketEvent::Kind::close;
        const ws::close_reason& reason = ws_.reason();
        // close_code stays absent when the close frame carried no code.
        if (reason.code != ws::close_code::none) {
          close.close_code = static_cast<std::uint16_t>(reason.code);
        }
        close.data = std::string(reason.reason.data(), reason.reason.size());
        finish({close, end});
      } else if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
        // A transport that ends without a close frame is an end, not an error.
        finish({end});
      } else {
        // Any other failure ends the socket with one error event and no end event.
        finish({error_event(websocket_error_from(ec))});
      }
      co_return;
    }
  }

  kit::Task<error_code> write(const Outgoing& item) override {
    error_code ec;
    switch (item.kind) {
      case Outgoing::Kind::text:
      case Outgoing::Kind::binary: {
        // The text flag applies to the next write, so it is set before each message.
        ws_.text(item.kind == Outgoing::Kind::text);
        auto writing = ws_.async_write(asio::buffer(item.data), kAwait);
        const std::tuple<error_code, std::size_t> written = co_await std::move(writing);
        ec = std::get<0>(written);
        break;
      }
      case Outgoing::Kind::ping: {
        // WebSocket::ping already limits the payload to what ping_data can hold.
        auto pinging = ws_.async_ping(ws::ping_data(item.data.data(), item.data.size()), kAwait);
        const std::tuple<error_code> pinged = co_await std::move(pinging);
        ec = std::get<0>(pinged);
        break;
      }
      case Outgoing::Kind::close: {
        auto closing = ws_.async_close(ws::close_reason(item.code), kAwait);
        const std::tuple<error_code> closed = co_await std::move(closing);
        ec = std::get<0>(closed);
        break;
      }
    }
    co_return ec;
  }

  // The ByteStream at the bottom is closed for both plain and TLS sockets.
  void close_transport() override { beast::get_lowest_layer(ws_).close(); }

 private:
  ws::stream<Next, false> ws_;
};

using PlainSocket = BeastSocket<ByteStream>;
using TlsSocket = BeastSocket<beast::ssl_stream<ByteStream>>;

// Built once on first use and shared by all TLS sockets without a context of their own; a failed
// build yields nullptr on every call.
SSL_CTX* process_tls_context() {
  static const common::Expected<common::tls::SslCtxPtr, std::string> context =
      common::tls::make_verifying_client_context();
  return context ? context->get() : nullptr;
}

// throw_if_dropped gets its turn before the error is returned.
kit::Task<WebSocketOutcome> failed(WebSocketError error) {
  co_await tunnel_detail::throw_if_dropped();
  co_return common::fail(std::move(error));
}

// Copies every field in order; repeated names stay separate entries.
std::vector<HttpHeader> headers_of(const ws::response_type& response) {
  std::vector<HttpHeader> out;
  for (const auto& field : response) {
    out.push_back({std::string(field.name_string()), std::string(field.value())});
  }
  return out;
}

// The upgrade over the socket's stream; the socket starts its reader once it is open.
template <class Next>
kit::Task<WebSocketOutcome> upgrade(std::shared_ptr<BeastSocket<Next>> socket,
                                    const common::ParsedUrl& url,
                                    const WebSocketRequest& request) {
  // The Host value: url.host() as written (an IPv6 literal keeps its brackets), with ":port" only
  // when the URL gives one, as in "[::1]:8080".
  std::string host(url.host());
  if (url.port()) {
    host += ":" + std::to_string(*url.port());
  }
  std::string target(url.path());
  // An empty path with a query gives a target starting with "?".
  if (const std::optional<std::string_view> query = url.query()) {
    target += "?";
    target += *query;
  }
  socket->stream().set_option(
      ws::stream_base::decorator([headers = request.headers](ws::request_type& upgrade) {
        for (const auto& [name, value] : headers) {
          upgrade.insert(name, value);
        }
      }));
  // Kept so that a refused upgrade can report its status, headers and body.
  auto response = std::make_unique<ws::response_type>();
  auto handshaking = socket->stream().async_handshake(*response, host, target, kAwait);
  const std::tuple<error_code> handshake = co_await std::move(handshaking);
  if (const error_code ec = std::get<0>(handshake)) {
    WebSocketError error = websocket_error_from(ec);
    // Only an http_response error carries the server's reply.
    if (error.kind == WebSocketError::Kind::http_response) {
      error.response = WebSocketError::Response{
          static_cast<std::uint16_t>(response->result_int()), headers_of(*response),
          std::move(response->body())};
    }
    co_return co_await failed(std::move(error));
  }
  OpenWebSocket open;
  open.handshake = {static_cast<std::uint16_t>(response->result_int()), headers_of(*response)};
  // The reader starts only after the upgrade, so no read competes with the handshake.
  socket->start();
  open.socket = WebSocket(std::move(socket));
  co_return open;
}

}  // namespace
}  // namespace websocket_detail

using websocket_detail::SocketCore;

WebSocket::WebSocket() = default;
WebSocket::WebSocket(std::shared_ptr<SocketCore> core) : core_(std::move(core)) {}
WebSocket::WebSocket(WebSocket&&) noexcept = default;

// The old core is dropped before the new one is taken, closing its transport.
WebSocket& WebSocket::operator=(WebSocket&& other) noexcept {
  if (this != &other) {
    if (core_) {
      core_->drop();
    }
    core_ = std::move(other.core_);
  }
  return *this;
}

// Dropping the core closes the transport and ends both tasks, even while next() or flush() callers
// still hold the core.
WebSocket::~WebSocket() {
  if (core_) {
    core_->drop();
  }
}

kit::Task<WebSocketEvent> WebSocket::next() { return SocketCore::next(core_); }
bool WebSocket::ready() const { return core_->ready(); }
const kit::Notifier& WebSocket::arrivals() const { return core_->arrivals(); }

common::Expected<void, WebSocketError> WebSocket::send_text(std::string message) {
  return core_->enqueue({websocket_detail::Outgoing::Kind::text, std::move(message)});
}

common::Expected<void, WebSocketError> WebSocket::send_binary(std::string message) {
  return core_->enqueue({websocket_detail::Outgoing::Kind::binary, std::move(message)});
}

common::Expected<void, WebSocketError> WebSocket::ping(std::string payload) {
  // Example: a 126-byte payload is refused as protocol without being queued.
  if (payload.size() > websocket_detail::kPingPayloadMax) {
    return common::fail(websocket_detail::error_of(WebSocketError::Kind::protocol));
  }
  return core_->enqueue({websocket_detail::Outgoing::Kind::ping, std::move(payload)});
}

kit::Task<common::Expected<void, WebSocketError>> WebSocket::flush() {
  return SocketCore::flush(core_);
}

common::Expected<void, WebSocketError> WebSocket::close(std::uint16_t code) {
  // No data, so a close never counts against the backlog.
  return core_->enqueue({websocket_detail::Outgoing::Kind::close, {}, code});
}

kit::Task<WebSocketOutcome> websocket_handshake(ByteStream stream, WebSocketRequest request,
                                                WebSocketLimits limits, SSL_CTX* tls,
                                                std::optional<kit::Executor> executor) {
  using websocket_detail::failed;
  using Kind = WebSocketError::Kind;
  // Limits are checked before anything else and break the call by throwing, not by an outcome.
  if (limits.allow_unmasked || limits.write_backlog_limit <= limits.write_batch) {
    throw std::invalid_argument("websocket limits: masked server frames are always refused, and "
                                "the backlog limit must exceed the write batch");
  }
  // Beast work runs on a strand of the given executor, else of the caller's.
  kit::Executor base = co_await asio::this_coro::executor;
  if (executor) {
    base = *executor;
  }
  const kit::Executor strand = asio::make_strand(base);

  const common::Expected<common::ParsedUrl, common::UrlError> url =
      common::ParsedUrl::parse(request.uri);
  // Early failures close the stream, since no socket has taken it yet.
  if (!url || !url->has_host() || (url->scheme() != "ws" && url->scheme() != "wss")) {
    stream.close();
    co_return co_await failed(websocket_detail::error_of(Kind::url));
  }
  if (!upgrade_headers_acceptable(request)) {
    stream.close();
    co_return co_await failed(websocket_detail::error_of(Kind::http_format));
  }
  // ws: no TLS; the upgrade runs directly over the stream.
  if (url->scheme() == "ws") {
    auto socket =
        std::make_shared<websocket_detail::PlainSocket>(strand, limits, std::move(stream));
    kit::Task<WebSocketOutcome> upgrading =
        websocket_detail::upgrade(std::move(socket), *url, request);
    co_return co_await std::move(upgrading);
  }

  const UrlHost host = url_host(*url);
  const std::optional<std::string> server_name = tls_peer(host);
  SSL_CTX* context = tls ? tls : websocket_detail::process_tls_context();
  // A host that cannot be a server name, or no usable context, fails as tls before any byte is
  // sent.
  if (!server_name || !context) {
    stream.close();
    co_return co_await failed(websocket_detail::error_of(Kind::tls));
  }
  // Asio's context takes a reference of its own and releases it when it goes; the connection
  // holds another.
  SSL_CTX_up_ref(context);
  // The up_ref above pays for the reference this adopting context releases when it goes.
  asio::ssl::context shared(context);
  auto socket =
      std::make_shared<websocket_detail::TlsSocket>(strand, limits, std::move(stream), shared);
  beast::ssl_stream<ByteStream>& tls_stream = socket->stream().next_layer();
  // From here the socket owns the stream, so failures return without closing it here.
  if (!common::tls::expect_peer(tls_stream.native_handle(), *server_name, host.is_ip)) {
    co_return co_await failed(websocket_detail::error_of(Kind::tls));
  }
  // The TLS handshake must finish before the upgrade request is written over it.
  auto securing = tls_stream.async_handshake(asio::ssl::stream_base::client,
                                             websocket_detail::kAwait);
  const std::tuple<error_code> secured = co_await std::move(securing);
  if (std::get<0>(secured)) {
    co_return co_await failed(websocket_detail::error_of(Kind::tls));
  }
  kit::Task<WebSocketOutcome> upgrading =
      websocket_detail::upgrade(std::move(socket), *url, request);
  co_return co_await std::move(upgrading);
}

}  // namespace client::network
