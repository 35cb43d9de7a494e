/*
 * Builds client TLS contexts that demand a verified peer, and ties single connections to the host
 * they expect. make_client_context fills a context's store from the chosen root set plus the extra
 * roots; prepare_connection must then run on each connection before its handshake, as the context
 * knows no host name. Built-in and extra roots live in one process-wide, mutex-guarded object.
 */
#include "core/net/tls_context.h"

#include <mutex>
#include <vector>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <boost/asio/ip/address.hpp>

#include "core/net/builtin_roots.h"
#include "core/net/system_roots.h"

namespace kav::tls {
namespace {

struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};

// Reports the oldest queued error and empties this thread's queue, so that leftovers are not
// blamed on a later call.
std::string openssl_error(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(what);
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return std::string(what) + ": " + text;
}

Result<std::vector<X509Ptr>> read_pem_certificates(std::string_view pem) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return fail(openssl_error("cannot read certificates"));
  std::vector<X509Ptr> certs;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    certs.emplace_back(cert);
  }
  ERR_clear_error();  // the end of the text reads as an error
  if (certs.empty()) return fail("no certificate in the PEM text");
  return certs;
}

struct Roots {
  std::mutex mutex;
  std::vector<std::shared_ptr<X509>> builtin;
  bool builtin_loaded = false;
  std::vector<std::shared_ptr<X509>> extra;
};

Roots& roots() {
  static Roots instance;
  return instance;
}

// Parses the built-in roots on first use and keeps them. The returned list shares ownership, so it
// stays valid if the extra roots are replaced meanwhile.
std::vector<std::shared_ptr<X509>> trusted(RootSet set) {
  Roots& r = roots();
  std::lock_guard lock(r.mutex);
  if (!r.builtin_loaded) {
    for (auto pem : builtin_root_pems()) {
      auto certs = read_pem_certificates(pem);
      if (!certs) continue;  // a certificate OpenSSL cannot read is not trusted
      for (auto& cert : *certs) r.builtin.emplace_back(cert.release(), X509_free);
    }
    r.builtin_loaded = true;
  }
  std::vector<std::shared_ptr<X509>> all;
  // For the system store only the extra roots are returned; make_client_context loads the system's
  // own separately.
  if (set == RootSet::builtin) all = r.builtin;
  all.insert(all.end(), r.extra.begin(), r.extra.end());
  return all;
}

}  // namespace

// Replaces the whole extra set; empty text clears it. Parsing comes first, so text without a
// readable certificate leaves the old set in place. Contexts already made keep their roots.
Status set_extra_roots(std::string pem) {
  std::vector<std::shared_ptr<X509>> extra;
  if (!pem.empty()) {
    auto certs = read_pem_certificates(pem);
    if (!certs) return std::unexpected(certs.error());
    for (auto& cert : *certs) extra.emplace_back(cert.release(), X509_free);
  }
  Roots& r = roots();
  std::lock_guard lock(r.mutex);
  r.extra = std::move(extra);
  return {};
}

Result<std::shared_ptr<boost::asio::ssl::context>> make_client_context(RootSet set) {
  namespace ssl = boost::asio::ssl;
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX* native = context->native_handle();
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1) {
    return fail(openssl_error("cannot set the TLS version"));
  }
  X509_STORE* store = SSL_CTX_get_cert_store(native);
  if (set == RootSet::system_store) {
    if (auto loaded = load_system_roots(store); !loaded) return fail(loaded.error());
  }
  // The store takes its own reference to each certificate, so the list may go away after the loop.
  for (const auto& cert : trusted(set)) {
    if (X509_STORE_add_cert(store, cert.get()) != 1) ERR_clear_error();  // duplicates
  }
  context->set_verify_mode(ssl::verify_peer);
  return context;
}

// Without this step the chain would be verified but not whom the certificate was issued to. A host
// that parses as an address, such as "::1", is checked as an IP and returns early; others are
// checked by name.
Status prepare_connection(SSL* ssl, const std::string& host) {
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(host, ec);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (!ec) {
    // IP literals take no server name indication; the certificate must name the address.
    if (X509_VERIFY_PARAM_set1_ip_asc(param, address.to_string().c_str()) != 1) {
      return fail(openssl_error("cannot set the expected IP address"));
    }
    return {};
  }
  // SSL_set_tlsext_host_name is a macro with a C cast; this is its body.
  if (SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
               const_cast<char*>(host.c_str())) != 1) {
    return fail(openssl_error("cannot set the server name"));
  }
  // A wildcard must fill its whole label: "*.a.b" can match, "w*.a.b" cannot.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) != 1) {
    return fail(openssl_error("cannot set the expected host name"));
  }
  return {};
}

}  // namespace kav::tls
