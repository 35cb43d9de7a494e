/*
 * Points the store at OpenSSL's default paths and clears the error queue on failure.
 */
#include <openssl/err.h>

#include "core/net/system_roots.h"

namespace kav::tls {

Status load_system_roots(X509_STORE* store) {
  if (X509_STORE_set_default_paths(store) != 1) {
    ERR_clear_error();
    return fail("cannot load the system's root certificates");
  }
  return {};
}

}  // namespace kav::tls
