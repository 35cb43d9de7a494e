#pragma once

// The shared opening steps of the HTTP and WebSocket clients: name resolution, TCP and, for
// TLS, the handshake with verification. Used only inside the core's clients.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/system/error_code.hpp>

#include "core/error.h"
#include "core/net/net_socket.h"

namespace kav::net::detail {

// The text of a network error as the clients report it.
std::string error_text(const boost::system::error_code& ec);

// Tests put a scripted name lookup in place of the system's (getaddrinfo); an empty one
// restores it.
void set_name_lookup(NameLookup lookup);

// Resolves and connects the stream. A deadline bounds both, and is left on the stream as
// its expiry for the steps that follow.
boost::asio::awaitable<boost::system::error_code> connect_tcp(
    boost::beast::tcp_stream& stream, const std::string& host, std::uint16_t port,
    std::optional<std::chrono::steady_clock::time_point> deadline);

// The TLS handshake with the checks of tls_context.h.
boost::asio::awaitable<Status> handshake_tls(
    boost::asio::ssl::stream<boost::beast::tcp_stream>& stream, const std::string& host);

}  // namespace kav::net::detail
