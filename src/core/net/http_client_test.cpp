#include "core/net/http_client.h"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <nlohmann/json.hpp>

#include "core/net/net_connect.h"

#include "core/async/runtime.h"
#include "core/net/http_status.h"
#include "core/net/tls_context.h"
#include "support/async_testing.h"
#include "support/dev_backend_testing.h"
#include "support/tls_testing.h"

namespace kav::net {
namespace {

using namespace std::chrono_literals;

class HttpsClient : public ::testing::Test {
 protected:
  Result<HttpResponse> send(HttpRequest request, HttpOptions options = {}) {
    return kav::testing::run_and_wait(runtime_.get_executor(),
                                      [&]() { return send_http_request(request, options); });
  }
  void TearDown() override { ASSERT_TRUE(tls::set_extra_roots("")); }

  Runtime runtime_{2};
};

TEST_F(HttpsClient, SendsTheParsedTargetWithHeadersInOrder) {
  kav::testing::DevBackend backend;
  auto response = send(
      {.method = "POST",
       .url = backend.http_url() + "/_test/echo/a b/./c?b=2&a=1#fragment",
       .headers = {{"content-type", "application/json"}, {"x-kav-app", "voda"}, {"x-kav-ts", "1"}},
       .body = std::string("{\"k\":1}")});
  ASSERT_TRUE(response) << response.error().text();
  ASSERT_EQ(response->status, 200u);
  auto echo = nlohmann::json::parse(response->body.value());
  EXPECT_EQ(echo["method"], "POST");
  EXPECT_EQ(echo["target"], "/_test/echo/a%20b/c?b=2&a=1");
  EXPECT_EQ(echo["body"], "{\"k\":1}");
  std::vector<std::string> names;
  for (const auto& h : echo["headers"]) names.push_back(h[0]);
  EXPECT_EQ(names, (std::vector<std::string>{"Host", "content-type", "x-kav-app", "x-kav-ts",
                                             "Content-Length"}));
  EXPECT_EQ(echo["headers"][0][1], fmt::format("127.0.0.1:{}", backend.port()));
}

TEST_F(HttpsClient, ReturnsRedirectsAndErrorStatusesWithoutFollowing) {
  kav::testing::DevBackend backend;
  auto redirect = send({.method = "GET", .url = backend.http_url() + "/_test/redirect"});
  ASSERT_TRUE(redirect);
  EXPECT_EQ(redirect->status, 302u);
  auto teapot = send({.method = "GET", .url = backend.http_url() + "/_test/status/418"});
  ASSERT_TRUE(teapot);
  EXPECT_EQ(teapot->status, 418u);
  EXPECT_EQ(teapot->body.value(), "status 418");
  EXPECT_EQ(backend.state()["registrations"].size(), 0u);
}

TEST_F(HttpsClient, RefusesUnsafeRequestsBeforeSending) {
  kav::testing::DevBackend backend;
  const std::string url = backend.http_url() + "/_test/echo";
  struct Case {
    HttpRequest request;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{.method = "GET", .url = url, .headers = {{"x-device-token", "a\r\nx-evil: 1"}}},
       "invalid value for header x-device-token"},
      {{.method = "GET", .url = url, .headers = {{"x-a", "a\nb"}}}, "invalid value for header x-a"},
      {{.method = "GET", .url = url, .headers = {{"bad name", "v"}}},
       "invalid header name bad name"},
      {{.method = "GE T", .url = url}, "invalid HTTP method"},
      {{.method = "GET", .url = "ftp://127.0.0.1/x"}, "unsupported URL scheme ftp"},
      {{.method = "GET", .url = "/api/x"}, "invalid URL: relative URL without a base"},
  };
  for (const auto& c : cases) {
    auto response = send(c.request);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().text(), c.error);
  }
}

TEST_F(HttpsClient, TimeOutBoundsAServerThatNeverAnswers) {
  kav::testing::DevBackend backend;
  auto response =
      send({.method = "GET", .url = backend.http_url() + "/_test/hang"}, {.timeout = 200ms});
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().text(), timed_out_text);
}

// A lookup that hangs ends its request at the deadline, and other lookups go on meanwhile.
TEST_F(HttpsClient, NameLookupIsBoundedByTheDeadlineAndHoldsUpNoOtherLookup) {
  kav::testing::DevBackend backend;
  auto released = std::make_shared<std::promise<void>>();
  std::shared_future<void> release = released->get_future().share();
  detail::set_name_lookup([release](const std::string& host, std::uint16_t port) {
    if (host == "hangs.test") release.wait();
    return detail::system_name_lookup(host == "hangs.test" ? "127.0.0.1" : host, port);
  });
  const auto started = std::chrono::steady_clock::now();
  auto hung = send({.method = "GET", .url = fmt::format("http://hangs.test:{}/", backend.port())},
                   {.timeout = 300ms});
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().text(), timed_out_text);
  EXPECT_LT(waited, 2s);
  auto other =
      send({.method = "GET", .url = backend.http_url() + "/_test/status/418"}, {.timeout = 2s});
  ASSERT_TRUE(other) << other.error().text();
  EXPECT_EQ(other->status, 418u);
  released->set_value();
  detail::set_name_lookup({});
}

// getaddrinfo cannot be interrupted, so a lookup may answer after its runtime is gone:
// after the request timed out, or while the request still waited for it.
TEST(NameLookup, AnAnswerAfterTheRuntimeIsGoneTouchesNothingOfIt) {
  for (bool timed_out : {true, false}) {
    SCOPED_TRACE(timed_out ? "timed out" : "still waiting");
    auto released = std::make_shared<std::promise<void>>();
    std::shared_future<void> release = released->get_future().share();
    auto returned = std::make_shared<std::promise<void>>();
    detail::set_name_lookup([release, returned](const std::string&, std::uint16_t port) {
      release.wait();
      auto found = detail::system_name_lookup("127.0.0.1", port);
      returned->set_value();
      return found;
    });
    {
      Runtime runtime{1};
      const HttpRequest request{.method = "GET", .url = "http://late.test:9/"};
      if (timed_out) {
        auto response = kav::testing::run_and_wait(runtime.get_executor(), [&]() {
          return send_http_request(request, {.timeout = 100ms});
        });
        ASSERT_FALSE(response);
        EXPECT_EQ(response.error().text(), timed_out_text);
      } else {
        boost::asio::co_spawn(runtime.get_executor(), send_http_request(request, {}),
                              boost::asio::detached);
        std::this_thread::sleep_for(100ms);  // the request now waits for the lookup
      }
    }
    released->set_value();
    returned->get_future().wait();
    // The answer goes out just after the lookup returns; the sanitizer build reports it if it
    // reaches the runtime's remains.
    std::this_thread::sleep_for(100ms);
  }
  detail::set_name_lookup({});
}

// The lookup answers while its runtime is being destroyed, after the destruction began and
// before the lookup's channel is shut down: the answer reaches nothing of the runtime.
TEST(NameLookup, AnAnswerWhileTheRuntimeEndsTouchesNothingOfIt) {
  // Its owner is the lookup's thread at the end: it goes when that thread has answered.
  struct SetOnExit {
    std::promise<void> ended;
    ~SetOnExit() { ended.set_value(); }
  };
  auto thread_end = std::make_shared<SetOnExit>();
  std::future<void> thread_ended = thread_end->ended.get_future();
  auto called = std::make_shared<std::promise<void>>();
  auto released = std::make_shared<std::promise<void>>();
  std::shared_future<void> release = released->get_future().share();
  detail::set_name_lookup([called, release, thread_end](const std::string&, std::uint16_t port) {
    called->set_value();
    release.wait();
    return detail::system_name_lookup("127.0.0.1", port);
  });
  auto runtime = std::make_unique<Runtime>(1);
  boost::asio::co_spawn(boost::asio::make_strand(runtime->get_executor()),
                        send_http_request({.method = "GET", .url = "http://late.test:9/"}, {}),
                        [](std::exception_ptr, const Result<HttpResponse>&) {
                          ADD_FAILURE() << "the request ended";
                        });
  called->get_future().wait();
  detail::set_name_lookup({});
  thread_end.reset();
  kav::testing::on_context_shutdown(runtime->context(), [&] {
    released->set_value();
    thread_ended.wait();
  });
  runtime.reset();
}

// A process started while a request is open does not hold its connection: WebKit's
// processes keep every descriptor they inherit, so ours are all close-on-exec.
TEST_F(HttpsClient, ChildProcessesInheritNoConnection) {
  kav::testing::DevBackend backend;
  // On a strand, as every request runs: its timer and its transfer share the stream.
  auto pending = boost::asio::co_spawn(
      boost::asio::make_strand(runtime_.get_executor()),
      send_http_request({.method = "GET", .url = backend.http_url() + "/_test/hang"},
                        {.timeout = 3s}),
      boost::asio::use_future);
  std::this_thread::sleep_for(500ms);  // the connection to loopback is open by then
  // A plain spawn, as WebKit's launcher does it: no descriptor is closed for the child.
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  const char* argv[] = {"/bin/sh", "-c", "ls -l /proc/$$/fd", nullptr};
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, "/bin/sh", &actions, nullptr, const_cast<char**>(argv), environ),
            0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string listing;
  char buffer[4096];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) listing.append(buffer, n);
  ::close(out[0]);
  ::waitpid(pid, nullptr, 0);
  EXPECT_EQ(listing.find("socket:"), std::string::npos) << listing;
  EXPECT_NE(listing.find("0 -> "), std::string::npos) << listing;
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
}

TEST_F(HttpsClient, ConnectionRefusedIsAnError) {
  std::optional<int> port;
  {
    kav::testing::DevBackend backend;
    port = backend.port();
  }
  auto response = send({.method = "GET", .url = fmt::format("http://127.0.0.1:{}/", *port)});
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().text(), "Connection refused");
}

TEST_F(HttpsClient, VerifiesTheServerAgainstTheTrustedRootsAndTheHostName) {
  const auto certs = kav::testing::TestCertificates::make("DNS:localhost");
  kav::testing::DevBackend backend(
      {.args = {"--tls-cert", certs.server_pem.string(), "--tls-key", certs.server_key.string()}});
  const auto get = [&](const std::string& host) {
    return send({.method = "GET", .url = backend.https_url(host) + "/_test/status/200"});
  };
  // Not one of the built-in roots.
  auto untrusted = get("localhost");
  ASSERT_FALSE(untrusted);
  EXPECT_NE(untrusted.error().text().find("certificate verify failed"), std::string::npos)
      << untrusted.error().text();

  ASSERT_TRUE(tls::set_extra_roots(certs.ca_text()));
  auto trusted = get("localhost");
  ASSERT_TRUE(trusted) << trusted.error().text();
  EXPECT_EQ(trusted->status, 200u);
  // The certificate names localhost, not the address.
  auto wrong_name = get("127.0.0.1");
  ASSERT_FALSE(wrong_name);
  EXPECT_NE(wrong_name.error().text().find("IP address mismatch"), std::string::npos)
      << wrong_name.error().text();
}

TEST(HttpsStatus, OwnReasonPhrases) {
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(413), "413 Payload Too Large");
  EXPECT_EQ(status_text(422), "422 Unprocessable Entity");
  EXPECT_EQ(status_text(418), "418 I'm a teapot");
  EXPECT_EQ(status_text(500), "500 Internal Server Error");
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
  EXPECT_EQ(status_text(299), "299 <unknown status code>");
}

}  // namespace
}  // namespace kav::net
