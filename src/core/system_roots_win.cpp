#include <wincrypt.h>
#include <windows.h>

#include <openssl/err.h>
#include <openssl/x509.h>

#include "core/system_roots.h"
#include "core/windows_error.h"

namespace kav::tls {

Status load_system_roots(X509_STORE* store) {
  HCERTSTORE system = CertOpenSystemStoreW(0, L"ROOT");
  if (system == nullptr) return fail(last_windows_error());
  PCCERT_CONTEXT cert = nullptr;
  while ((cert = CertEnumCertificatesInStore(system, cert)) != nullptr) {
    const unsigned char* der = cert->pbCertEncoded;
    X509* x509 = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded));
    if (x509 == nullptr) {
      ERR_clear_error();
      continue;  // a certificate OpenSSL cannot read is not trusted
    }
    if (X509_STORE_add_cert(store, x509) != 1) ERR_clear_error();  // duplicates
    X509_free(x509);
  }
  CertCloseStore(system, 0);
  return {};
}

}  // namespace kav::tls
