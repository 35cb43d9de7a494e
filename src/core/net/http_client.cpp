#include "core/net/http_client.h"

#include <memory>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "core/net/net_connect.h"
#include "core/net/tls_context.h"
#include "core/net/web_url.h"

namespace kav::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

namespace {

bool is_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

std::string failure_text(const error_code& ec) {
  if (ec == beast::error::timeout) return std::string(timed_out_text);
  return detail::error_text(ec);
}

template <class Stream>
asio::awaitable<Result<HttpResponse>> exchange(Stream& stream,
                                               http::request<http::string_body>& request,
                                               std::size_t body_limit) {
  auto [write_ec, written] =
      co_await http::async_write(stream, request, asio::as_tuple(asio::use_awaitable));
  (void)written;
  if (write_ec) co_return fail(failure_text(write_ec));

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(body_limit);
  auto [head_ec, head_bytes] =
      co_await http::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
  (void)head_bytes;
  if (head_ec) co_return fail(failure_text(head_ec));

  HttpResponse response;
  response.status = parser.get().result_int();
  for (const auto& field : parser.get()) {
    response.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  auto [body_ec, body_bytes] =
      co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
  (void)body_bytes;
  if (body_ec) {
    response.body = fail(failure_text(body_ec));
  } else {
    response.body = std::move(parser.get().body());
  }
  co_return response;
}

}  // namespace

bool is_http_token(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!is_tchar(c)) return false;
  }
  return true;
}

bool is_safe_header_value(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

Status check_headers(const Headers& headers) {
  for (const auto& [name, value] : headers) {
    if (!is_http_token(name)) return fail(fmt::format("invalid header name {}", name));
    if (!is_safe_header_value(value)) return fail(fmt::format("invalid value for header {}", name));
  }
  return Status{};
}

asio::awaitable<Result<HttpResponse>> send_http_request(HttpRequest request, HttpOptions options) {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (options.timeout) deadline = std::chrono::steady_clock::now() + *options.timeout;

  auto url = url::parse(request.url);
  if (!url) co_return fail(fmt::format("invalid URL: {}", url.error().text()));
  const bool tls = url->scheme == "https";
  if (!tls && url->scheme != "http")
    co_return fail(fmt::format("unsupported URL scheme {}", url->scheme));
  if (!is_http_token(request.method)) co_return fail("invalid HTTP method");
  if (auto checked = check_headers(request.headers); !checked) co_return fail(checked.error());

  http::request<http::string_body> message;
  message.version(11);
  message.method_string(request.method);
  message.target(url->path_and_query());
  std::string host = *url->host;
  if (url->port) host += fmt::format(":{}", *url->port);
  message.set(http::field::host, host);
  for (const auto& [name, value] : request.headers) message.insert(name, value);
  if (request.body) {
    message.body() = std::move(*request.body);
    message.prepare_payload();
  }

  auto executor = co_await asio::this_coro::executor;
  const std::string connect_host = url->host_for_connect();
  if (!tls) {
    beast::tcp_stream stream(executor);
    if (auto ec =
            co_await detail::connect_tcp(stream, connect_host, url->port_or_default(), deadline)) {
      co_return fail(failure_text(ec));
    }
    co_return co_await exchange(stream, message, options.body_limit);
  }
  auto context = tls::make_client_context(options.roots);
  if (!context) co_return std::unexpected(context.error());
  asio::ssl::stream<beast::tcp_stream> stream(executor, **context);
  if (auto ec = co_await detail::connect_tcp(stream.next_layer(), connect_host,
                                             url->port_or_default(), deadline)) {
    co_return fail(failure_text(ec));
  }
  if (auto handshake = co_await detail::handshake_tls(stream, connect_host); !handshake) {
    if (handshake.error().text() == detail::error_text(beast::error::timeout)) {
      co_return fail(std::string(timed_out_text));
    }
    co_return std::unexpected(handshake.error());
  }
  co_return co_await exchange(stream, message, options.body_limit);
}

}  // namespace kav::net
