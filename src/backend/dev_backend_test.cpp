// The local development backend as the tests rely on it: it refuses what a real backend
// would refuse.

#include <gtest/gtest.h>

#include "backend/signing/app_sign.h"
#include "core/async/runtime.h"
#include "core/net/http_client.h"
#include "support/async_testing.h"
#include "support/dev_backend_testing.h"

namespace kav::backend {
namespace {

// The same request is posted three times: as signed it gets 200, with an altered ts 401, and at a
// backend holding another key 401.
TEST(DevBackend, ChecksTheSignatureOfRegistrations) {
  Runtime runtime(2);
  const auto post = [&](kav::testing::DevBackend& backend, bool tamper) {
    const std::string url = backend.http_url() + "/api/devices/register";
    const std::string body = R"({"hardwareFingerprint":"f"})";
    auto signature = sign_app_request("POST", signing_path(url), sha256_hex(body));
    // Altered after signing, while the rest of the signature stays as it was made.
    if (tamper) signature.ts = "1";
    net::HttpRequest request{.method = "POST", .url = url, .body = body};
    for (auto& h : signature_headers(signature)) request.headers.push_back(h);
    auto response = kav::testing::run_and_wait(runtime.get_executor(),
                                               [&]() { return net::send_http_request(request); });
    // A failed exchange gives 0, which equals neither expected status, so a connection error
    // cannot pass for a refusal.
    return response ? response->status : 0u;
  };
  kav::testing::DevBackend backend;
  EXPECT_EQ(post(backend, false), 200u);
  EXPECT_EQ(post(backend, true), 401u);
  // This request is not tampered with; the differing key alone must cause the refusal.
  kav::testing::DevBackend other_key(
      {.signing_key = "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"});
  EXPECT_EQ(post(other_key, false), 401u);
}

}  // namespace
}  // namespace kav::backend
