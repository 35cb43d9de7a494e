/*
 * Looks names up with getaddrinfo and opens close-on-exec sockets for Asio. Failures of both come
 * back as Boost error codes, so callers never handle raw resolver codes.
 */
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/net/net_socket.h"

namespace kav::net::detail {

namespace {

boost::system::error_code lookup_error(int code) {
  namespace error = boost::asio::error;
  switch (code) {
    case EAI_NONAME:
      return error::host_not_found;
    case EAI_AGAIN:
      return error::host_not_found_try_again;
    case EAI_SERVICE:
      return error::service_not_found;
    case EAI_FAMILY:
      return error::address_family_not_supported;
    case EAI_MEMORY:
      return error::no_memory;
    case EAI_SYSTEM:
      // Here the cause is in errno, which must be read before another call can change it.
      return boost::system::error_code(errno, boost::system::system_category());
    default:
      return error::no_recovery;
  }
}

}  // namespace

LookupResult system_name_lookup(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  // Skips address families this machine has no address for, and takes the service as a number:
  // port 443 is passed as "443" and needs no service lookup.
  hints.ai_flags = AI_ADDRCONFIG | AI_NUMERICSERV;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list); rc != 0) {
    return std::unexpected(lookup_error(rc));
  }
  std::vector<boost::asio::ip::tcp::endpoint> endpoints;
  for (const addrinfo* entry = list; entry; entry = entry->ai_next) {
    boost::asio::ip::tcp::endpoint endpoint;
    // Guards the copy below against an address larger than the endpoint's storage.
    if (static_cast<std::size_t>(entry->ai_addrlen) > endpoint.capacity()) continue;
    std::memcpy(endpoint.data(), entry->ai_addr, static_cast<std::size_t>(entry->ai_addrlen));
    endpoint.resize(static_cast<std::size_t>(entry->ai_addrlen));
    endpoints.push_back(endpoint);
  }
  ::freeaddrinfo(list);
  // A successful result therefore holds at least one endpoint.
  if (endpoints.empty()) {
    return std::unexpected(boost::system::error_code(boost::asio::error::host_not_found));
  }
  return endpoints;
}

boost::system::error_code open_stream_socket(boost::asio::ip::tcp::socket& socket,
                                             const boost::asio::ip::tcp& protocol) {
  // Setting the flag at creation leaves no moment in which another thread could start a process
  // that inherits the descriptor.
  const int fd = ::socket(protocol.family(), SOCK_STREAM | SOCK_CLOEXEC, protocol.protocol());
  if (fd < 0) return {errno, boost::system::system_category()};
  boost::system::error_code ec;
  socket.assign(protocol, fd, ec);
  // assign takes ownership only when it succeeds; otherwise the descriptor is still ours to close.
  if (ec) ::close(fd);
  return ec;
}

}  // namespace kav::net::detail
