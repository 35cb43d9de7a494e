/*
 * Exercises the WebSocket client against a local backend process that the tests steer with
 * commands. The fixture's helpers run one coroutine on the runtime and hand its result back to the
 * test thread. Tests typically connect, wait for the backend's counter to show the connection,
 * send a command and then check what read() returns or what the backend recorded.
 */
#include "core/net/websocket_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "core/async/runtime.h"
#include "core/net/http_client.h"
#include "core/net/tls_context.h"
#include "support/async_testing.h"
#include "support/dev_backend_testing.h"
#include "support/tls_testing.h"

namespace kav::net {
namespace {

using ReadResult = Result<std::optional<WebSocketMessage>>;

class WebSocketClient : public ::testing::Test {
 protected:
  std::string raw_url() const {
    return fmt::format("ws://127.0.0.1:{}/raw/socket.io/?EIO=4&transport=websocket",
                       backend_.port());
  }
  // The lambdas in these helpers capture by reference, which relies on run_and_wait returning only
  // after the coroutine has finished.
  Result<WebSocket> connect(const std::string& url, WebSocketOptions options = {}) {
    return kav::testing::run_and_wait(
        runtime_.get_executor(), [&]() { return WebSocket::connect(url, options, std::nullopt); });
  }
  ReadResult read(WebSocketReader& reader) {
    return kav::testing::run_and_wait(runtime_.get_executor(), [&]() { return reader.read(); });
  }
  Status write(WebSocketWriter& writer, std::string text) {
    return kav::testing::run_and_wait(runtime_.get_executor(),
                                      [&]() { return writer.write_text(text); });
  }
  void TearDown() override { ASSERT_TRUE(tls::set_extra_roots("")); }

  Runtime runtime_{2};
  kav::testing::DevBackend backend_;
};

TEST_F(WebSocketClient, UpgradeCarriesOnlyTheStandardHeaders) {
  auto ws = connect(raw_url());
  ASSERT_TRUE(ws) << ws.error().text();
  backend_.wait_for("raw_connects", 1);
  auto upgrade = backend_.state()["raw"]["upgrade"];
  EXPECT_EQ(upgrade["target"], "/raw/socket.io/?EIO=4&transport=websocket");
  // Comparing the whole set makes an extra header fail as well as a missing one, for example
  // Sec-WebSocket-Extensions if compression were ever offered. A set hides order and repeats.
  std::set<std::string> names;
  for (const auto& h : upgrade["headers"]) names.insert(h[0].get<std::string>());
  EXPECT_EQ(names, (std::set<std::string>{"Host", "Upgrade", "Connection", "Sec-WebSocket-Key",
                                          "Sec-WebSocket-Version"}));
  // Also fixes the position: Host comes first, and it carries the port because the URL names one.
  EXPECT_EQ(upgrade["headers"][0][1], fmt::format("127.0.0.1:{}", backend_.port()));
}

TEST_F(WebSocketClient, MessagesBothWaysAndControlFramesSeen) {
  // Atomic because the callback runs on a runtime thread while the test thread reads the count.
  // Declared before ws, so it outlives the handle whose callback refers to it.
  std::atomic<int> control_frames{0};
  auto ws = connect(raw_url(), {.on_control = [&] { ++control_frames; }});
  ASSERT_TRUE(ws);
  auto [reader, writer] = ws->split();
  backend_.wait_for("raw_connects", 1);
  ASSERT_TRUE(write(writer, "40"));
  backend_.wait_for("raw_received", 1);
  EXPECT_EQ(backend_.state()["raw"]["received"][0]["text"], "40");

  backend_.command({{"cmd", "raw_ping"}});
  // Queued while no read is pending. The first read therefore meets the ping and goes on to this
  // binary message, leaving the text message for the second read.
  backend_.command({{"cmd", "raw_send"}, {"hex", "0102"}, {"binary", true}});
  backend_.command({{"cmd", "raw_send"}, {"text", "2"}});
  auto binary = read(reader);
  ASSERT_TRUE(binary && *binary);
  EXPECT_FALSE((*binary)->text);
  EXPECT_EQ((*binary)->data, std::string("\x01\x02"));
  EXPECT_EQ(control_frames.load(), 1);  // the ping, met by the read before the binary message
  auto text = read(reader);
  ASSERT_TRUE(text && *text);
  EXPECT_TRUE((*text)->text);
  // Exactly "2" also shows that the first read left none of its bytes in the shared buffer.
  EXPECT_EQ((*text)->data, "2");
}

TEST_F(WebSocketClient, EndingsOfTheMessageStream) {
  // With clean_close the read must succeed with an empty optional. Without it the read must fail,
  // and an empty error means that the text is not compared.
  struct Case {
    nlohmann::json command;
    bool clean_close;
    std::string error{};  // when it matters
  };
  // Only raw_close ends cleanly. The last case sends 100 bytes against the limit of 64 set in the
  // loop, while the invalid text is far below that limit and so fails for its content alone.
  const std::vector<Case> cases = {
      {{{"cmd", "raw_close"}}, true},
      {{{"cmd", "raw_terminate"}}, false},
      {{{"cmd", "raw_end"}}, false},
      {{{"cmd", "raw_send"}, {"hex", "c328"}}, false},  // invalid UTF-8 in a text message
      {{{"cmd", "raw_send"}, {"text", std::string(100, 'x')}},
       false,
       "a message larger than 64 bytes"},
  };
  int connects = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command.dump());
    auto ws = connect(raw_url(), {.max_message = 64});
    ASSERT_TRUE(ws);
    // The backend serves all cases and its counter keeps growing, so the second case waits for 2,
    // the third for 3. The command then goes out once this case's connection has been counted.
    backend_.wait_for("raw_connects", ++connects);
    auto [reader, writer] = ws->split();
    backend_.command(c.command);
    auto result = read(reader);
    if (c.clean_close) {
      ASSERT_TRUE(result) << result.error().text();
      EXPECT_FALSE(*result);
    } else {
      ASSERT_FALSE(result);
      if (!c.error.empty()) {
        EXPECT_EQ(result.error().text(), c.error);
      }
    }
  }
}

TEST_F(WebSocketClient, AbortEndsAPendingRead) {
  auto ws = connect(raw_url());
  ASSERT_TRUE(ws);
  auto [reader, writer] = ws->split();
  // The close is queued on the strand before the read and the write start, so both meet a closed
  // socket and must fail instead of waiting.
  ws->abort();
  EXPECT_FALSE(read(reader));
  EXPECT_FALSE(write(writer, "3"));
}

TEST_F(WebSocketClient, SecureConnectionWithATestRoot) {
  const auto certs = kav::testing::TestCertificates::make("IP:127.0.0.1");
  kav::testing::DevBackend tls_backend(
      {.args = {"--tls-cert", certs.server_pem.string(), "--tls-key", certs.server_key.string()}});
  const std::string url = fmt::format("wss://127.0.0.1:{}/raw/socket.io/", tls_backend.port());
  // Must fail before the test root is added; this shows that the later success comes from the
  // added root and not from skipped verification.
  EXPECT_FALSE(connect(url));
  ASSERT_TRUE(tls::set_extra_roots(certs.ca_text()));
  auto ws = connect(url);
  ASSERT_TRUE(ws) << ws.error().text();
  auto [reader, writer] = ws->split();
  ASSERT_TRUE(write(writer, "hello"));
  tls_backend.wait_for("raw_received", 1);
}

TEST_F(WebSocketClient, ConnectDeadline) {
  auto result = kav::testing::run_and_wait(runtime_.get_executor(), [&]() {
    // The deadline is an absolute time covering every step of connect(). Whichever step it
    // interrupts, the error must be the one shared text and not the message of the underlying
    // error code.
    return WebSocket::connect(fmt::format("ws://127.0.0.1:{}/hang/socket.io/", backend_.port()), {},
                              std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
  });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), timed_out_text);
}

}  // namespace
}  // namespace kav::net
