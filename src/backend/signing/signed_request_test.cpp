#include "backend/signing/signed_request.h"

#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "backend/signing/app_sign.h"
#include "core/async/runtime.h"
#include "signing_key.h"
#include "support/async_testing.h"
#include "support/dev_backend_testing.h"

namespace kav::backend {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

std::vector<std::string> header_names(const json& request) {
  std::vector<std::string> names;
  for (const auto& h : request["headers"]) names.push_back(h[0]);
  return names;
}

std::string header(const json& request, std::string_view name) {
  for (const auto& h : request["headers"]) {
    if (h[0] == name) return h[1];
  }
  return "<absent>";
}

class SignedRequest : public ::testing::Test {
 protected:
  SignedRequest() {
    token_ = backend_.command({{"cmd", "issue_token"}})["token"];
    app::AgentRuntime initial;
    initial.config.backend_url = backend_.http_url();
    initial.config.device_token = token_;
    runtime_ = std::make_shared<app::SharedAgentRuntime>(std::move(initial));
  }

  Result<json> send(std::string method, std::string path, std::optional<json> body = {},
                    SignedRequestOptions options = {}) {
    return kav::testing::run_and_wait(executor_.get_executor(), [&]() {
      return send_signed_request(*runtime_, method, path, body, options);
    });
  }
  void set_credentials(std::string url, std::optional<std::string> token) {
    kav::testing::run_and_wait(executor_.get_executor(), [&]() -> boost::asio::awaitable<void> {
      auto state = co_await runtime_->lock();
      state->config.backend_url = url;
      state->config.device_token = token;
    });
  }
  std::optional<std::string> stored_token() {
    return kav::testing::run_and_wait(executor_.get_executor(),
                                      [&]() -> boost::asio::awaitable<std::optional<std::string>> {
                                        auto state = co_await runtime_->lock();
                                        co_return state->config.device_token;
                                      });
  }
  json support_requests() { return backend_.state()["supportRequests"]; }

  kav::testing::DevBackend backend_;
  Runtime executor_{2};
  std::shared_ptr<app::SharedAgentRuntime> runtime_;
  std::string token_;
};

TEST_F(SignedRequest, GetCarriesTheTokenAndSignatureInOrderWithoutContentType) {
  auto answer = send("GET", "/api/client/support");
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(*answer, json::parse(R"({"messages":[]})"));
  const auto requests = support_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0]["verdict"].is_null()) << requests[0]["verdict"];  // Node checked it
  EXPECT_EQ(header_names(requests[0]),
            (std::vector<std::string>{"Host", "x-device-token", "x-kav-app", "x-kav-ts",
                                      "x-kav-nonce", "x-kav-sig"}));
  EXPECT_EQ(header(requests[0], "x-device-token"), token_);
  EXPECT_EQ(requests[0]["body"], "");
}

TEST_F(SignedRequest, PostSendsSortedCompactBodyThatTheSignatureCovers) {
  auto answer = send("POST", "/api/client/support", json{{"contact", "c"}, {"body", "b é"}});
  ASSERT_TRUE(answer) << answer.error().text();
  const auto requests = support_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0]["verdict"].is_null()) << requests[0]["verdict"];
  EXPECT_EQ(requests[0]["body"], R"({"body":"b é","contact":"c"})");
  EXPECT_EQ(
      header_names(requests[0]),
      (std::vector<std::string>{"Host", "x-device-token", "x-kav-app", "x-kav-ts", "x-kav-nonce",
                                "x-kav-sig", "content-type", "Content-Length"}));
  EXPECT_EQ(header(requests[0], "content-type"), "application/json");
}

TEST_F(SignedRequest, BackendPrefixAndQueryArePartOfTheSignedTarget) {
  set_credentials(backend_.http_url() + "/_test/echo/pre", token_);
  auto answer = send("GET", "/api/x y?b=2&a=1");
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ((*answer)["target"], "/_test/echo/pre/api/x%20y?b=2&a=1");
  EXPECT_TRUE((*answer)["verdict"].is_null()) << (*answer)["verdict"];
}

// Node's parser refuses methods that are not upper case, so a plain socket takes this one.
TEST_F(SignedRequest, MethodGoesOutAsGivenAndIsSignedUpperCased) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  std::string head;
  std::thread server([&] {
    auto socket = acceptor.accept();
    boost::asio::streambuf buffer;
    boost::asio::read_until(socket, buffer, "\r\n\r\n");
    head.assign(boost::asio::buffers_begin(buffer.data()), boost::asio::buffers_end(buffer.data()));
    boost::asio::write(socket, boost::asio::buffer(std::string_view(
                                   "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\n{\"a\":1}\n")));
  });
  set_credentials(fmt::format("http://127.0.0.1:{}", acceptor.local_endpoint().port()), token_);
  auto answer = send("post", "/api/p");
  server.join();
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(*answer, json::parse(R"({"a":1})"));
  ASSERT_TRUE(head.starts_with("post /api/p HTTP/1.1\r\n")) << head;
  auto field = [&](std::string_view name) {
    const auto at = head.find(fmt::format("\r\n{}: ", name));
    if (at == std::string::npos) return std::string("<absent>");
    const auto start = at + name.size() + 4;
    return head.substr(start, head.find("\r\n", start) - start);
  };
  const auto expected = sign_with_key(detail::app_signing_key, "POST", "/api/p", sha256_hex(""),
                                      field("x-kav-ts"), field("x-kav-nonce"));
  EXPECT_EQ(field("x-kav-sig"), expected.sig);
}

TEST_F(SignedRequest, AnswersOfTheBackend) {
  const std::string e_acute_1000 = [] {
    std::string s;
    for (int i = 0; i < 1000; ++i) s += "é";
    return s;
  }();
  struct Case {
    int status;
    std::string body;
    std::string type;
    Result<json> answer;
  };
  const std::vector<Case> cases = {
      {200, " \n{\"b\":[1,{\"a\":null}]}\t\r\n", "application/json",
       json::parse(R"({"b":[1,{"a":null}]})")},
      {201, "\"text\"", "application/json", json("text")},
      {200, "{\"a\":1} x", "application/json", json(nullptr)},  // text after the value
      {200, "plain words", "text/plain", json(nullptr)},
      {200, "", "text/plain", json(nullptr)},
      {200, std::string(129, '[') + std::string(129, ']'), "application/json", json(nullptr)},
      {204, "", "text/plain", json(nullptr)},
      {429, "slow down", "text/plain", fail("429 Too Many Requests: slow down")},
      {413, "", "text/plain", fail("413 Payload Too Large: ")},
      {418, "{\"x\":1}", "application/json", fail("418 I'm a teapot: {\"x\":1}")},
      {599, "odd", "text/plain", fail("599 <unknown status code>: odd")},
      {500, e_acute_1000, "text/plain",
       fail("500 Internal Server Error: " + e_acute_1000.substr(0, 600))},  // 300 characters
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.status, c.body.substr(0, 40)));
    backend_.command(
        {{"cmd", "support"}, {"status", c.status}, {"body", c.body}, {"type", c.type}});
    auto answer = send("GET", "/api/client/support");
    ASSERT_EQ(answer.has_value(), c.answer.has_value());
    if (answer) {
      EXPECT_EQ(*answer, *c.answer);
    } else {
      EXPECT_EQ(answer.error().text(), c.answer.error().text());
    }
  }
}

TEST_F(SignedRequest, RedirectIsAnAnswerNotFollowed) {
  auto answer = send("GET", "/_test/redirect");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text(), "302 Found: ");
}

TEST_F(SignedRequest, RejectionKeepsTheToken) {
  set_credentials(backend_.http_url(), "never-issued");
  auto answer = send("GET", "/api/client/support");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text(), R"(401 Unauthorized: {"error":"unknown device token"})");
  EXPECT_EQ(stored_token(), "never-issued");
}

TEST_F(SignedRequest, TimeOutBeforeTheHeadFailsAndDuringTheBodyEmptiesIt) {
  const SignedRequestOptions quick{.timeout = 300ms};
  backend_.command({{"cmd", "support"}, {"hang", true}});
  auto hung = send("GET", "/api/client/support", std::nullopt, quick);
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().text(), "the request timed out after 300ms");

  backend_.command({{"cmd", "support"}, {"stall", 200}});
  auto stalled_success = send("GET", "/api/client/support", std::nullopt, quick);
  ASSERT_TRUE(stalled_success) << stalled_success.error().text();
  EXPECT_EQ(*stalled_success, json(nullptr));

  backend_.command({{"cmd", "support"}, {"stall", 503}});
  auto stalled_error = send("GET", "/api/client/support", std::nullopt, quick);
  ASSERT_FALSE(stalled_error);
  EXPECT_EQ(stalled_error.error().text(), "503 Service Unavailable: ");
}

TEST_F(SignedRequest, RefusalsBeforeAnythingIsSent) {
  struct Case {
    std::optional<std::string> token;
    std::string method;
    std::string error;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "GET", "not registered yet"},
      {std::nullopt, "GE T", "not registered yet"},  // the token is looked at first
      {token_, "GE T", "invalid HTTP method"},
      {token_, "", "invalid HTTP method"},
      {"a\r\nx-evil: 1", "GET", "invalid value for header x-device-token"},
      {std::string("a\0b", 3), "GET", "invalid value for header x-device-token"},
      {"a\x01"
       "b",
       "GET", "invalid value for header x-device-token"},
      {"a\x7f"
       "b",
       "GET", "invalid value for header x-device-token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    set_credentials(backend_.http_url(), c.token);
    auto answer = send(c.method, "/api/client/support");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().text(), c.error);
  }
  EXPECT_EQ(support_requests().size(), 0u);
  EXPECT_TRUE(is_clean_header_value("tab\tkept"));
}

TEST_F(SignedRequest, ClientFailuresKeepTheirText) {
  set_credentials("http://127.0.0.1:1", token_);
  auto refused = send("GET", "/api/client/support");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Connection refused");
  set_credentials("not a url", token_);
  auto invalid = send("GET", "/x");
  ASSERT_FALSE(invalid);
  EXPECT_TRUE(invalid.error().text().starts_with("invalid URL: ")) << invalid.error().text();
}

TEST(SignedRequestSettings, ProductBoundIs15Seconds) {
  EXPECT_EQ(SignedRequestOptions{}.timeout, 15s);
}

}  // namespace
}  // namespace kav::backend
