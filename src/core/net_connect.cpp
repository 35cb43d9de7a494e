/*
 * Brings a TCP stream from a host name to a connected socket and, for TLS, through the client
 * handshake. connect_tcp leaves its deadline armed on the stream, so handshake_tls and the
 * caller's next steps are bounded by it too, until the caller clears it.
 */
#include "core/net_connect.h"

#include <memory>

#include <fmt/format.h>
#include <openssl/x509.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>

#include "core/tls_context.h"

namespace kav::net::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;

std::string error_text(const error_code& ec) {
  return ec.message();
}

asio::awaitable<error_code> connect_tcp(
    beast::tcp_stream& stream, const std::string& host, std::uint16_t port,
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  auto executor = co_await asio::this_coro::executor;
  auto resolver = std::make_shared<asio::ip::tcp::resolver>(executor);
  asio::steady_timer guard(executor);
  // The stream's expiry does not cover name resolution, so a timer cancels the resolver instead.
  // The handler may run after this coroutine has ended, hence the weak pointer; an error code
  // means the timer itself was cancelled.
  if (deadline) {
    guard.expires_at(*deadline);
    guard.async_wait([weak = std::weak_ptr(resolver)](const error_code& ec) {
      if (ec) return;
      if (auto alive = weak.lock()) alive->cancel();
    });
  }
  auto [resolve_ec, endpoints] = co_await resolver->async_resolve(
      host, std::to_string(port), asio::as_tuple(asio::use_awaitable));
  guard.cancel();
  if (resolve_ec) {
    // A resolver cancelled by the timer reports a plain abort, so the clock decides whether to
    // call it a timeout.
    if (deadline && std::chrono::steady_clock::now() >= *deadline) co_return beast::error::timeout;
    co_return resolve_ec;
  }
  if (deadline) stream.expires_at(*deadline);
  auto [connect_ec, endpoint] =
      co_await stream.async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
  (void)endpoint;
  co_return connect_ec;
}

asio::awaitable<Status> handshake_tls(asio::ssl::stream<beast::tcp_stream>& stream,
                                      const std::string& host) {
  if (auto prepared = tls::prepare_connection(stream.native_handle(), host); !prepared) {
    co_return prepared;
  }
  auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::client,
                                              asio::as_tuple(asio::use_awaitable));
  if (!ec) co_return Status{};
  // Returned without the prefix because WebSocket::connect compares this exact text to detect a
  // timeout.
  if (ec == beast::error::timeout) co_return fail(error_text(ec));
  // A failed certificate check leaves its reason here, which the general handshake error lacks.
  const long verify = SSL_get_verify_result(stream.native_handle());
  if (verify != X509_V_OK) {
    co_return fail(fmt::format("TLS handshake failed: {} ({})", error_text(ec),
                               X509_verify_cert_error_string(verify)));
  }
  co_return fail(fmt::format("TLS handshake failed: {}", error_text(ec)));
}

}  // namespace kav::net::detail
