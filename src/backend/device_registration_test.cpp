#include "backend/device_registration.h"

#include <gtest/gtest.h>

#include <cmath>
#include <future>

#include "core/async/runtime.h"
#include "support/async_testing.h"
#include "support/dev_backend_testing.h"
#include "support/log_capture.h"

namespace kav::backend {
namespace {

using namespace std::chrono_literals;

// The backslashes in the id and the negative x make the request body show JSON escaping and signed
// coordinates.
platform::MonitorInfo display(float dpi) {
  return platform::MonitorInfo{.index = 0,
                               .id = "\\\\.\\DISPLAY1",
                               .name = "\\\\.\\DISPLAY1",
                               .width = 1920,
                               .height = 1080,
                               .x = -5,
                               .y = 0,
                               .dpi_scale = dpi,
                               .is_primary = true};
}

// The callbacks capture the fixture, so a test can change save_error_ or the timeout between two
// runs.
class Registration : public ::testing::Test {
 protected:
  Registration() {
    app::AgentRuntime initial;
    initial.config.backend_url = backend_.http_url();
    initial.config.organization_slug = "acme";
    initial.config.hardware_fingerprint = "fp-1";
    // Seeded so that a test can tell a cleared error from one that was left alone.
    initial.last_error = "old error";
    initial.monitors = {display(1.25F)};
    runtime_ = std::make_shared<app::SharedAgentRuntime>(std::move(initial));
    environment_.is_elevated = [] { return true; };
    environment_.host_name = [] { return std::string("PC-1"); };
    environment_.save_config = [this](const app::PersistedAgentConfig& c) -> Status {
      // No mutex is needed as long as tests read the list after run() has returned. The
      // configuration is recorded even when the save then fails.
      saved_.push_back(c);
      if (!save_error_.empty()) return fail(save_error_);
      return {};
    };
  }

  Status run() {
    return kav::testing::run_and_wait(executor_.get_executor(),
                                      [&]() { return register_device(*runtime_, environment_); });
  }
  // Copies just the three fields named here; the others keep their defaults, so a test that needs
  // another field must add it.
  app::AgentRuntime snapshot() {
    return kav::testing::run_and_wait(executor_.get_executor(),
                                      [&]() -> boost::asio::awaitable<app::AgentRuntime> {
                                        auto state = co_await runtime_->lock();
                                        app::AgentRuntime copy;
                                        copy.config = state->config;
                                        copy.last_error = state->last_error;
                                        copy.connection_state = state->connection_state;
                                        co_return copy;
                                      });
  }
  // Changes the address alone, without the identity reset that a real switch performs.
  void set_base(const std::string& url) {
    kav::testing::run_and_wait(executor_.get_executor(), [&]() -> boost::asio::awaitable<void> {
      auto state = co_await runtime_->lock();
      state->config.backend_url = url;
    });
  }

  // Declared before the executor, so the backend is still there while the executor is destroyed.
  // The constructor also needs its address.
  kav::testing::DevBackend backend_;
  Runtime executor_{2};
  std::shared_ptr<app::SharedAgentRuntime> runtime_;
  RegistrationEnvironment environment_;
  std::vector<app::PersistedAgentConfig> saved_;
  std::string save_error_;
};

TEST_F(Registration, SignedRequestStoresAndSavesTheDevice) {
  kav::testing::LogCapture log("kav_voda_agent");
  ASSERT_TRUE(run());
  const auto state = backend_.state();
  ASSERT_EQ(state["registrations"].size(), 1u);
  const auto& request = state["registrations"][0];
  EXPECT_TRUE(request["verdict"].is_null()) << request["verdict"];  // Node checked the signature
  EXPECT_EQ(request["target"], "/api/devices/register");
  std::vector<std::string> names;
  for (const auto& h : request["headers"]) names.push_back(h[0]);
  // The order is compared too, so adding or moving a header in the request breaks this test.
  EXPECT_EQ(names, (std::vector<std::string>{"Host", "content-type", "x-kav-app", "x-kav-ts",
                                             "x-kav-nonce", "x-kav-sig", "Content-Length"}));
  // The raw strings use the delimiter j because "(x64)" followed by a quote would end a plain raw
  // string early.
  EXPECT_EQ(
      request["body"],
      R"j({"agentVersion":"1.0.7","hardwareFingerprint":"fp-1","hostname":"PC-1","isElevated":true,)j"
      R"j("monitors":[{"dpiScale":1.25,"height":1080,"id":"\\\\.\\DISPLAY1","index":0,"isPrimary":true,)j"
      R"j("name":"\\\\.\\DISPLAY1","width":1920,"x":-5,"y":0}],"organizationSlug":"acme",)j"
      R"j("osVersion":"Windows Desktop (x64)"})j");

  const auto after = snapshot();
  EXPECT_EQ(after.config.kav_id, "KAV-0001");
  ASSERT_TRUE(after.config.device_token);
  EXPECT_TRUE(after.config.device_token->starts_with("dev-token-1-"));
  EXPECT_TRUE(after.config.device_id);
  EXPECT_FALSE(after.last_error);
  EXPECT_EQ(after.connection_state, "connecting");  // not touched
  ASSERT_EQ(saved_.size(), 1u);
  // Equality with the state shows that the save came after all three identity fields were set.
  EXPECT_EQ(saved_[0], after.config);
  const auto lines = log.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "info Registered with Kav Connect backend. Device ID: KAV-0001"),
            lines.end());
}

TEST_F(Registration, AnswersOfTheBackend) {
  const std::string valid = R"({"deviceId":"d","kavId":"K","deviceToken":"t"})";
  struct Case {
    int status;
    std::string body;
    std::string error;  // empty: success
  };
  // An error of "?" demands some non-empty text without fixing its wording. The record is accepted
  // as an object, with unknown keys and trailing white space, or as an array in field order, but
  // not with other text after it. Status 204 passes the 200 to 299 check and fails afterwards,
  // because its empty body holds no record.
  const std::vector<Case> cases = {
      {201, valid, ""},
      {200,
       R"({"deviceId":"d","kavId":"K","deviceToken":"t","extra":[1]} )"
       "\n",
       ""},
      {200, R"(["d","K","t"])", ""},
      {500, "oops", "Device registration failed (500 Internal Server Error): oops"},
      {599, "", "Device registration failed (599 <unknown status code>): "},
      {404, "no \"such\" path\n", "Device registration failed (404 Not Found): no \"such\" path\n"},
      {204, "", "?"},
      {200, R"({"deviceId":"d","deviceToken":"t"})", "missing key \"kavId\""},
      {200, R"({"deviceId":"d","kavId":"K","deviceToken":null})", "?"},
      {200, valid + " x", "?"},
      {200, "5", "invalid type: expected struct RegisterDeviceResponse"},
  };
  // A body that is not UTF-8 reaches the error text decoded, one U+FFFD per bad sequence.
  backend_.command({{"cmd", "register"}, {"status", 502}, {"bodyBase64", "YmFk/yE="}});
  auto lossy = run();
  ASSERT_FALSE(lossy);
  EXPECT_EQ(lossy.error().text(), "Device registration failed (502 Bad Gateway): bad\xEF\xBF\xBD!");

  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    backend_.command({{"cmd", "register"}, {"status", c.status}, {"body", c.body}});
    auto result = run();
    if (c.error.empty()) {
      EXPECT_TRUE(result) << result.error().text();
      EXPECT_EQ(snapshot().config.kav_id, "K");
    } else {
      ASSERT_FALSE(result);
      if (c.error != "?") {
        EXPECT_EQ(result.error().text(), c.error);
      }
      EXPECT_FALSE(result.error().text().empty());
    }
  }
}

// Three stages fail in turn: the wait for an answer, the save and the connection.
TEST_F(Registration, FailuresOfTheExchangeAndOfTheSave) {
  backend_.command({{"cmd", "register"}, {"hang", true}});
  environment_.timeout = 300ms;
  auto hung = run();
  ASSERT_FALSE(hung);
  // 300 ms is cut to whole seconds, hence "0s".
  EXPECT_EQ(hung.error().text(), "Device registration timed out after 0s");
  EXPECT_EQ(snapshot().last_error, "old error");

  // Without the hang option the backend answers again, so the error that follows can come from the
  // save.
  backend_.command({{"cmd", "register"}});
  save_error_ = "cannot write agent-config.json";
  auto unsaved = run();
  ASSERT_FALSE(unsaved);
  EXPECT_EQ(unsaved.error().text(), "cannot write agent-config.json");
  EXPECT_TRUE(snapshot().config.kav_id);  // stays in memory

  // Nothing is expected to listen on this port; the transport's own text must come through without
  // a prefix.
  set_base("http://127.0.0.1:1");
  auto refused = run();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Connection refused");
}

TEST_F(Registration, ErrorAnswersReachTheErrorCutAndAStalledOneAsEmpty) {
  environment_.timeout = 300ms;
  // The status arrives but the body stalls, so the error names the status and leaves the text
  // after the colon empty.
  backend_.command({{"cmd", "register"}, {"stall", 500}});
  auto stalled = run();
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().text(), "Device registration failed (500 Internal Server Error): ");

  std::string page = "<html>";
  for (int i = 0; i < 1000; ++i) page += "\xC3\xA9";  // é, two bytes each
  backend_.command({{"cmd", "register"}, {"status", 502}, {"body", page}});
  auto long_page = run();
  ASSERT_FALSE(long_page);
  // The cut counts code points, not bytes: the 6 of "<html>" plus 294 accented letters make 300,
  // and at two bytes a letter that is 6 + 588 = 594 bytes.
  EXPECT_EQ(long_page.error().text(),
            "Device registration failed (502 Bad Gateway): " + page.substr(0, 6 + 294 * 2));
}

// The backend is switched while the old one's answer is on its way: its token is never
// stored (it would go to the new backend with every signed request); the new one is asked.
TEST_F(Registration, AnAnswerForASwitchedAwayBackendIsDropped) {
  kav::testing::DevBackend other;
  other.command({{"cmd", "issue_token"}});  // its tokens count from 2: told apart from ours
  // The delay keeps the answer back long enough for the address to change first.
  backend_.command({{"cmd", "register"}, {"delayMs", 800}});
  // run() blocks its caller, so it gets a thread of its own while this one makes the switch.
  auto registered = std::async(std::launch::async, [this] { return run(); });
  // Waiting until the request has arrived proves that the old address was already read. Switching
  // earlier could send the first request straight to the other backend, and the retry would go
  // untested.
  backend_.command({{"cmd", "wait"}, {"what", "registrations"}});
  set_base(other.http_url());
  ASSERT_TRUE(registered.get());
  EXPECT_EQ(backend_.state()["registrations"].size(), 1u);
  EXPECT_EQ(other.state()["registrations"].size(), 1u);
  const auto after = snapshot();
  EXPECT_EQ(after.config.backend_url, other.http_url());
  ASSERT_TRUE(after.config.device_token);
  EXPECT_TRUE(after.config.device_token->starts_with("dev-token-2-")) << *after.config.device_token;
  // A single save shows that the first answer was dropped before it was stored or written.
  ASSERT_EQ(saved_.size(), 1u);
  EXPECT_EQ(saved_[0].device_token, after.config.device_token);
}

TEST_F(Registration, BaseUrlIsJoinedAsText) {
  set_base(backend_.http_url() + "/");
  ASSERT_TRUE(run());
  const auto state = backend_.state();
  // The null verdict shows that the path signed is the path sent, double slash included.
  EXPECT_EQ(state["registrations"][0]["target"], "//api/devices/register");
  EXPECT_TRUE(state["registrations"][0]["verdict"].is_null());
}

TEST(RegistrationBody, MonitorScaleIsWidened) {
  const auto body = registration_body("f", "h", false, {display(1.1F), display(NAN)}, "o");
  // 1.1F has no exact binary form, so widening it to double prints the extra digits. NaN has no
  // JSON number and becomes null, and an empty monitor list stays an array.
  EXPECT_NE(body.find("\"dpiScale\":1.100000023841858"), std::string::npos);
  EXPECT_NE(body.find("\"dpiScale\":null"), std::string::npos);
  EXPECT_NE(registration_body("f", "h", false, {}, "o").find("\"monitors\":[],"),
            std::string::npos);
}

// The struct's default and Durations each hold a timeout; this pins the one the product
// environment takes from Durations.
TEST(RegistrationBody, ProductBoundIs15Seconds) {
  EXPECT_EQ(default_registration_environment().timeout, std::chrono::seconds(15));
}

}  // namespace
}  // namespace kav::backend
