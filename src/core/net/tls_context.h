#pragma once

// TLS for the HTTPS and WebSocket clients: servers are checked against the built-in root
// set (plus the roots a test adds), always with peer and host-name verification.

#include <memory>
#include <string>

#include <openssl/ssl.h>
#include <boost/asio/ssl/context.hpp>

#include "core/error.h"

namespace kav::tls {

// A setting for tests: further root certificates (PEM, one or more) that every client context
// made from now on trusts besides the built-in set. An empty text removes them.
Status set_extra_roots(std::string pem);

// The roots a client context trusts, besides those a test adds.
enum class RootSet {
  // The set compiled into the program: every client but the updater's.
  builtin,
  // The operating system's certificate store: the updater's downloads only.
  system_store,
};

// A client context: TLS 1.2 or newer, the trusted roots, peer verification on.
Result<std::shared_ptr<boost::asio::ssl::context>> make_client_context(
    RootSet set = RootSet::builtin);

// Prepares a connection to `host` (a URL's host, IPv6 without brackets): the server name
// indication for names, none for IP literals, and verification of the certificate's name or
// IP address against it.
Status prepare_connection(SSL* ssl, const std::string& host);

}  // namespace kav::tls
