#pragma once

// What the clients need of the OS's sockets below Asio: the name lookup (getaddrinfo,
// blocking) and a stream socket that processes the agent starts do not inherit (Asio opens
// inheritable ones). Backends side by side: net_socket_linux.cpp, net_socket_win.cpp.

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace kav::net::detail {

using LookupResult =
    std::expected<std::vector<boost::asio::ip::tcp::endpoint>, boost::system::error_code>;
using NameLookup = std::function<LookupResult(const std::string& host, std::uint16_t port)>;

// The addresses of `host` for TCP, as Asio's resolver would give them; blocks.
LookupResult system_name_lookup(const std::string& host, std::uint16_t port);

// Opens `socket` (closed) for `protocol`, not inheritable by child processes; the error
// when it cannot be opened.
boost::system::error_code open_stream_socket(boost::asio::ip::tcp::socket& socket,
                                             const boost::asio::ip::tcp& protocol);

}  // namespace kav::net::detail
