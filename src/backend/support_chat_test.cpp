#include "backend/support_chat.h"

#include <gtest/gtest.h>

#include "backend/backend_shell_testing.h"
#include "core/async/runtime.h"
#include "core/text/json.h"
#include "support/async_testing.h"
#include "support/dev_backend_testing.h"

namespace kav::backend {
namespace {

using nlohmann::json;

// Appends whole units, so n counts characters even where one takes several bytes: 2000 emoji are
// 8000 bytes of UTF-8 and must still fit the limit of 2000.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

TEST(SupportChatMessage, BodyAndContactRules) {
  const std::string refused(support_body_refused);
  struct Case {
    std::string body;
    std::optional<std::string> contact;
    std::string expected;  // the JSON text, or the error
  };
  // Length is judged after trimming: 2000 letters between two spaces pass, 2001 letters do not. A
  // long contact is cut instead of refused, so 150 letters leave 120, and a contact of spaces
  // drops the key altogether.
  const std::vector<Case> cases = {
      {"  \n\t \r\n", std::nullopt, refused},
      {"", std::nullopt, refused},
      {"\u00a0\u3000hi there\u2028 ", std::nullopt,
       R"({"body":"hi there"})"},  // Unicode White_Space
      {repeat("a", 2000), std::nullopt, R"({"body":")" + repeat("a", 2000) + R"("})"},
      {" " + repeat("a", 2000) + " ", std::nullopt, R"({"body":")" + repeat("a", 2000) + R"("})"},
      {repeat("a", 2001), std::nullopt, refused},
      {repeat("\U0001F600", 2000), std::nullopt,
       R"({"body":")" + repeat("\U0001F600", 2000) + R"("})"},
      {repeat("\U0001F600", 2001), std::nullopt, refused},
      {"hi", "   ", R"({"body":"hi"})"},
      {"hi", " me@example.org ", R"({"body":"hi","contact":"me@example.org"})"},
      {"hi", repeat("é", 150), R"({"body":"hi","contact":")" + repeat("é", 120) + R"("})"},
  };
  for (const auto& c : cases) {
    // Twenty bytes keep the trace short for the long bodies; of the emoji they hold five whole
    // ones, at four bytes each.
    SCOPED_TRACE(c.body.substr(0, 20));
    auto message = support_message_body(c.body, c.contact);
    // Success and failure end up in one string, so a case that expects the refusal also fails when
    // a body is built, and the other way round.
    EXPECT_EQ(message ? kav::json::dump_tree(*message) : message.error().text(), c.expected);
  }
}

class SupportChat : public ::testing::Test {
 protected:
  SupportChat() {
    app::AgentRuntime initial;
    initial.config.backend_url = backend_.http_url();
    initial.config.device_token = backend_.command({{"cmd", "issue_token"}})["token"];
    runtime_ = std::make_shared<app::SharedAgentRuntime>(std::move(initial));
  }

  // Runs the coroutine on the executor and waits for its result, so the tests read as plain steps
  // in order.
  Result<json> fetch() {
    return kav::testing::run_and_wait(executor_.get_executor(),
                                      [&]() { return support_messages(*runtime_); });
  }
  // Capturing by reference is enough because the wait ends before body and contact go out of
  // scope; the call itself takes copies.
  Result<json> post(std::string body, std::optional<std::string> contact = {}) {
    return kav::testing::run_and_wait(
        executor_.get_executor(), [&]() { return send_support_message(*runtime_, body, contact); });
  }
  // Clears only the token, through the locked state, and leaves the address in place. The next
  // call then fails for want of a token and not for want of a backend.
  void forget_token() {
    kav::testing::run_and_wait(executor_.get_executor(), [&]() -> boost::asio::awaitable<void> {
      auto state = co_await runtime_->lock();
      state->config.device_token.reset();
    });
  }
  std::size_t requests() { return backend_.state()["supportRequests"].size(); }

  // Declared first, the backend exists before the constructor body asks it for a token, and it is
  // destroyed last, after the executor that runs the requests.
  kav::testing::DevBackend backend_;
  Runtime executor_{2};
  std::shared_ptr<app::SharedAgentRuntime> runtime_;
};

TEST_F(SupportChat, PostThenFetchTheConversation) {
  // The agent's message is placed before the post, so the fetched list must hold it at index 0 and
  // the posted one at index 1.
  backend_.command({{"cmd", "support_post"}, {"body", "How can we help?"}});
  // The outer spaces must be missing from the recorded request too, which shows that trimming
  // happens before sending and not in the backend.
  auto sent = post("  My printer is gone.  ", " me@example.org");
  ASSERT_TRUE(sent) << sent.error().text();
  EXPECT_EQ((*sent)["message"]["body"], "My printer is gone.");
  const auto request = backend_.state()["supportRequests"][0];
  EXPECT_TRUE(request["verdict"].is_null()) << request["verdict"];
  // The raw text is compared, not a parsed value, so key order and spacing count as well.
  EXPECT_EQ(request["body"], R"({"body":"My printer is gone.","contact":"me@example.org"})");

  auto conversation = fetch();
  ASSERT_TRUE(conversation) << conversation.error().text();
  ASSERT_EQ((*conversation)["messages"].size(), 2u);
  EXPECT_EQ((*conversation)["messages"][0]["from"], "agent");
  EXPECT_EQ((*conversation)["messages"][1]["body"], "My printer is gone.");
  EXPECT_EQ((*conversation)["messages"][1]["contact"], "me@example.org");
}

TEST_F(SupportChat, ErrorForms) {
  // Has to be the first call on this fixture: the count of zero below would not hold after a post
  // that reaches the backend.
  auto blank = post(" \n ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().text(), support_body_refused);
  EXPECT_EQ(requests(), 0u);  // refused before any request

  struct Case {
    int status;
    std::string body;
    std::string fetch_error;
    std::string post_error;
  };
  // The fetch text is the status, its reason phrase and the answer's body. An empty body still
  // leaves the colon and the space, as the 401 case shows.
  const std::vector<Case> cases = {
      {429, "limit", "429 Too Many Requests: limit", std::string(support_too_many)},
      {500, "oops", "500 Internal Server Error: oops",
       "Could not send: 500 Internal Server Error: oops"},
      {401, "", "401 Unauthorized: ", "Could not send: 401 Unauthorized: "},
  };
  for (const auto& c : cases) {
    // One scripted answer serves both the fetch and the post of a case; the next command replaces
    // it.
    backend_.command({{"cmd", "support"}, {"status", c.status}, {"body", c.body}});
    auto fetched = fetch();
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error().text(), c.fetch_error);
    auto posted = post("hello");
    ASSERT_FALSE(posted);
    EXPECT_EQ(posted.error().text(), c.post_error);
  }

  // Comes last because nothing here gives the token back. The post shows that the prefix also
  // covers a failure from before anything is sent.
  forget_token();
  auto unregistered_fetch = fetch();
  ASSERT_FALSE(unregistered_fetch);
  EXPECT_EQ(unregistered_fetch.error().text(), "not registered yet");
  auto unregistered_post = post("hello");
  ASSERT_FALSE(unregistered_post);
  EXPECT_EQ(unregistered_post.error().text(), "Could not send: not registered yet");
}

// The token is fetched in customize but kept out of the state, so a test starts unregistered and
// chooses when to call register_device.
class SupportChatCommands : public kav::testing::BackendCommandShell {
 protected:
  void customize() override { token_ = backend_.command({{"cmd", "issue_token"}})["token"]; }
  void register_device() {
    with_state([&](app::AgentRuntime& s) {
      s.config.backend_url = backend_.http_url();
      s.config.device_token = token_;
      return 0;
    });
  }
  kav::testing::DevBackend backend_;
  std::string token_;
};

TEST_F(SupportChatCommands, ThroughTheDispatcher) {
  using platform::Answer;
  EXPECT_EQ(call("support_messages"), Answer::error("not registered yet"));
  EXPECT_EQ(call("send_support_message", R"({"body":"hi"})"),
            Answer::error("Could not send: not registered yet"));
  register_device();
  // A missing key and a wrong type are turned away while the arguments are read, so those texts
  // name the command and the argument. A blank body gets past that step and meets the message
  // rules, hence the plain refusal.
  EXPECT_EQ(call("send_support_message", R"({"contact":"me"})"),
            Answer::error("invalid args `body` for command `send_support_message`: command "
                          "send_support_message missing required key body"));
  EXPECT_EQ(call("send_support_message", R"({"body":"hi","contact":7})"),
            Answer::error("invalid args `contact` for command `send_support_message`: expected a "
                          "string or null, got integer `7`"));
  EXPECT_EQ(call("send_support_message", R"({"body":" ","contact":null})"),
            Answer::error(std::string(support_body_refused)));
  // None of the calls so far, whether unregistered or refused, may have reached the backend.
  EXPECT_EQ(backend_.state()["supportRequests"].size(), 0u);

  // A null contact counts as none: the recorded body holds the message alone.
  const auto sent = call("send_support_message", R"({"body":"hi","contact":null})");
  ASSERT_EQ(sent.kind, Answer::Kind::json) << sent.text;
  EXPECT_EQ(nlohmann::json::parse(sent.text)["message"]["body"], "hi");
  EXPECT_EQ(backend_.state()["supportRequests"][0]["body"], R"({"body":"hi"})");
  const auto conversation = call("support_messages");
  ASSERT_EQ(conversation.kind, Answer::Kind::json) << conversation.text;
  EXPECT_EQ(nlohmann::json::parse(conversation.text)["messages"].size(), 1u);
  // Errors pass through unchanged, 429 included.
  backend_.command({{"cmd", "support"}, {"status", 429}, {"body", "limit"}});
  EXPECT_EQ(call("support_messages"), Answer::error("429 Too Many Requests: limit"));
  EXPECT_EQ(call("send_support_message", R"({"body":"again"})"),
            Answer::error(std::string(support_too_many)));
}

}  // namespace
}  // namespace kav::backend
