/*
 * Sends an HTTP/1.1 request over a kept or newly opened connection and returns a response that
 * holds this connection while its body is being read. send takes an idle connection by origin or
 * connects, writes the request, reads the head and moves connection and parser into a
 * PooledResponse. read_piece then pulls the body; once the parser is done and keep-alive holds,
 * the connection returns through give_back, where a later take can find it. The pool's mutex
 * guards the idle list and the opened count.
 */
#include "core/net/http_pool.h"

#include <array>
#include <variant>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "core/net/net_connect.h"
#include "core/net/web_url.h"

namespace kav::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace detail {

// One open stream and the state that must stay with it between requests. The variant starts out
// holding a null Plain pointer, so stream must be set before visit, lowest or expire is called.
class PooledConnection {
 public:
  using Plain = beast::tcp_stream;
  using Tls = asio::ssl::stream<beast::tcp_stream>;

  std::string origin;
  std::shared_ptr<asio::ssl::context> tls_context;  // outlives the stream that uses it
  std::variant<std::unique_ptr<Plain>, std::unique_ptr<Tls>> stream;
  // Keeps bytes received beyond what the parser has consumed, such as body bytes that came with
  // the head; later reads must go through this same buffer.
  beast::flat_buffer buffer;

  template <class F>
  decltype(auto) visit(F&& f) {
    return std::visit([&](auto& s) -> decltype(auto) { return f(*s); }, stream);
  }

  beast::tcp_stream& lowest() {
    return visit([](auto& s) -> beast::tcp_stream& { return beast::get_lowest_layer(s); });
  }

  // Without a deadline the expiry must be cleared actively: the one left by connecting, or by an
  // earlier request, would otherwise still cut off this exchange.
  void expire(std::optional<Clock::time_point> deadline) {
    if (deadline) {
      lowest().expires_at(*deadline);
    } else {
      lowest().expires_never();
    }
  }
};

}  // namespace detail

namespace {

std::string failure_text(const error_code& ec) {
  if (ec == beast::error::timeout) return std::string(timed_out_text);
  return detail::error_text(ec);
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

struct PooledResponse::Parser {
  http::response_parser<http::buffer_body> parser;
};

PooledResponse::PooledResponse(std::shared_ptr<HttpPool> pool,
                               std::unique_ptr<detail::PooledConnection> c,
                               std::unique_ptr<Parser> parser,
                               std::optional<Clock::time_point> deadline)
    : pool_(std::move(pool)),
      connection_(std::move(c)),
      parser_(std::move(parser)),
      deadline_(deadline) {
  auto& message = parser_->parser.get();
  status_ = message.result_int();
  for (const auto& field : message) {
    headers_.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  // A response without a body, such as a 204, is complete once its head is read, so its connection
  // can go back before the caller reads anything.
  done_ = parser_->parser.is_done();
  if (done_ && parser_->parser.keep_alive()) pool_->give_back(std::move(connection_));
}

PooledResponse::PooledResponse(PooledResponse&&) noexcept = default;
PooledResponse& PooledResponse::operator=(PooledResponse&&) noexcept = default;
PooledResponse::~PooledResponse() = default;

std::optional<std::string_view> PooledResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers_) {
    if (equal_ignoring_case(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

asio::awaitable<Result<std::string_view>> PooledResponse::read_piece() {
  if (done_) co_return std::string_view();
  if (!connection_) co_return fail("the connection is gone");
  if (!piece_) piece_ = std::make_unique<std::array<char, 64 * 1024>>();
  auto& piece = *piece_;
  for (;;) {
    // The parser advances data and size as it fills the piece, so both are set afresh on each
    // pass.
    auto& body = parser_->parser.get().body();
    body.data = piece.data();
    body.size = piece.size();
    connection_->expire(deadline_);
    auto [ec, n] = co_await connection_->visit([&](auto& stream) {
      return http::async_read_some(stream, connection_->buffer, parser_->parser,
                                   asio::as_tuple(asio::use_awaitable));
    });
    (void)n;
    // size now holds the space left: with 65000 of 65536 bytes unused, 536 were received.
    std::size_t got = piece.size() - parser_->parser.get().body().size;
    // need_buffer only says that the piece is full, which is normal for a body longer than one
    // piece.
    if (ec && ec != http::error::need_buffer) {
      connection_.reset();
      co_return fail(failure_text(ec));
    }
    if (parser_->parser.is_done()) {
      done_ = true;
      if (parser_->parser.keep_alive()) {
        // The connection can go back before the caller looks at the piece, since the bytes lie in
        // piece_ and not in the connection's buffer.
        pool_->give_back(std::move(connection_));
      } else {
        connection_.reset();
      }
      co_return std::string_view(piece.data(), got);
    }
    // A pass may consume framing and yield no body bytes. It then reads again, because an empty
    // piece would tell the caller that the body has ended.
    if (got > 0) co_return std::string_view(piece.data(), got);
  }
}

asio::awaitable<Result<std::size_t>> PooledResponse::read_some() {
  auto piece = co_await read_piece();
  if (!piece) co_return fail(piece.error());
  co_return piece->size();
}

asio::awaitable<Status> PooledResponse::drain() {
  for (;;) {
    auto n = co_await read_some();
    if (!n) co_return fail(n.error());
    if (*n == 0) co_return Status{};
  }
}

Result<std::shared_ptr<HttpPool>> HttpPool::create(HttpPoolOptions options) {
  // Made once and shared by the pool's TLS connections, so extra roots set later do not reach a
  // pool that already exists.
  auto context = tls::make_client_context(options.roots);
  if (!context) return fail(context.error());
  return std::make_shared<HttpPool>(std::move(options), std::shared_ptr<void>(*context));
}

HttpPool::HttpPool(HttpPoolOptions options, std::shared_ptr<void> tls_context)
    : options_(std::move(options)), tls_context_(std::move(tls_context)) {}

HttpPool::~HttpPool() = default;

std::size_t HttpPool::connections_opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

// Takes ownership in either case. With a limit of 12 and 12 idle connections of the same origin,
// the new one is not stored and closes when the parameter is destroyed.
void HttpPool::give_back(std::unique_ptr<detail::PooledConnection> connection) {
  std::lock_guard lock(mutex_);
  std::size_t same = 0;
  for (const auto& idle : idle_) same += idle->origin == connection->origin ? 1 : 0;
  if (same < options_.max_idle_per_origin) idle_.push_back(std::move(connection));
}

std::unique_ptr<detail::PooledConnection> HttpPool::take(const std::string& origin) {
  std::lock_guard lock(mutex_);
  // The most recently returned first: the likeliest to be still open.
  for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
    if ((*it)->origin != origin) continue;
    auto connection = std::move(*it);
    // base() of a reverse iterator points one past its element, hence the step: for the last of
    // three entries, it.base() is index 3 and std::next(it).base() is index 2, the entry to erase.
    idle_.erase(std::next(it).base());
    return connection;
  }
  return nullptr;
}

asio::awaitable<Result<PooledResponse>> HttpPool::send(std::string method, std::string url_text,
                                                       std::shared_ptr<const std::string> body,
                                                       std::optional<Clock::time_point> deadline,
                                                       Headers headers) {
  auto url = url::parse(url_text);
  if (!url) co_return fail(fmt::format("invalid URL: {}", url.error().text()));
  const bool tls = url->scheme == "https";
  if (!tls && url->scheme != "http") {
    co_return fail(fmt::format("unsupported URL scheme {}", url->scheme));
  }
  if (!is_http_token(method)) co_return fail("invalid HTTP method");
  if (!is_safe_header_value(options_.user_agent))
    co_return fail("invalid value for header User-Agent");
  if (auto checked = check_headers(headers); !checked) co_return fail(checked.error());

  http::request<http::span_body<const char>> request;
  request.version(11);
  request.method_string(method);
  request.target(url->path_and_query());
  std::string host = *url->host;
  if (url->port) host += fmt::format(":{}", *url->port);
  request.set(http::field::host, host);
  if (!options_.user_agent.empty()) request.set(http::field::user_agent, options_.user_agent);
  for (const auto& [name, value] : headers) request.insert(name, value);
  if (body) {
    // The span only points into the string; the shared_ptr in the coroutine's frame keeps it alive
    // through the awaits and a second attempt.
    request.body() = http::span_body<const char>::value_type(body->data(), body->size());
  }
  // Must follow the body, from whose size it derives Content-Length.
  request.prepare_payload();
  const std::string origin = fmt::format("{}://{}", url->scheme, host);

  // A kept connection may have been closed by the server meanwhile; a request that fails
  // before any answer on such a connection is tried once more on a new one.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto connection = take(origin);
    const bool reused = connection != nullptr;
    if (!connection) {
      auto executor = co_await asio::this_coro::executor;
      connection = std::make_unique<detail::PooledConnection>();
      connection->origin = origin;
      // The earlier limit wins: with a 10 s connect timeout and a deadline 3 s away, connecting
      // gets 3 s. connect_tcp leaves this limit on the stream, so it covers the TLS handshake too.
      auto connect_deadline = Clock::now() + options_.connect_timeout;
      if (deadline && *deadline < connect_deadline) connect_deadline = *deadline;
      const std::string connect_host = url->host_for_connect();
      if (tls) {
        connection->tls_context = std::static_pointer_cast<asio::ssl::context>(tls_context_);
        auto stream =
            std::make_unique<detail::PooledConnection::Tls>(executor, *connection->tls_context);
        if (auto ec = co_await detail::connect_tcp(stream->next_layer(), connect_host,
                                                   url->port_or_default(), connect_deadline)) {
          co_return fail(failure_text(ec));
        }
        if (auto shaken = co_await detail::handshake_tls(*stream, connect_host); !shaken) {
          // handshake_tls reports errors as text only, so a timeout is recognised by its message
          // and reworded to match the other timeouts.
          if (shaken.error().text() == detail::error_text(beast::error::timeout)) {
            co_return fail(std::string(timed_out_text));
          }
          co_return std::unexpected(shaken.error());
        }
        connection->stream = std::move(stream);
      } else {
        auto stream = std::make_unique<detail::PooledConnection::Plain>(executor);
        if (auto ec = co_await detail::connect_tcp(*stream, connect_host, url->port_or_default(),
                                                   connect_deadline)) {
          co_return fail(failure_text(ec));
        }
        connection->stream = std::move(stream);
      }
      // Locked only after the last co_await of this block, so the mutex is never held while the
      // coroutine is suspended.
      std::lock_guard lock(mutex_);
      ++opened_;
    }

    connection->expire(deadline);
    auto [write_ec, written] = co_await connection->visit([&](auto& stream) {
      return http::async_write(stream, request, asio::as_tuple(asio::use_awaitable));
    });
    (void)written;
    auto parser = std::make_unique<PooledResponse::Parser>();
    // Beast's default body limit would make large downloads fail.
    parser->parser.body_limit(boost::none);
    error_code head_ec = write_ec;
    if (!write_ec) {
      auto [ec, n] = co_await connection->visit([&](auto& stream) {
        return http::async_read_header(stream, connection->buffer, parser->parser,
                                       asio::as_tuple(asio::use_awaitable));
      });
      (void)n;
      head_ec = ec;
    }
    if (head_ec) {
      // Only a reused connection can be stale. A timeout is not retried because the same deadline
      // would already have passed, nor is a cancelled operation, which the caller wants ended.
      const bool stale =
          reused && head_ec != beast::error::timeout && head_ec != asio::error::operation_aborted;
      if (stale && attempt == 0) continue;
      co_return fail(failure_text(head_ec));
    }
    // The response shares ownership of the pool, so give_back still has a pool to return to after
    // the caller has let go of its own pointer.
    co_return PooledResponse(shared_from_this(), std::move(connection), std::move(parser),
                             deadline);
  }
  co_return fail("the request could not be sent");
}

}  // namespace kav::net
