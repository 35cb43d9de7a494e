// windows.h first: wincrypt.h needs its types.
#include <windows.h>

#include <wincrypt.h>

#include <memory>

#include <openssl/err.h>
#include <openssl/x509.h>

#include "core/net/system_roots.h"
#include "core/process/windows_error.h"

namespace kav::tls {

Status load_system_roots(X509_STORE* store) {
  struct StoreCloser {
    void operator()(void* handle) const { CertCloseStore(handle, 0); }
  };
  std::unique_ptr<void, StoreCloser> system(CertOpenSystemStoreW(0, L"ROOT"));
  if (!system) return fail(last_windows_error());
  PCCERT_CONTEXT cert = nullptr;
  // Each call frees the context it is given, so the loop holds at most one.
  while ((cert = CertEnumCertificatesInStore(system.get(), cert)) != nullptr) {
    const unsigned char* der = cert->pbCertEncoded;
    X509* x509 = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded));
    if (x509 == nullptr) {
      ERR_clear_error();
      continue;  // a certificate OpenSSL cannot read is not trusted
    }
    if (X509_STORE_add_cert(store, x509) != 1) ERR_clear_error();  // duplicates
    X509_free(x509);
  }
  return {};
}

}  // namespace kav::tls
