#include "backend/signing/sign_commands.h"

#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "backend/signing/app_sign.h"
#include "platform/webview/fake_shell.h"
#include "signing_key.h"
#include "support/command_shell_testing.h"

namespace kav::backend {
namespace {

using platform::Answer;

class SigningCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    auto table = std::make_shared<app::CommandTable>();
    add_signing_command_rows(*table);
    runner_.start(table);
  }
  void TearDown() override { runner_.stop(); }
  Answer call(const std::string& command, const std::string& args) {
    return runner_.call(command, args);
  }
  // The answer's members in order, and whether its signature checks with the built-in key.
  void expect_signed(const Answer& answer, std::string_view method, std::string_view path,
                     std::string_view body) {
    ASSERT_EQ(answer.kind, Answer::Kind::json) << answer.text;
    const auto j = nlohmann::ordered_json::parse(answer.text);
    std::vector<std::string> keys;
    for (const auto& [k, v] : j.items()) {
      keys.push_back(k);
      EXPECT_TRUE(v.is_string());
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"app", "ts", "nonce", "sig"}));
    EXPECT_EQ(j["sig"], sign_with_key(detail::app_signing_key, method, path, sha256_hex(body),
                                      j["ts"], j["nonce"])
                            .sig);
  }

  app::testing::CommandShell runner_;
};

TEST_F(SigningCommands, SignRequest) {
  expect_signed(
      call("sign_request", R"({"method":"post","url":"https://h/api/x?b=2&a=1#f","body":"{}"})"),
      "POST", "/api/x?b=2&a=1", "{}");
  expect_signed(call("sign_request", R"({"method":"GET","url":"https://h","body":null})"), "GET",
                "/", "");
  expect_signed(call("sign_request", R"({"method":"GET","url":"/bare?q"})"), "GET", "/bare?q", "");
  EXPECT_EQ(call("sign_request", R"({"method":"GET","url":"https://h","body":5})").kind,
            Answer::Kind::error);
  EXPECT_EQ(call("sign_request", R"({"url":"https://h"})").kind, Answer::Kind::error);
}

TEST_F(SigningCommands, SignSocketAuth) {
  expect_signed(call("sign_socket_auth", R"({"event":"device:auth","token":"tok"})"), "SOCKET",
                "device:auth", "tok");
  EXPECT_EQ(call("sign_socket_auth", R"({"event":"device:auth"})").kind, Answer::Kind::error);
}

}  // namespace
}  // namespace kav::backend
