#pragma once

#include <openssl/x509.h>

#include "core/error.h"

namespace kav::tls {

// Adds the operating system's trusted root certificates to the store. Linux: OpenSSL's
// default locations (the distribution's CA bundle and folder); Windows: the system's
// "ROOT" certificate store.
Status load_system_roots(X509_STORE* store);

}  // namespace kav::tls
