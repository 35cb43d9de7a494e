#include "session/clipboard/clipboard_sync.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include <boost/asio/thread_pool.hpp>

#include "platform/clipboard/fake_clipboard.h"
#include "rtc/fake_peer_connection.h"
#include "session/clipboard/clipboard_messages.h"
#include "support/async_testing.h"

namespace kav::session {
namespace {

using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds within = 5s) {
  for (auto end = std::chrono::steady_clock::now() + within; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(2ms)) {
    if (done()) return true;
  }
  return done();
}

// The worker's clipboard: forwards to a fake the test keeps, and says when the worker let
// it go (the worker thread ended).
class SharedClipboard final : public platform::Clipboard {
 public:
  SharedClipboard(std::shared_ptr<platform::FakeClipboard> fake,
                  std::shared_ptr<std::atomic<bool>> closed)
      : fake_(std::move(fake)), closed_(std::move(closed)) {}
  ~SharedClipboard() override { closed_->store(true); }
  Result<std::optional<std::string>> get_text() override { return fake_->get_text(); }
  Status set_text(std::string_view text) override { return fake_->set_text(text); }
  void abandon_reads() override { fake_->abandon_reads(); }

 private:
  std::shared_ptr<platform::FakeClipboard> fake_;
  std::shared_ptr<std::atomic<bool>> closed_;
};

std::optional<std::string> ask(const ClipboardRequestSender& requests) {
  auto answer = requests.get_text();
  EXPECT_TRUE(answer.has_value());
  return answer ? answer->get().text : std::nullopt;
}

TEST(ClipboardMessages, ReadAndWrite) {
  EXPECT_EQ(write_clipboard_message(ClipboardToggle{true}),
            R"({"type":"clipboard_toggle","enabled":true})");
  EXPECT_EQ(write_clipboard_message(ClipboardText{"a\"\u00e9", 17}),
            R"({"type":"clipboard_text","text":"a\"é","timestamp":17})");
  auto text =
      read_clipboard_message(R"({"timestamp":1,"x":{},"text":"t","type":"clipboard_text"})");
  ASSERT_TRUE(text.has_value()) << text.error().long_form();
  EXPECT_EQ(std::get<ClipboardText>(*text).text, "t");
  for (const char* bad : {
           R"({"type":"clipboard_text","text":"t"})",
           R"({"type":"clipboard_text","text":"t","timestamp":-1})",
           R"({"type":"clipboard_text","text":"t","timestamp":1.5})",
           R"({"type":"clipboard_toggle","enabled":"true"})",
           R"({"type":"clipboard_toggle","enabled":true,"enabled":false})",
           R"({"type":"clipboard_image","enabled":true})",
           R"({"enabled":true})",
           "not json",
       }) {
    EXPECT_FALSE(read_clipboard_message(bad).has_value()) << bad;
  }
  EXPECT_GT(clipboard_timestamp_now(), 1700000000000U);
}

TEST(ClipboardWorker, ServesRequestsAndEndsWithItsSender) {
  auto fake = std::make_shared<platform::FakeClipboard>();
  auto closed = std::make_shared<std::atomic<bool>>(false);
  int opens = 0;
  auto requests = start_clipboard_worker_on([&]() -> Result<std::unique_ptr<platform::Clipboard>> {
    // The first open fails (no display yet): that request fails, the next one opens again.
    if (++opens == 1) return fail("no X display");
    return std::unique_ptr<platform::Clipboard>(std::make_unique<SharedClipboard>(fake, closed));
  });
  ASSERT_TRUE(requests.has_value());
  fake->put("before");
  EXPECT_EQ(ask(**requests), std::nullopt);
  EXPECT_EQ(ask(**requests), "before");

  ASSERT_TRUE((*requests)->set_text("from technician"));
  EXPECT_EQ(ask(**requests), "from technician");
  fake->fail_sets("held by another program");
  ASSERT_TRUE((*requests)->set_text("lost"));
  EXPECT_EQ(ask(**requests), "from technician");

  fake->fail_gets("held by another program");
  EXPECT_EQ(ask(**requests), std::nullopt);
  fake->fail_gets(std::nullopt);
  fake->put(std::string("bad \xff utf-8"));
  EXPECT_EQ(ask(**requests), std::nullopt);
  fake->put(std::nullopt);  // an image, say
  EXPECT_EQ(ask(**requests), std::nullopt);

  requests->reset();
  EXPECT_TRUE(eventually([&] { return closed->load(); }));
}

// A session's clipboard pieces over a fake clipboard and a fake kav-clipboard channel (no
// keys in this process: texts travel unsealed), with a short watcher period.
class ClipboardSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    channel_->emit_open();
    session_->clipboard_channel->value = peer::make_session_channel(channel_);
    auto requests =
        start_clipboard_worker_on([this]() -> Result<std::unique_ptr<platform::Clipboard>> {
          return std::unique_ptr<platform::Clipboard>(
              std::make_unique<SharedClipboard>(fake_, closed_));
        });
    ASSERT_TRUE(requests.has_value());
    requests_ = *requests;
    app::AgentRuntime state;
    state.live_session = session_;
    runtime_ = std::make_shared<app::SharedAgentRuntime>(std::move(state));
  }
  void TearDown() override {
    session_->stop->store(true);
    requests_.reset();
    handler_args_.requests.reset();
    EXPECT_TRUE(eventually([&] { return closed_->load(); }));  // the watcher let go too
  }

  void start_watcher() {
    start_clipboard_watcher({requests_, session_->stop, session_->clipboard_sync, last_,
                             *session_->clipboard_channel->value, io_.get_executor(), &pool_,
                             period});
  }
  ClipboardChannelArgs& handler_args() {
    handler_args_ = {requests_, session_->clipboard_sync, last_, session_->clipboard_allowed};
    return handler_args_;
  }
  void incoming(std::string_view text) { handle_clipboard_message(handler_args_, text); }

  // Texts the watcher sent, in order.
  std::vector<std::string> sent_texts() const {
    std::vector<std::string> out;
    for (const auto& message : channel_->sent()) {
      auto read = read_clipboard_message(message);
      if (read && std::holds_alternative<ClipboardText>(*read)) {
        out.push_back(std::get<ClipboardText>(*read).text);
      }
    }
    return out;
  }
  // Lets the watcher run a few more cycles.
  void let_cycles_pass(int cycles = 4) {
    const int reads = fake_->reads();
    EXPECT_TRUE(eventually([&] { return fake_->reads() >= reads + cycles; }));
  }
  std::optional<std::string> last() {
    std::lock_guard lock(last_->mutex);
    return last_->text;
  }
  void toggle(bool enabled) {
    testing::run_and_wait(io_.get_executor(),
                          [&]() { return toggle_clipboard_sync(*runtime_, enabled); });
  }

  static constexpr std::chrono::milliseconds period{3};
  boost::asio::thread_pool io_{2};
  BlockingPool pool_;
  std::shared_ptr<rtc::FakeDataChannel> channel_ =
      std::make_shared<rtc::FakeDataChannel>("kav-clipboard", rtc::EventPoster(io_.get_executor()));
  std::shared_ptr<HostSession> session_ = std::make_shared<HostSession>("s-1", nullptr, true);
  std::shared_ptr<platform::FakeClipboard> fake_ = std::make_shared<platform::FakeClipboard>();
  std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<LastClipboardText> last_ = std::make_shared<LastClipboardText>();
  std::shared_ptr<ClipboardRequestSender> requests_;
  ClipboardChannelArgs handler_args_;
  std::shared_ptr<app::SharedAgentRuntime> runtime_;
};

TEST_F(ClipboardSyncTest, WatcherSendsChangesAfterItsBaseline) {
  fake_->put("already there");
  start_watcher();
  EXPECT_TRUE(eventually([&] { return last() == "already there"; }));
  let_cycles_pass();
  EXPECT_TRUE(channel_->sent().empty());  // the baseline is not sent

  fake_->put("copied \u00e9");
  EXPECT_TRUE(eventually([&] { return sent_texts().size() == 1; }));
  auto message = read_clipboard_message(channel_->sent()[0]);
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(std::get<ClipboardText>(*message).text, "copied \u00e9");
  EXPECT_GT(std::get<ClipboardText>(*message).timestamp, 1700000000000U);

  // No text (an image) changes nothing; the same text again is not new.
  fake_->put(std::nullopt);
  let_cycles_pass();
  fake_->put("copied \u00e9");
  let_cycles_pass();
  EXPECT_EQ(sent_texts().size(), 1U);

  // The size bounds: 65536 bytes go, 65537 and empty do not, but are remembered.
  const std::string most(65536, 'm');
  fake_->put(most);
  EXPECT_TRUE(eventually([&] { return sent_texts().size() == 2; }));
  EXPECT_TRUE(sent_texts()[1] == most);
  fake_->put(std::string(65537, 'l'));
  EXPECT_TRUE(eventually([&] { return last() && last()->size() == 65537; }));
  let_cycles_pass();
  fake_->put("");
  EXPECT_TRUE(eventually([&] { return last() == ""; }));
  let_cycles_pass();
  EXPECT_EQ(sent_texts().size(), 2U);

  // A failing send is ignored; the text stays remembered and is not sent again.
  channel_->fail_sends(Error("data channel is not open"));
  fake_->put("while closed");
  EXPECT_TRUE(eventually([&] { return last() == "while closed"; }));
  let_cycles_pass();  // the send that failed is behind us
  channel_->fail_sends(std::nullopt);
  let_cycles_pass();
  EXPECT_EQ(sent_texts().size(), 2U);

  // Stop: the watcher reads no more.
  session_->stop->store(true);
  std::this_thread::sleep_for(period * 5);
  const int reads = fake_->reads();
  std::this_thread::sleep_for(period * 10);
  EXPECT_EQ(fake_->reads(), reads);
}

TEST_F(ClipboardSyncTest, TechnicianTextIsWrittenAndNotEchoed) {
  handler_args();
  fake_->put("local");
  start_watcher();
  EXPECT_TRUE(eventually([&] { return last() == "local"; }));

  incoming(R"({"type":"clipboard_text","text":"from technician","timestamp":5})");
  EXPECT_EQ(last(), "from technician");
  EXPECT_TRUE(eventually([&] { return fake_->text() == "from technician"; }));
  let_cycles_pass();
  EXPECT_TRUE(channel_->sent().empty());

  // The local user copies something else: that goes out.
  fake_->put("local again");
  EXPECT_TRUE(eventually([&] { return sent_texts() == std::vector<std::string>{"local again"}; }));

  // Invalid messages change nothing.
  incoming(R"({"type":"clipboard_text","text":"no timestamp"})");
  incoming("not json");
  EXPECT_EQ(last(), "local again");
}

TEST_F(ClipboardSyncTest, SwitchedOffNothingFlowsAndTheBaselineIsNew) {
  handler_args();
  start_watcher();
  fake_->put("a");
  EXPECT_TRUE(eventually([&] { return last() == "a"; }));

  toggle(false);
  EXPECT_EQ(channel_->sent(),
            std::vector<std::string>{R"({"type":"clipboard_toggle","enabled":false})"});
  EXPECT_FALSE(session_->clipboard_sync->load());
  std::this_thread::sleep_for(period * 5);
  const int reads = fake_->reads();
  fake_->put("copied while off");
  incoming(R"({"type":"clipboard_text","text":"technician while off","timestamp":1})");
  std::this_thread::sleep_for(period * 10);
  EXPECT_EQ(fake_->reads(), reads);  // the clipboard is not even read
  EXPECT_EQ(last(), "a");
  EXPECT_TRUE(fake_->sets().empty());

  // The technician cannot switch on what the local user switched off.
  incoming(R"({"type":"clipboard_toggle","enabled":true})");
  EXPECT_FALSE(session_->clipboard_sync->load());

  // On again: what was copied meanwhile is the new baseline, not sent.
  toggle(true);
  EXPECT_TRUE(session_->clipboard_sync->load());
  EXPECT_TRUE(eventually([&] { return last() == "copied while off"; }));
  let_cycles_pass();
  EXPECT_TRUE(sent_texts().empty());

  // While the user allows it, the technician may pause and resume.
  incoming(R"({"type":"clipboard_toggle","enabled":false})");
  EXPECT_FALSE(session_->clipboard_sync->load());
  incoming(R"({"type":"clipboard_toggle","enabled":true})");
  EXPECT_TRUE(session_->clipboard_sync->load());
  EXPECT_EQ(channel_->sent().size(), 2U);  // only the user's toggles went out
}

// The customer's text from before the technician's never goes out, whether the watcher's
// read overlapped the technician's write or followed a write that failed.
TEST_F(ClipboardSyncTest, ReadOverlappingTheTechniciansWriteSendsNothing) {
  handler_args();
  fake_->put("customer's baseline");
  start_watcher();
  EXPECT_TRUE(eventually([&] { return last() == "customer's baseline"; }));

  fake_->hold_reads();
  ASSERT_TRUE(fake_->wait_until_read_held(5s));
  incoming(R"({"type":"clipboard_text","text":"from technician","timestamp":5})");
  fake_->release_reads();  // that read answers the baseline; the write comes after it
  EXPECT_TRUE(eventually([&] { return fake_->text() == "from technician"; }));
  let_cycles_pass();
  EXPECT_TRUE(channel_->sent().empty());
  EXPECT_EQ(last(), "from technician");

  fake_->put("copied by the user");
  EXPECT_TRUE(
      eventually([&] { return sent_texts() == std::vector<std::string>{"copied by the user"}; }));
}

TEST_F(ClipboardSyncTest, ReadAfterAFailedWriteIsANewBaseline) {
  handler_args();
  fake_->put("customer's baseline");
  start_watcher();
  EXPECT_TRUE(eventually([&] { return last() == "customer's baseline"; }));

  fake_->fail_sets("held by another program");
  incoming(R"({"type":"clipboard_text","text":"from technician","timestamp":5})");
  // At most one read was queued before the write: the later ones follow its failure.
  let_cycles_pass();
  EXPECT_EQ(last(), "customer's baseline");
  let_cycles_pass();
  EXPECT_TRUE(channel_->sent().empty());

  fake_->fail_sets(std::nullopt);
  fake_->put("copied by the user");
  EXPECT_TRUE(
      eventually([&] { return sent_texts() == std::vector<std::string>{"copied by the user"}; }));
}

TEST_F(ClipboardSyncTest, SessionCloseDoesNotWaitOnARead) {
  install_clipboard_channel(*channel_, handler_args());
  fake_->put("text");
  fake_->hold_reads();  // an owner that does not answer
  start_watcher();
  ASSERT_TRUE(fake_->wait_until_read_held(5s));

  // The close: stop, then the handlers go.
  session_->stop->store(true);
  channel_->set_on_message(nullptr);
  requests_.reset();
  handler_args_.requests.reset();
  // The worker let its clipboard go while the owner still held the read.
  EXPECT_TRUE(eventually([&] { return closed_->load(); }));
  fake_->release_reads();
}

TEST(ClipboardToggleCommand, RefusedAtConsentAndWithoutSession) {
  boost::asio::thread_pool io{1};
  // No live session: nothing happens.
  auto empty = std::make_shared<app::SharedAgentRuntime>(app::AgentRuntime{});
  testing::run_and_wait(io.get_executor(), [&]() { return toggle_clipboard_sync(*empty, true); });

  // Refused at consent: the technician's toggle cannot switch it on, the user's can.
  auto session = std::make_shared<HostSession>("s", nullptr, false);
  auto last = std::make_shared<LastClipboardText>();
  ClipboardChannelArgs args{nullptr, session->clipboard_sync, last, session->clipboard_allowed};
  handle_clipboard_message(args, R"({"type":"clipboard_toggle","enabled":true})");
  EXPECT_FALSE(session->clipboard_sync->load());
  // Without a permission cell the technician can only switch off.
  session->clipboard_sync->store(true);
  ClipboardChannelArgs bare{nullptr, session->clipboard_sync, last, nullptr};
  handle_clipboard_message(bare, R"({"type":"clipboard_toggle","enabled":true})");
  handle_clipboard_message(bare, R"({"type":"clipboard_toggle","enabled":false})");
  EXPECT_FALSE(session->clipboard_sync->load());
  handle_clipboard_message(bare, R"({"type":"clipboard_toggle","enabled":true})");
  EXPECT_FALSE(session->clipboard_sync->load());

  app::AgentRuntime state;
  state.live_session = session;
  auto runtime = std::make_shared<app::SharedAgentRuntime>(std::move(state));
  testing::run_and_wait(io.get_executor(), [&]() { return toggle_clipboard_sync(*runtime, true); });
  EXPECT_TRUE(session->clipboard_sync->load());
  EXPECT_TRUE(session->clipboard_allowed->load());
  handle_clipboard_message(args, R"({"type":"clipboard_toggle","enabled":false})");
  handle_clipboard_message(args, R"({"type":"clipboard_toggle","enabled":true})");
  EXPECT_TRUE(session->clipboard_sync->load());
  io.join();
}

}  // namespace
}  // namespace kav::session
