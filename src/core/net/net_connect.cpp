/*
 * Turns a host name into a connected TCP stream and, for https, a verified TLS one. connect_tcp
 * resolves the name on a separate thread, then tries the addresses in order until one connects.
 * handshake_tls runs afterwards on the same stream and sets no time limit itself: it relies on the
 * expiry that connect_tcp left there. The name lookup is a process-wide setting behind its own
 * mutex.
 */
#include "core/net/net_connect.h"

#include <memory>
#include <mutex>
#include <thread>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <openssl/x509.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>

#include "core/async/detached_access.h"
#include "core/net/net_socket.h"
#include "core/net/tls_context.h"

namespace kav::net::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;
using namespace boost::asio::experimental::awaitable_operators;

std::string error_text(const error_code& ec) {
  return ec.message();
}

namespace {

std::mutex lookup_mutex;
NameLookup lookup_override;

// Returns a copy, so the mutex is free again before the lookup runs, which may block for long.
NameLookup current_lookup() {
  std::lock_guard lock(lookup_mutex);
  if (lookup_override) return lookup_override;
  return system_name_lookup;
}

using LookupChannel = asio::experimental::concurrent_channel<void(error_code, LookupResult)>;

// getaddrinfo cannot be interrupted: each lookup runs on a thread of its own, so one that
// hangs holds up neither the deadline of its request nor the lookups of others; a late
// answer goes nowhere.
asio::awaitable<LookupResult> resolve(
    const std::string& host, std::uint16_t port,
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  auto executor = co_await asio::this_coro::executor;
  // Room for one result lets try_send store the answer even if it comes before async_receive has
  // started.
  auto channel = std::make_shared<LookupChannel>(executor, 1);
  // The channel holds the executor: the thread may answer only while we still wait.
  DetachedAccess<LookupChannel> answer(executor, channel);
  ReleaseOnExit<LookupChannel> stop_answering(answer);
  // Everything is captured by value because the detached thread may outlive this coroutine and the
  // references it was given.
  std::thread([answer, lookup = current_lookup(), host, port] {
    LookupResult result = lookup(host, port);
    answer.visit([&](LookupChannel& c) { c.try_send(error_code(), std::move(result)); });
  }).detach();
  if (!deadline) {
    auto [ec, result] = co_await channel->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(ec);
    co_return result;
  }
  asio::steady_timer timer(executor, *deadline);
  // The first to finish cancels the other: index 0 is the lookup's answer, index 1 the timer. With
  // as_tuple errors arrive as values, so a failed receive also ends the wait.
  auto outcome = co_await (channel->async_receive(asio::as_tuple(asio::use_awaitable)) ||
                           timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (outcome.index() == 1) co_return std::unexpected(error_code(beast::error::timeout));
  auto [ec, result] = std::get<0>(std::move(outcome));
  if (ec) co_return std::unexpected(ec);
  co_return result;
}

}  // namespace

void set_name_lookup(NameLookup lookup) {
  std::lock_guard lock(lookup_mutex);
  lookup_override = std::move(lookup);
}

asio::awaitable<error_code> connect_tcp(
    beast::tcp_stream& stream, const std::string& host, std::uint16_t port,
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  auto endpoints = co_await resolve(host, port, deadline);
  if (!endpoints) co_return endpoints.error();
  // The limit is a point in time, shared by lookup and connects: if the lookup used 4 of 10 s, 6 s
  // remain for all addresses together, not for each.
  if (deadline) stream.expires_at(*deadline);
  // The result when the list of addresses is empty.
  error_code last = asio::error::host_not_found;
  for (const auto& endpoint : *endpoints) {
    // Opened not inheritable: processes the agent starts (WebKit's among them, which keep
    // every inherited descriptor) must not hold its connections.
    auto& socket = stream.socket();
    // A failed attempt leaves the socket open, and open_stream_socket needs a closed one, perhaps
    // for another address family.
    if (socket.is_open()) socket.close();
    if (auto opened = open_stream_socket(socket, endpoint.protocol()); opened) {
      last = opened;
      continue;
    }
    auto [ec] = co_await stream.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
    if (!ec) co_return error_code();
    last = ec;
    // Past the deadline the remaining addresses would time out as well, and after a cancellation
    // no more should be tried.
    if (ec == beast::error::timeout || ec == asio::error::operation_aborted) break;
  }
  stream.socket().close();
  co_return last;
}

asio::awaitable<Status> handshake_tls(asio::ssl::stream<beast::tcp_stream>& stream,
                                      const std::string& host) {
  // The expected name must be set before the handshake, which is when the certificate is checked
  // against it.
  if (auto prepared = tls::prepare_connection(stream.native_handle(), host); !prepared) {
    co_return prepared;
  }
  auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::client,
                                              asio::as_tuple(asio::use_awaitable));
  if (!ec) co_return Status{};
  // Returned without the "TLS handshake failed" prefix, since HttpPool::send compares this exact
  // text to detect a timeout.
  if (ec == beast::error::timeout) co_return fail(error_text(ec));
  // The handshake error alone does not tell why a certificate was refused; the verify result adds
  // the cause, such as an expired certificate.
  const long verify = SSL_get_verify_result(stream.native_handle());
  if (verify != X509_V_OK) {
    co_return fail(fmt::format("TLS handshake failed: {} ({})", error_text(ec),
                               X509_verify_cert_error_string(verify)));
  }
  co_return fail(fmt::format("TLS handshake failed: {}", error_text(ec)));
}

}  // namespace kav::net::detail
