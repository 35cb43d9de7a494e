/*
 * Runs openssl through the shell to create a self-signed P-256 CA, then a server key and signing
 * request, and last the certificate, since signing reads the files of both earlier steps. A
 * command that exits non-zero throws, so a caller gets the paths only after all three succeeded.
 */
#pragma once

// Test helper: a throw-away certificate authority and a server certificate it signed, made
// with the openssl command in a temporary folder.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace kav::testing {

struct TestCertificates {
  std::filesystem::path dir;
  std::filesystem::path ca_pem;
  std::filesystem::path server_pem;
  std::filesystem::path server_key;

  std::string ca_text() const {
    std::ifstream in(ca_pem);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // `san` is the server certificate's subjectAltName, for example "DNS:localhost".
  static TestCertificates make(const std::string& san) {
    TestCertificates c;
    // Process id plus counter keeps parallel test binaries and repeated calls apart: process 4242
    // gets kav-tls-4242-0, then kav-tls-4242-1.
    c.dir = std::filesystem::path(::testing::TempDir()) /
            ("kav-tls-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    std::filesystem::create_directories(c.dir);
    c.ca_pem = c.dir / "ca.pem";
    c.server_pem = c.dir / "server.pem";
    c.server_key = c.dir / "server.key";
    const std::string d = c.dir.string();
    // Without -nodes openssl would ask for a passphrase to encrypt each new key.
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    run("openssl req -x509 " + ec + " -keyout " + d + "/ca.key -out " + d +
        "/ca.pem -days 2 -subj '/CN=Kav Test CA' -addext basicConstraints=critical,CA:TRUE"
        " -addext keyUsage=critical,keyCertSign");
    run("openssl req " + ec + " -keyout " + d + "/server.key -out " + d +
        "/server.csr -subj /CN=kav-test-server");
    // The temporary stream closes at the end of this statement, so the file is complete before
    // openssl reads it below.
    std::ofstream(c.dir / "ext.cnf") << "subjectAltName=" << san << "\n";
    run("openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d +
        "/ca.key -CAcreateserial -out " + d + "/server.pem -days 2 -extfile " + d + "/ext.cnf");
    return c;
  }

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  // Output is discarded, so the exception's command text is the only clue to a failure.
  static void run(const std::string& command) {
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
      throw std::runtime_error("failed: " + command);
    }
  }
};

}  // namespace kav::testing
