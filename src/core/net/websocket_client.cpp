/*
 * Opens a ws or wss connection and shares it between a reader and a writer. WebSocket::connect
 * takes a stream through TCP, TLS for wss and the upgrade, and only then moves it into a
 * reference-counted WebSocketConnection. read() and write_text() each hold their own reference and
 * start their Beast operation on the connection's strand through run(), which also turns the
 * caller's cancellation into abort(). Network failures come back as error values.
 */
#include "core/net/websocket_client.h"

#include <variant>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "core/net/http_client.h"
#include "core/net/net_connect.h"
#include "core/net/tls_context.h"
#include "core/net/web_url.h"

namespace kav::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;

namespace detail {

// Must be owned by a shared_ptr: abort() and run() call shared_from_this() so that the object
// lives until the work they queue has run.
class WebSocketConnection : public std::enable_shared_from_this<WebSocketConnection> {
 public:
  using Strand = asio::strand<asio::any_io_executor>;
  using Plain = websocket::stream<beast::tcp_stream>;
  using Tls = websocket::stream<asio::ssl::stream<beast::tcp_stream>>;

  explicit WebSocketConnection(Strand strand) : strand_(std::move(strand)) {}

  Strand strand_;
  std::shared_ptr<asio::ssl::context> tls_context_;  // outlives the stream that uses it
  // Declared after tls_context_ so that it is destroyed first. Until connect() stores the upgraded
  // stream this is a null Plain pointer, which visit() would dereference unchecked, so nothing may
  // call visit() before then.
  std::variant<std::unique_ptr<Plain>, std::unique_ptr<Tls>> stream_;
  beast::flat_buffer read_buffer_;
  // Kept only for the error text in read(); the stream enforces the limit itself, through
  // read_message_max in configure().
  std::size_t max_message_ = 0;
  std::function<void()> on_control_;

  template <class F>
  void visit(F&& f) {
    std::visit([&](auto& ws) { f(*ws); }, stream_);
  }

  void abort() {
    // Closing is queued on the strand, so abort() returns before the socket is closed. An
    // operation started through run() afterwards finds it closed and fails.
    asio::post(strand_, [self = shared_from_this()] {
      self->visit([](auto& ws) { beast::get_lowest_layer(ws).close(); });
    });
  }

  // Starts `start(handler)` on the strand. The caller's cancellation drops the connection
  // instead of being handed to Beast, so a cancelled read or write always ends promptly.
  template <class Signature, class Start>
  auto run(Start start) {
    auto token = asio::as_tuple(asio::use_awaitable);
    return asio::async_initiate<decltype(token), Signature>(
        [self = shared_from_this(), start = std::move(start)](auto handler) mutable {
          auto slot = asio::get_associated_cancellation_slot(handler);
          // A caller without cancellation has no connected slot. The weak pointer keeps the
          // registered handler from prolonging the connection's life.
          if (slot.is_connected()) {
            slot.assign([weak = std::weak_ptr(self)](asio::cancellation_type) {
              if (auto alive = weak.lock()) alive->abort();
            });
          }
          // The handler goes on with an empty cancellation slot, so Beast never sees the caller's
          // signal. The coroutine resumes when the operation itself completes, also after an
          // abort.
          asio::dispatch(self->strand_,
                         [self, start = std::move(start),
                          h = asio::bind_cancellation_slot(asio::cancellation_slot(),
                                                           std::move(handler))]() mutable {
                           start(*self, std::move(h));
                         });
        },
        token);
  }
};

}  // namespace detail

namespace {

template <class Ws>
void configure(Ws& ws, const WebSocketOptions& options, detail::WebSocketConnection& connection) {
  // No handshake limit, no idle limit and no keep-alive pings. During connect() the upgrade is
  // bounded by the expiry that connect_tcp leaves on the TCP stream instead.
  ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                websocket::stream_base::none(), false});
  websocket::permessage_deflate deflate;
  deflate.client_enable = false;
  ws.set_option(deflate);
  ws.read_message_max(options.max_message);
  ws.text(true);
  // Installed only when there is a function to call, since calling an empty std::function throws.
  // Capturing the connection by reference works because it comes to own the stream that holds this
  // callback.
  if (options.on_control) {
    ws.control_callback(
        [&connection](websocket::frame_type, beast::string_view) { connection.on_control_(); });
  }
}

std::string connect_failure(const error_code& ec) {
  if (ec == beast::error::timeout) return std::string(timed_out_text);
  return detail::error_text(ec);
}

}  // namespace

asio::awaitable<Result<WebSocket>> WebSocket::connect(
    std::string url_text, WebSocketOptions options,
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  auto url = url::parse(url_text);
  if (!url) co_return fail(fmt::format("invalid URL: {}", url.error().text()));
  const bool tls = url->scheme == "wss";
  if (!tls && url->scheme != "ws")
    co_return fail(fmt::format("unsupported URL scheme {}", url->scheme));
  std::string host_header = *url->host;
  if (url->port) host_header += fmt::format(":{}", *url->port);
  const std::string target = url->path_and_query();
  const std::string connect_host = url->host_for_connect();

  auto executor = co_await asio::this_coro::executor;
  auto connection = std::make_shared<detail::WebSocketConnection>(
      asio::make_strand(asio::any_io_executor(executor)));
  connection->on_control_ = options.on_control;
  connection->max_message_ = options.max_message;

  error_code ec;
  if (!tls) {
    // The stream stays local until the upgrade has succeeded, so each early co_return below
    // destroys it and closes its socket.
    auto ws = std::make_unique<detail::WebSocketConnection::Plain>(connection->strand_);
    configure(*ws, options, *connection);
    ec = co_await detail::connect_tcp(beast::get_lowest_layer(*ws), connect_host,
                                      url->port_or_default(), deadline);
    if (ec) co_return fail(connect_failure(ec));
    auto [handshake_ec] =
        co_await ws->async_handshake(host_header, target, asio::as_tuple(asio::use_awaitable));
    if (handshake_ec) co_return fail(connect_failure(handshake_ec));
    // The expiry set by connect_tcp would otherwise stay armed. With a deadline of 200 ms, a read
    // still waiting after that time would end with a timeout on a healthy connection.
    beast::get_lowest_layer(*ws).expires_never();
    connection->stream_ = std::move(ws);
  } else {
    auto context = tls::make_client_context();
    if (!context) co_return std::unexpected(context.error());
    connection->tls_context_ = *context;
    auto ws = std::make_unique<detail::WebSocketConnection::Tls>(connection->strand_, **context);
    configure(*ws, options, *connection);
    ec = co_await detail::connect_tcp(beast::get_lowest_layer(*ws), connect_host,
                                      url->port_or_default(), deadline);
    if (ec) co_return fail(connect_failure(ec));
    if (auto handshake = co_await detail::handshake_tls(ws->next_layer(), connect_host);
        !handshake) {
      // handshake_tls returns only text, so a timeout is recognised by its message, which that
      // function passes on without its "TLS handshake failed" prefix.
      if (handshake.error().text() == detail::error_text(beast::error::timeout)) {
        co_return fail(std::string(timed_out_text));
      }
      co_return std::unexpected(handshake.error());
    }
    auto [handshake_ec] =
        co_await ws->async_handshake(host_header, target, asio::as_tuple(asio::use_awaitable));
    if (handshake_ec) co_return fail(connect_failure(handshake_ec));
    beast::get_lowest_layer(*ws).expires_never();
    connection->stream_ = std::move(ws);
  }
  co_return WebSocket(std::move(connection));
}

std::pair<WebSocketReader, WebSocketWriter> WebSocket::split() const {
  // Both halves share one connection, which lives until its last holder is gone. They use the
  // pointer unchecked, so split only a connected WebSocket.
  return {WebSocketReader(connection_), WebSocketWriter(connection_)};
}

void WebSocket::abort() const {
  if (connection_) connection_->abort();
}

asio::awaitable<Result<std::optional<WebSocketMessage>>> WebSocketReader::read() {
  auto connection = connection_;  // alive while the read is pending
  auto [ec, size] = co_await connection->run<void(error_code, std::size_t)>(
      [](detail::WebSocketConnection& c, auto handler) {
        c.visit([&](auto& ws) { ws.async_read(c.read_buffer_, std::move(handler)); });
      });
  (void)size;
  if (ec == websocket::error::closed) co_return std::optional<WebSocketMessage>();
  if (ec == websocket::error::message_too_big) {
    co_return fail(fmt::format("a message larger than {} bytes", connection->max_message_));
  }
  if (ec) co_return fail(detail::error_text(ec));
  WebSocketMessage message;
  connection->visit([&](auto& ws) { message.text = ws.got_text(); });
  message.data = beast::buffers_to_string(connection->read_buffer_.data());
  // async_read appends to the buffer, so it must be emptied after each message. Otherwise the
  // bytes 01 02 followed by the message "2" would make the second result three bytes long.
  connection->read_buffer_.consume(connection->read_buffer_.size());
  co_return std::optional<WebSocketMessage>(std::move(message));
}

asio::awaitable<Status> WebSocketWriter::write_text(std::string text) {
  auto connection = connection_;
  // Beast does not copy the payload. The reference to text stays valid because text lives in this
  // coroutine's frame, which stays suspended until the write completes, even when cancelled.
  auto [ec, size] = co_await connection->run<void(error_code, std::size_t)>(
      [&text](detail::WebSocketConnection& c, auto handler) {
        c.visit([&](auto& ws) {
          ws.text(true);
          ws.async_write(asio::buffer(text), std::move(handler));
        });
      });
  (void)size;
  if (ec) co_return fail(detail::error_text(ec));
  co_return Status{};
}

}  // namespace kav::net
