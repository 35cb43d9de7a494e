// Our layer against headless Chromium, each in a network namespace of its own.

#include <sched.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "core/log.h"
#include "rtc/peer_connection_gst.h"
#include "rtc/testing/browser_testing.h"
#include "rtc/testing/h264_testing.h"
#include "rtc/testing/netns_testing.h"
#include "rtc/testing/peer_side_testing.h"
#include "rtc/testing/rtc_testing.h"

namespace kav::rtc {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::Side;
using testing::wait_until;

// The video track that connect_as_offerer adds before it creates an offer. The codec line ends up
// in the negotiated description, so the access units written by feed have to fit it.
const VideoTrackInit desktop_track{
    {"video/H264", 90000, 0,
     "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f"},
    "kav-desktop",
    "kav-stream"};
// One data channel is made for each name before the offer, and the tests match a message to its
// channel by this name alone, so the names have to differ.
const std::vector<std::string> labels{"kav-input", "kav-control", "kav-clipboard", "kav-file"};

// Reads the page below KAV_SOURCE_DIR, or below the working directory when the variable is unset.
// A file that cannot be opened gives an empty string, which shows only later, when launch_browser
// gets no "ready" message.
std::string read_page() {
  const char* source = std::getenv("KAV_SOURCE_DIR");
  const std::filesystem::path path =
      std::filesystem::path(source ? source : ".") / "src/rtc/testdata/browser_peer.html";
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Keeps letters and digits and turns each other byte into a percent sign and two hex digits, so an
// empty config "{}" becomes "%7B%7D". The unsigned char matters: a byte above 127 would be
// negative as a plain char, outside what isalnum accepts.
std::string url_encode(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Writes an absent optional as an explicit null, so the page finds all four keys whatever the
// candidate carries.
json candidate_json(const IceCandidateInit& c) {
  json j = {{"candidate", c.candidate}};
  j["sdpMid"] = c.sdp_mid ? json(*c.sdp_mid) : json(nullptr);
  j["sdpMLineIndex"] = c.sdp_mline_index ? json(*c.sdp_mline_index) : json(nullptr);
  j["usernameFragment"] = c.username_fragment ? json(*c.username_fragment) : json(nullptr);
  return j;
}

// The reverse of candidate_json. A key that is missing, null or of another type leaves its
// optional unset; a negative m-line index is not an unsigned number and is ignored too. A missing
// candidate text becomes empty, which add_ice_candidate takes as the end of the candidates.
IceCandidateInit candidate_from(const json& j) {
  IceCandidateInit c;
  c.candidate = j.value("candidate", "");
  if (j.contains("sdpMid") && j["sdpMid"].is_string()) c.sdp_mid = j["sdpMid"].get<std::string>();
  if (j.contains("sdpMLineIndex") && j["sdpMLineIndex"].is_number_unsigned()) {
    c.sdp_mline_index = j["sdpMLineIndex"].get<std::uint16_t>();
  }
  if (j.contains("usernameFragment") && j["usernameFragment"].is_string()) {
    c.username_fragment = j["usernameFragment"].get<std::string>();
  }
  return c;
}

// Adds user and system time over all threads of this process; the browser is a child process and
// is not counted. With 3 s and 600000 us of user time and 1 s and 700000 us of system time the
// result is 4 + 1.3 = 5.3.
double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Every thread of this process on one processor (threads started meanwhile inherit it), as
// long as it lives: the stack's thread then hands texts over well behind the SCTP decoder.
class OneProcessor {
 public:
  OneProcessor() {
    sched_getaffinity(0, sizeof saved_, &saved_);
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &saved_)) {
        CPU_SET(cpu, &one);
        break;
      }
    }
    apply(one);
  }
  ~OneProcessor() { apply(saved_); }
  OneProcessor(const OneProcessor&) = delete;
  OneProcessor& operator=(const OneProcessor&) = delete;

 private:
  static void apply(const cpu_set_t& set) {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      sched_setaffinity(std::stoi(task.path().filename().string()), sizeof set, &set);
    }
  }
  cpu_set_t saved_;
};

class RtcBrowser : public ::testing::Test {
 protected:
  struct LocalCandidate {
    std::chrono::steady_clock::time_point at;
    std::string text;
  };

  // A skip or a failed ASSERT leaves the later members empty, and TearDown still runs after it, so
  // TearDown has to cope with null pointers.
  void SetUp() override {
    if (!testing::running_as_root()) GTEST_SKIP() << "needs root for its network namespaces";
    chromium_ = testing::find_chromium();
    if (!chromium_) GTEST_SKIP() << "chromium is not installed";
    auto pair = testing::NetnsPair::create(/*shared=*/false);
    ASSERT_TRUE(pair.has_value()) << pair.error().long_form();
    net_ = std::move(*pair);
    // Entered before the runtime and the page server exist: on Linux a new thread or socket
    // belongs to the network namespace of the thread that creates it.
    ASSERT_TRUE(net_->enter_a().has_value());
    runtime_ = std::make_unique<testing::TestRuntime>(2);
    server_ = std::make_unique<testing::PageServer>(net_->address_a, read_page());
    // The process id and the counter keep the profiles of parallel runs and of successive tests
    // apart. The log names are built from this path as well.
    profile_ = std::filesystem::temp_directory_path() /
               fmt::format("kav-rtc-chromium-{}-{}", getpid(), counter_++);
  }

  void TearDown() override {
    // The pump thread uses the connection, the runtime and the server, so it ends before any of
    // them is touched. It looks at the flag at least after each 100 ms wait for a candidate.
    stop_pump_ = true;
    if (pump_.joinable()) pump_.join();
    // close is a coroutine and needs the runtime, so it runs to its end before runtime_ is reset
    // further down.
    if (side_.pc) runtime_->run(side_.pc->close());
    side_.release();
    // Printed while the server still exists, because it holds the page's messages. Only logs,
    // states and tracks are shown, which leaves out the bulky statistics and descriptions.
    if (HasFailure() && server_) {
      for (const auto& m : server_->received()) {
        const auto type = m.value("type", "");
        if (type == "log" || type == "state" || type == "track") {
          std::printf("page: %s\n", m.dump().c_str());
        }
      }
    }
    // The processes go before the namespaces they run in, and the browser goes before its profile
    // directory is deleted, since it writes there.
    browser_.reset();
    turn_.reset();
    server_.reset();
    runtime_.reset();
    net_.reset();
    // With an error code the removals do not throw when a path does not exist, as after a skipped
    // test.
    std::error_code ec;
    std::filesystem::remove_all(profile_, ec);
    // The browser's and the relay's logs stay only for a failed test.
    if (!HasFailure()) {
      std::filesystem::remove(profile_.string() + ".log", ec);
      std::filesystem::remove(profile_.string() + ".turn.log", ec);
    } else {
      std::printf("browser log: %s.log\n", profile_.c_str());
    }
  }

  // Passes the mode and config to the page in its URL and returns once the page has reported
  // "ready", so a test can send to the page right afterwards.
  void launch_browser(const std::string& mode, const json& config = json::object()) {
    const std::string url = fmt::format("http://{}:{}/page.html?mode={}&config={}", net_->address_a,
                                        server_->port(), mode, url_encode(config.dump()));
    std::vector<std::string> argv{
        "ip", "netns", "exec", net_->b(), *chromium_, "--headless=new", "--disable-gpu",
        "--no-first-run", "--no-default-browser-check", "--disable-extensions",
        "--disable-background-networking", "--disable-component-update", "--disable-sync",
        "--mute-audio", "--autoplay-policy=no-user-gesture-required",
        // Raw host candidates instead of mDNS names libnice cannot resolve.
        "--disable-features=WebRtcHideLocalIpsWithMdns", "--user-data-dir=" + profile_.string(),
        url};
    // Chromium refuses to run as root with its sandbox on. Index 5 is the place right after the
    // executable: "ip", "netns", "exec", the namespace and the Chromium path take 0 to 4, and an
    // option put earlier would go to ip instead.
    if (testing::running_as_root()) argv.insert(argv.begin() + 5, "--no-sandbox");
    auto child = testing::ChildProcess::spawn(argv, profile_.string() + ".log");
    ASSERT_TRUE(child.has_value()) << child.error().long_form();
    browser_ = std::move(*child);
    ASSERT_TRUE(server_->next_of_type("ready", 60s).has_value()) << "the page never loaded";
  }

  void make_connection(Configuration configuration = testing::test_configuration()) {
    auto pc = create_gst_peer_connection(runtime_->executor(), std::move(configuration));
    ASSERT_TRUE(pc.has_value()) << pc.error().long_form();
    side_.pc = *pc;
    side_.record_states();
    side_.pc->set_on_local_candidate([this](std::optional<IceCandidateInit> c) {
      if (!c) return;
      local_candidates_.add({std::chrono::steady_clock::now(), c->candidate});
      server_->send({{"type", "candidate"}, {"candidate", candidate_json(*c)}});
    });
  }

  // Page candidates go to our connection once it has the page's description.
  void start_candidate_pump() {
    // Started only after set_remote_description has succeeded, because add_ice_candidate refuses
    // candidates before that and each refusal fails the test. The 100 ms wait keeps the loop from
    // blocking TearDown's join for long.
    pump_ = std::thread([this] {
      while (!stop_pump_) {
        auto message = server_->next_of_type("candidate", 100ms);
        if (!message) continue;
        IceCandidateInit candidate = candidate_from((*message)["candidate"]);
        auto pc = side_.pc;
        // The lambda is a coroutine, so its captures live in the closure and not in the
        // coroutine's frame. The closure is a temporary that lasts until run has returned, which
        // is long enough.
        auto added = runtime_->run([pc, candidate]() -> asio::awaitable<Status> {
          IceCandidateInit copy = candidate;
          co_return co_await pc->add_ice_candidate(copy);
        }());
        // The outer check covers run itself giving no result, the inner one the Status returned by
        // the connection.
        if (!added || !*added) ADD_FAILURE() << "a browser candidate was refused";
      }
    });
  }

  // Our layer offers video and the four channels; the page answers.
  void connect_as_offerer(std::shared_ptr<LocalVideoTrack>& track) {
    auto added = side_.pc->add_video_track(desktop_track);
    ASSERT_TRUE(added.has_value()) << added.error().long_form();
    track = *added;
    track->set_on_keyframe_request([this](KeyframeRequest r) { side_.keyframe_requests.add(r); });
    for (const auto& label : labels) {
      auto channel = side_.pc->create_data_channel(label);
      ASSERT_TRUE(channel.has_value());
      side_.watch(*channel);
    }
    auto offer = runtime_->run(side_.pc->create_offer());
    ASSERT_TRUE(offer && offer->has_value());
    // The offer is queued before the local description is set: candidates follow it.
    server_->send({{"type", "offer"}, {"sdp", (*offer)->sdp}});
    SessionDescription local = **offer;
    auto set = runtime_->run(side_.pc->set_local_description(local));
    ASSERT_TRUE(set && set->has_value());
    auto answer = server_->next_of_type("answer", 30s);
    ASSERT_TRUE(answer.has_value()) << "no answer from the page";
    SessionDescription remote{SdpType::answer, (*answer)["sdp"].get<std::string>()};
    answer_arrived_ = std::chrono::steady_clock::now();
    auto applied = runtime_->run(side_.pc->set_remote_description(remote));
    ASSERT_TRUE(applied && applied->has_value()) << applied->error().long_form();
    start_candidate_pump();
    ASSERT_TRUE(
        wait_until([&] { return side_.states.contains(PeerConnectionState::connected); }, 30s));
  }

  // Whether our side's channel of that label is open within the usual wait.
  bool channel_opens(const std::string& label) {
    return wait_until([&] {
      auto c = side_.channel(label);
      return c && c->state() == DataChannelState::open;
    });
  }

  // Texts of the sizes the layer must carry go to the page, which checks each and reports
  // the size we announced; the page's own text of 64 KiB comes back whole, and a text
  // above what Chromium takes is refused here.
  void exchange_large_texts(const std::string& label) {
    ASSERT_TRUE(channel_opens(label));
    auto channel = side_.channel(label);
    const std::vector<std::size_t> sizes{65536, 65537, 200000, max_message_size};
    for (std::size_t size : sizes) {
      auto sent = channel->send(testing::large_text(size));
      ASSERT_TRUE(sent.has_value()) << size << ": " << sent.error().long_form();
    }
    for (std::size_t size : sizes) {
      auto report = server_->next(
          [&](const json& j) {
            return j.value("type", "") == "large" && j.value("length", 0u) == size;
          },
          20s);
      ASSERT_TRUE(report.has_value()) << "the page received no text of " << size << " bytes";
      EXPECT_TRUE((*report)["intact"].get<bool>()) << size;
      EXPECT_EQ((*report)["maxMessageSize"], received_message_size);
    }
    ASSERT_TRUE(wait_until([&] { return !side_.received_on(label).empty(); }, 20s));
    EXPECT_TRUE(side_.received_on(label).front() == testing::large_text(65536));
    auto refused = channel->send(testing::large_text(max_message_size + 1));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text(),
              "a message of 262145 bytes is larger than the 262144 bytes a data channel carries");
  }

  // Writes access units at 30 per second; after a keyframe request the next is a keyframe,
  // as the encoder does. Starts with the parameter sets and delta frames, so the browser
  // has to ask.
  std::jthread feed(const std::shared_ptr<LocalVideoTrack>& track,
                    const std::vector<std::vector<std::uint8_t>>& units) {
    // The thread refers to the caller's units without copying them, so they must outlive the
    // returned jthread. Declaring units before the feeder does that: the feeder is destroyed
    // first, and its destructor requests the stop and joins. At least two units are needed, since
    // units[1] is sent right after the parameter sets.
    return std::jthread([this, track, &units](std::stop_token stop) {
      (void)track->write_sample(testing::parameter_sets(units[0]), 0ms);
      std::size_t next = 1;
      std::size_t answered = 0;
      auto tick = std::chrono::steady_clock::now();
      while (!stop.stop_requested()) {
        // Requests that arrive between two ticks are answered together: if the count goes from 0
        // to 3, one keyframe is sent and answered becomes 3.
        if (side_.keyframe_requests.size() > answered) {
          answered = side_.keyframe_requests.size();
          next = 0;
        }
        (void)track->write_sample(units[next], 33ms);
        // Wraps to 1 and not to 0, so units[0] goes out only on request. With three units the
        // order is 1, 2, 1, 2, and after a request 0, 1, 2, 1.
        next = next + 1 < units.size() ? next + 1 : 1;
        // Advancing a fixed deadline keeps the pace steady, because the time spent in write_sample
        // is not added to the 33 ms.
        tick += 33ms;
        std::this_thread::sleep_until(tick);
      }
    });
  }

  // The page sends 2,000 texts of a NUL and five digits in one go: all arrive, in order.
  // With `one_processor`, our process (not the browser) runs on one processor.
  void receive_burst_of_texts_holding_a_nul(bool one_processor) {
    launch_browser("answerer");
    std::optional<OneProcessor> held;
    if (one_processor) held.emplace();
    make_connection();
    std::shared_ptr<LocalVideoTrack> track;
    connect_as_offerer(track);
    ASSERT_TRUE(channel_opens("kav-input"));
    std::vector<std::string> burst;
    for (int i = 0; i < 2000; ++i) burst.push_back(std::string(1, '\0') + fmt::format("{:05}", i));
    ASSERT_TRUE(side_.channel("kav-input")->send("nul-burst").has_value());
    wait_until([&] { return side_.received_on("kav-input").size() >= burst.size(); }, 30s);
    const auto received = side_.received_on("kav-input");
    EXPECT_EQ(received.size(), burst.size());
    EXPECT_TRUE(received == burst) << "the texts arrived, but not as sent";
  }

  // A TURN server (coturn) at `relay_`, an address of its own in the browser's namespace: a
  // relay address equal to the peer's or to ours is refused by coturn and by libnice.
  void start_relay(const std::string& user, const std::string& password) {
    auto turnserver = testing::find_turnserver();
    ASSERT_TRUE(turnserver.has_value());
    ASSERT_TRUE(net_->add_address_b(relay_).has_value());
    auto child = testing::ChildProcess::spawn(
        {"ip", "netns", "exec", net_->b(), *turnserver, "-n", "--listening-ip=" + relay_,
         "--relay-ip=" + relay_, "--listening-port=3478", "--lt-cred-mech",
         "--user=" + user + ":" + password, "--realm=kav.test", "--no-tls", "--no-dtls", "--no-cli",
         "--fingerprint", "--log-file=stdout"},
        profile_.string() + ".turn.log");
    ASSERT_TRUE(child.has_value()) << child.error().long_form();
    turn_ = std::move(*child);
    std::this_thread::sleep_for(500ms);
  }

  // The product's ICE policy with our relay as its ICE server: peer-reflexive pairs without
  // a wait, relay pairs after one second.
  Configuration product_configuration(const std::string& user, const std::string& password) {
    Configuration configuration = testing::test_configuration();
    configuration.ice_servers = {{{"turn:" + relay_ + ":3478?transport=udp"}, user, password}};
    configuration.setting_engine.prflx_acceptance_wait = 0ms;
    configuration.setting_engine.relay_acceptance_wait = 1s;
    return configuration;
  }

  // The page's configuration with the same relay.
  json browser_relay_configuration(const std::string& user, const std::string& password) const {
    return {{"iceServers", json::array({{{"urls", "turn:" + relay_ + ":3478?transport=udp"},
                                         {"username", user},
                                         {"credential", password}}})}};
  }

  // Our first relay candidate, once gathered.
  std::optional<LocalCandidate> relay_candidate() const {
    for (const auto& c : local_candidates_.get()) {
      if (c.text.find(" typ relay") != std::string::npos) return c;
    }
    return std::nullopt;
  }

  const std::string relay_ = "10.77.0.3";
  static inline int counter_ = 0;
  std::optional<std::string> chromium_;
  std::unique_ptr<testing::NetnsPair> net_;
  std::unique_ptr<testing::TestRuntime> runtime_;
  std::unique_ptr<testing::PageServer> server_;
  std::unique_ptr<testing::ChildProcess> browser_;
  std::unique_ptr<testing::ChildProcess> turn_;
  std::filesystem::path profile_;
  Side side_;
  testing::Recorder<LocalCandidate> local_candidates_;
  // When connect_as_offerer had the page's answer, just before setting it.
  std::chrono::steady_clock::time_point answer_arrived_;
  // Has to be joined before the fixture is destroyed, since destroying a joinable std::thread ends
  // the process.
  std::thread pump_;
  std::atomic<bool> stop_pump_{false};
};

TEST_F(RtcBrowser, OurOfferReachesChromiumWithVideoChannelsAndKeyframeRequests) {
  launch_browser("answerer");
  make_connection();
  std::shared_ptr<LocalVideoTrack> track;
  connect_as_offerer(track);
  EXPECT_TRUE(side_.states.contains(PeerConnectionState::connecting));

  // Every channel carries messages both ways, in order.
  for (const auto& label : labels) {
    ASSERT_TRUE(channel_opens(label));
    for (const char* text : {"h1", "h2", "h3"}) {
      ASSERT_TRUE(side_.channel(label)->send(text).has_value());
    }
  }
  for (const auto& label : labels) {
    std::vector<std::string> at_page;
    for (int i = 0; i < 3; ++i) {
      auto m = server_->next(
          [&](const json& j) { return j.value("type", "") == "message" && j["label"] == label; },
          10s);
      ASSERT_TRUE(m.has_value()) << label;
      at_page.push_back((*m)["data"]);
    }
    EXPECT_THAT(at_page, ElementsAre("h1", "h2", "h3")) << label;
    if (!wait_until([&] { return side_.received_on(label).size() == 2; })) {
      const bool page_opened =
          server_
              ->next(
                  [&](const json& j) {
                    return j.value("type", "") == "open" && j["label"] == label;
                  },
                  0s)
              .has_value();
      FAIL() << "the page's messages on " << label << " did not arrive; the page "
             << (page_opened ? "saw" : "did not see") << " the channel open";
    }
    EXPECT_THAT(side_.received_on(label), ElementsAre("b1", "b2")) << label;
  }

  // The browser asks for a keyframe (the stream starts without one) and then decodes.
  const auto units = testing::encode_test_pattern(320, 240, 60, 1000);
  auto feeder = feed(track, units);
  EXPECT_TRUE(wait_until([&] { return side_.keyframe_requests.size() > 0; }, 20s))
      << "no keyframe request reached the track";
  auto decoding =
      server_->stats_where([](const json& s) { return s.value("framesDecoded", 0) >= 10; }, 30s);
  ASSERT_TRUE(decoding.has_value()) << "the browser decoded no frames";

  // Both sides name the pair in use: our host address and the browser's address (a
  // host or, when its checks came before its candidates, a peer-reflexive candidate).
  EXPECT_TRUE((*decoding)["localType"].is_string());
  EXPECT_TRUE((*decoding)["remoteType"].is_string());
  auto stats = runtime_->run(side_.pc->get_stats());
  ASSERT_TRUE(stats && stats->has_value());
  const CandidateStats* local = nullptr;
  const CandidateStats* remote = nullptr;
  for (const auto& pair : (*stats)->candidate_pairs) {
    if (!pair.nominated) continue;
    local = (*stats)->find_candidate(pair.local_candidate_id);
    remote = (*stats)->find_candidate(pair.remote_candidate_id);
  }
  ASSERT_TRUE(local && remote);
  EXPECT_EQ(local->type, CandidateType::host);
  EXPECT_EQ(local->address, net_->address_a);
  EXPECT_EQ(remote->address, net_->address_b);
  ASSERT_GT(side_.pairs.size(), 0u);
  const CandidatePair selected = side_.pairs.get().back();
  EXPECT_EQ(selected.local, (Candidate{"udp", CandidateType::host, local->address, local->port}));
  EXPECT_EQ(selected.remote.address, remote->address);
  EXPECT_EQ(selected.remote.port, remote->port);
}

// The stack hands texts over as C strings; Chromium's texts that hold a NUL still arrive
// whole, in their place among the others.
TEST_F(RtcBrowser, ChromiumTextsHoldingANulArriveWhole) {
  using namespace std::string_literals;
  launch_browser("answerer");
  make_connection();
  std::shared_ptr<LocalVideoTrack> track;
  connect_as_offerer(track);
  ASSERT_TRUE(channel_opens("kav-input"));
  ASSERT_TRUE(side_.channel("kav-input")->send("nul").has_value());
  ASSERT_TRUE(wait_until([&] { return side_.received_on("kav-input").size() >= 4; }, 20s));
  EXPECT_THAT(side_.received_on("kav-input"), ElementsAre("before", "a\0b"s, "\0"s, "after"));
}

// An honest burst of such texts, far more than wait below the stack at a time, arrives whole
// and in order, also when this process has one processor only.
TEST_F(RtcBrowser, ABurstOfChromiumTextsHoldingANulArrivesWholeAndInOrder) {
  receive_burst_of_texts_holding_a_nul(false);
}

TEST_F(RtcBrowser, ABurstOfChromiumTextsHoldingANulArrivesWholeOnOneProcessor) {
  receive_burst_of_texts_holding_a_nul(true);
}

// The reverse direction: the page offers, and our side turns its video into access units and asks
// it for a keyframe. Handlers for incoming tracks are set by accept_remote before the offer is
// applied, so the track's announcement finds them.
TEST_F(RtcBrowser, ChromiumOfferArrivesAsAccessUnitsAndAnswersOurPictureLossRequest) {
  launch_browser("offerer");
  make_connection();
  side_.accept_remote();
  // Waits for either answer of the page, so a browser without an H.264 encoder skips the test at
  // once and does not run into the timeout.
  auto offer = server_->next(
      [](const json& j) {
        const auto type = j.value("type", "");
        return type == "offer" || type == "unsupported";
      },
      30s);
  ASSERT_TRUE(offer.has_value());
  if ((*offer)["type"] == "unsupported") GTEST_SKIP() << "this Chromium cannot send H.264";

  SessionDescription remote{SdpType::offer, (*offer)["sdp"].get<std::string>()};
  auto applied = runtime_->run(side_.pc->set_remote_description(remote));
  ASSERT_TRUE(applied && applied->has_value()) << applied->error().long_form();
  start_candidate_pump();
  auto answer = runtime_->run(side_.pc->create_answer());
  ASSERT_TRUE(answer && answer->has_value()) << answer->error().long_form();
  // Sent before the local description is set, which starts our candidates, so that the page has
  // the answer before they reach it.
  server_->send({{"type", "answer"}, {"sdp", (*answer)->sdp}});
  SessionDescription local = **answer;
  auto set = runtime_->run(side_.pc->set_local_description(local));
  ASSERT_TRUE(set && set->has_value()) << set->error().long_form();

  ASSERT_TRUE(
      wait_until([&] { return side_.states.contains(PeerConnectionState::connected); }, 30s));
  ASSERT_TRUE(wait_until([&] { return side_.decoded >= 10; }, 30s))
      << "decoded " << side_.decoded << " of " << side_.packets << " packets";
  auto remote_track = side_.remote_track();
  ASSERT_NE(remote_track, nullptr);

  // Takes a baseline first, because picture-loss requests may already have been counted while the
  // stream started. Only a higher number proves that this request arrived.
  auto before = server_->stats_where([](const json&) { return true; }, 5s);
  ASSERT_TRUE(before.has_value());
  const int plis = before->value("pliReceived", 0);
  ASSERT_TRUE(remote_track->request_keyframe(KeyframeRequest::picture_loss).has_value());
  EXPECT_TRUE(
      server_->stats_where([&](const json& s) { return s.value("pliReceived", 0) > plis; }, 10s)
          .has_value())
      << "the browser counted no picture-loss request";
}

TEST_F(RtcBrowser, LargeMessagesReachChromiumWhenWeOffer) {
  launch_browser("answerer");
  make_connection();
  std::shared_ptr<LocalVideoTrack> track;
  connect_as_offerer(track);
  exchange_large_texts("kav-clipboard");
}

// Here the page creates the channel and our side finds it through accept_remote. The message
// limits are thus checked with our description being an answer and not an offer.
TEST_F(RtcBrowser, LargeMessagesReachChromiumWhenItOffers) {
  launch_browser("channel-offerer");
  make_connection();
  side_.accept_remote();
  auto offer = server_->next_of_type("offer", 30s);
  ASSERT_TRUE(offer.has_value());
  SessionDescription remote{SdpType::offer, (*offer)["sdp"].get<std::string>()};
  auto applied = runtime_->run(side_.pc->set_remote_description(remote));
  ASSERT_TRUE(applied && applied->has_value()) << applied->error().long_form();
  start_candidate_pump();
  auto answer = runtime_->run(side_.pc->create_answer());
  ASSERT_TRUE(answer && answer->has_value()) << answer->error().long_form();
  server_->send({{"type", "answer"}, {"sdp", (*answer)->sdp}});
  SessionDescription local = **answer;
  auto set = runtime_->run(side_.pc->set_local_description(local));
  ASSERT_TRUE(set && set->has_value()) << set->error().long_form();
  ASSERT_TRUE(
      wait_until([&] { return side_.states.contains(PeerConnectionState::connected); }, 30s));
  exchange_large_texts("kav-clipboard");
}

TEST_F(RtcBrowser, RelayOnlyConnectionGoesThroughTurn) {
  const std::string user = "kav+1";
  const std::string password = "p@ss/w%rd";
  if (!testing::find_turnserver()) GTEST_SKIP() << "coturn is not installed";
  ASSERT_NO_FATAL_FAILURE(start_relay(user, password));

  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256);
  auto logger = log::get("kav_voda_agent::webrtc_peer");
  logger->sinks().push_back(sink);
  logger->set_level(spdlog::level::trace);

  launch_browser("answerer");
  Configuration configuration = testing::test_configuration();
  configuration.ice_servers = {{{"turn:" + relay_ + ":3478?transport=udp"}, user, password}};
  configuration.ice_transport_policy = IceTransportPolicy::relay;
  // As the product sets it: the relay wait holds up nothing when only the relay can work.
  configuration.setting_engine.relay_acceptance_wait = 1s;
  make_connection(configuration);
  std::shared_ptr<LocalVideoTrack> track;
  connect_as_offerer(track);

  ASSERT_TRUE(channel_opens("kav-control"));
  ASSERT_TRUE(side_.channel("kav-control")->send("through the relay").has_value());
  EXPECT_TRUE(
      server_->next([](const json& j) { return j.value("data", "") == "through the relay"; }, 10s)
          .has_value());
  ASSERT_GT(side_.pairs.size(), 0u);
  const CandidatePair selected = side_.pairs.get().back();
  EXPECT_EQ(selected.local.type, CandidateType::relay);
  EXPECT_EQ(selected.local.address, relay_);

  for (const auto& line : sink->last_formatted()) {
    EXPECT_THAT(line, ::testing::Not(HasSubstr(password)));
    EXPECT_THAT(line, ::testing::Not(HasSubstr("p%40ss")));
  }
  logger->sinks().pop_back();
}

// With a relay and a direct path, and both sides able to relay, the relay's candidates join
// only after the relay wait, counted from the setting of the peer's description: the direct
// pair, host to host, is selected and stays, and the relay is still gathered as the way out
// should the direct path fail.
TEST_F(RtcBrowser, WithARelayAndADirectPathTheDirectPairIsSelected) {
  const std::string user = "kav";
  const std::string password = "secret";
  if (!testing::find_turnserver()) GTEST_SKIP() << "coturn is not installed";
  ASSERT_NO_FATAL_FAILURE(start_relay(user, password));
  launch_browser("answerer", browser_relay_configuration(user, password));
  make_connection(product_configuration(user, password));
  std::shared_ptr<LocalVideoTrack> track;
  connect_as_offerer(track);

  ASSERT_TRUE(channel_opens("kav-control"));
  ASSERT_TRUE(wait_until([&] { return relay_candidate().has_value(); }, 10s))
      << "the relay was never gathered";
  EXPECT_GE(relay_candidate()->at - answer_arrived_, 1s) << "the relay came before the relay wait";
  ASSERT_TRUE(side_.channel("kav-control")->send("direct").has_value());
  EXPECT_TRUE(server_->next([](const json& j) { return j.value("data", "") == "direct"; }, 10s)
                  .has_value());
  ASSERT_GT(side_.pairs.size(), 0u);
  for (const auto& pair : side_.pairs.get()) {
    EXPECT_EQ(pair.local.type, CandidateType::host) << format_candidate(pair.local);
    EXPECT_EQ(pair.local.address, net_->address_a);
    EXPECT_EQ(pair.remote.address, net_->address_b) << format_candidate(pair.remote);
    EXPECT_NE(pair.remote.type, CandidateType::relay);
  }
}

// The same policy where only the relay path works (no datagram passes between the two sides
// but those to and from the relay server's port): the direct pairs fail, the relay joins
// after its wait, and the connection goes through TURN, our relay candidate on our side.
TEST_F(RtcBrowser, OnlyTheRelayPathWorksUnderTheProductPolicy) {
  const std::string user = "kav";
  const std::string password = "secret";
  if (!testing::find_turnserver()) GTEST_SKIP() << "coturn is not installed";
  ASSERT_NO_FATAL_FAILURE(start_relay(user, password));
  ASSERT_TRUE(net_->cut_udp_but_port(3478).has_value());
  launch_browser("answerer");
  make_connection(product_configuration(user, password));
  std::shared_ptr<LocalVideoTrack> track;
  connect_as_offerer(track);

  ASSERT_TRUE(channel_opens("kav-control"));
  ASSERT_TRUE(side_.channel("kav-control")->send("relayed").has_value());
  EXPECT_TRUE(server_->next([](const json& j) { return j.value("data", "") == "relayed"; }, 10s)
                  .has_value());
  ASSERT_TRUE(relay_candidate().has_value());
  EXPECT_GE(relay_candidate()->at - answer_arrived_, 1s) << "the relay came before the relay wait";
  ASSERT_GT(side_.pairs.size(), 0u);
  const CandidatePair selected = side_.pairs.get().back();
  EXPECT_EQ(selected.local.type, CandidateType::relay) << format_candidate(selected.local);
  EXPECT_EQ(selected.local.address, relay_);
  EXPECT_EQ(selected.remote.address, net_->address_b) << format_candidate(selected.remote);
}

// Waits for decoded frames before the kill, so that the connection is known to carry media and the
// silence afterwards is what leads to the failed state.
TEST_F(RtcBrowser, KilledBrowserIsReportedFailedWithinThirtySeconds) {
  launch_browser("answerer");
  make_connection();
  std::shared_ptr<LocalVideoTrack> track;
  connect_as_offerer(track);
  const auto units = testing::encode_test_pattern(320, 240, 30, 1000);
  auto feeder = feed(track, units);
  ASSERT_TRUE(
      server_->stats_where([](const json& s) { return s.value("framesDecoded", 0) > 0; }, 30s)
          .has_value());

  const auto killed = std::chrono::steady_clock::now();
  browser_->kill();
  ASSERT_TRUE(wait_until([&] { return side_.states.contains(PeerConnectionState::failed); }, 30s))
      << "no failed state within 30 s of the browser's end";
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - killed);
  // Kept as a test property as well, so the measured time also lands in the test report.
  RecordProperty("failed_after_seconds", fmt::format("{:.1f}", seconds.count()));
  std::printf("reported failed %.1f s after the browser was killed\n", seconds.count());
}

// A figure, not a limit: CPU time of our process while it sends pre-encoded 1280x720
// access units at 30 per second to the browser (the encoder is not included).
TEST_F(RtcBrowser, SendPathCpuAt720p30) {
  launch_browser("answerer");
  make_connection();
  std::shared_ptr<LocalVideoTrack> track;
  connect_as_offerer(track);
  const auto units = testing::encode_test_pattern(1280, 720, 90, 1000);
  auto feeder = feed(track, units);
  // Decoding has begun before the clock starts, so negotiation and the encoding of the test
  // pattern stay out of the figure.
  ASSERT_TRUE(
      server_->stats_where([](const json& s) { return s.value("framesDecoded", 0) > 0; }, 30s)
          .has_value());
  const double cpu_start = cpu_seconds();
  const auto wall_start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(5s);
  // CPU time over wall time gives the share of one core: 0.25 s of CPU in 5 s is 5.0%. Several
  // busy threads could bring it above 100%.
  const double cpu = cpu_seconds() - cpu_start;
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
  std::size_t bytes = 0;
  for (const auto& unit : units) bytes += unit.size();
  RecordProperty("send_path_cpu_percent", fmt::format("{:.1f}", 100.0 * cpu / wall));
  // The bit rate is the mean unit size times 8 bits times 30 units a second: 375000 bytes in 90
  // units make 1000 kbit/s.
  std::printf("send path at 1280x720 30 fps (%.0f kbit/s): %.1f%% of one core\n",
              static_cast<double>(bytes) * 8 * 30 / static_cast<double>(units.size()) / 1000,
              100.0 * cpu / wall);
}

}  // namespace
}  // namespace kav::rtc
