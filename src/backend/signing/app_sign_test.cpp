#include "backend/signing/app_sign.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <regex>

#include <nlohmann/json.hpp>

#include "core/text/json.h"
#include "signing_key.h"
#include "support/dev_backend_testing.h"

namespace kav::backend {
namespace {

nlohmann::json vectors() {
  std::ifstream in(kav::testing::source_dir() / "src/backend/testdata/signing_vectors.json");
  return nlohmann::json::parse(in);
}

TEST(Signing, MatchesVectorsComputedByNode) {
  const auto v = vectors();
  const std::string key = v["key"];
  for (const auto& c : v["cases"]) {
    SCOPED_TRACE(c.dump());
    const std::string digest = sha256_hex(c["body"].get<std::string>());
    EXPECT_EQ(digest, c["digest"]);
    auto s = sign_with_key(key, c["method"].get<std::string>(), c["path"].get<std::string>(),
                           digest, c["ts"], c["nonce"]);
    EXPECT_EQ(s.sig, c["sig"]);
    EXPECT_EQ(s.ts, c["ts"]);
    EXPECT_EQ(s.nonce, c["nonce"]);
    EXPECT_EQ(s.app, "voda");
  }
}

TEST(Signing, CanonicalText) {
  const std::string empty = sha256_hex("");
  EXPECT_EQ(empty, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const std::string text = canonical_text("post", "/api/x", "12", "ab", empty);
  EXPECT_EQ(text, "POST\n/api/x\n12\nab\n" + empty);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4);
  EXPECT_EQ(canonical_text("stra\xc3\x9f"
                           "e",
                           "p", "1", "n", "d"),
            "STRASSE\np\n1\nn\nd");
  EXPECT_EQ(timestamp_text(-5), "0");
  EXPECT_EQ(timestamp_text(1700000000123), "1700000000123");
}

TEST(Signing, SigningPathFollowsTheWebUrlRules) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://h.example/api/x?b=2&a=1#frag", "/api/x?b=2&a=1"},
      {"https://h.example/api/x?", "/api/x?"},
      {"https://h.example", "/"},
      {"https://h.example/a b", "/a%20b"},
      {"https://h.example/a/../b/./c", "/b/c"},
      {"/api/x?q=1#f", "/api/x?q=1#f"},  // no absolute URL: unchanged
      {"device:auth", "auth"},           // why socket signers use the event name itself
      {"https://h.example//api/devices/register", "//api/devices/register"},
  };
  for (const auto& [url, path] : cases) EXPECT_EQ(signing_path(url), path) << url;
}

TEST(Signing, FreshSignaturesWithTheBuiltInKey) {
  const std::string digest = sha256_hex("token");
  auto a = sign_app_request("SOCKET", "device:auth", digest);
  auto b = sign_app_request("SOCKET", "device:auth", digest);
  const std::regex ts("^(0|[1-9][0-9]*)$");
  const std::regex nonce("^[0-9a-f]{32}$");
  EXPECT_TRUE(std::regex_match(a.ts, ts));
  EXPECT_TRUE(std::regex_match(a.nonce, nonce));
  EXPECT_NE(a.nonce, b.nonce);
  EXPECT_EQ(
      a.sig,
      sign_with_key(detail::app_signing_key, "SOCKET", "device:auth", digest, a.ts, a.nonce).sig);
}

TEST(Signing, JsonAndHeaderForms) {
  const RequestSignature s{.ts = "1", .nonce = "n", .sig = "s", .app = "voda"};
  EXPECT_EQ(signature_json(s), R"({"app":"voda","ts":"1","nonce":"n","sig":"s"})");
  EXPECT_EQ(json::dump_tree(signature_tree(s)), R"({"app":"voda","nonce":"n","sig":"s","ts":"1"})");
  const auto headers = signature_headers(s);
  ASSERT_EQ(headers.size(), 4u);
  EXPECT_EQ(headers[0], (std::pair<std::string, std::string>{"x-kav-app", "voda"}));
  EXPECT_EQ(headers[1].first, "x-kav-ts");
  EXPECT_EQ(headers[2].first, "x-kav-nonce");
  EXPECT_EQ(headers[3].first, "x-kav-sig");
}

}  // namespace
}  // namespace kav::backend
