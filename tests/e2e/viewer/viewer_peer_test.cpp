// The viewer against a real remote host. Headless Chromium runs the host page in one
// network namespace; the product's real window runs in the other under Xvfb, driven
// through WebKitWebDriver, and answers through the viewer commands with the page's viewer
// module. The test carries the signaling between the two pages.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "rtc/testing/browser_testing.h"
#include "rtc/testing/netns_testing.h"

namespace kav::viewer {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::asio::ip::tcp;

// A file that cannot be opened gives an empty string, not an error. The callers that poll a log or
// read a thread's name count on that.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Searches the directories of PATH in order and returns the first entry that may be executed. With
// PATH unset it looks in /usr/bin alone.
std::optional<std::string> find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const auto candidate = std::filesystem::path(dir) / name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return std::nullopt;
}

// Binding to port 0 lets the kernel pick an unused port. The acceptor closes on return, which
// frees the port for the WebDriver process that is told to listen there.
std::uint16_t free_local_port() {
  boost::asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

// Threads whose OS name is the decode thread's (cut to 15 bytes), in the product's
// processes that run with `home` (other tests may run the product at the same time).
int decode_threads(const std::filesystem::path& home) {
  const std::string marker = "HOME=" + home.string();
  int count = 0;
  std::error_code ec;
  for (const auto& process : std::filesystem::directory_iterator("/proc", ec)) {
    std::error_code link_error;
    const auto exe = std::filesystem::read_symlink(process.path() / "exe", link_error);
    if (link_error || exe != std::filesystem::path(KAV_CONNECT_BINARY)) continue;
    std::string environment = read_file((process.path() / "environ").string());
    std::replace(environment.begin(), environment.end(), '\0', '\n');
    if (("\n" + environment + "\n").find("\n" + marker + "\n") == std::string::npos) continue;
    std::error_code task_error;
    for (const auto& task :
         std::filesystem::directory_iterator(process.path() / "task", task_error)) {
      if (read_file((task.path() / "comm").string()) == "kav-viewer-deco\n") ++count;
    }
  }
  return count;
}

// Runs the probe at once and then every 50 ms until it holds or the limit has passed. The time is
// looked at only after a failed probe, so a slow probe is not cut short and may overrun the limit.
template <class F>
bool wait_for(F probe, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!probe()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// Plain WebDriver over HTTP; one request at a time.
class WebDriver {
 public:
  explicit WebDriver(std::uint16_t port) : port_(port) {}

  // Opens a new connection for the request and returns the "value" member of the answer. A refused
  // connection and a status other than 200 both come back as an error, which lets callers poll
  // with it. The lock spans the whole exchange because the test thread and the candidate thread
  // share this driver.
  Result<json> request(http::verb verb, const std::string& path, const json& body = nullptr) {
    std::lock_guard lock(mutex_);
    try {
      boost::asio::io_context io;
      tcp::socket socket(io);
      socket.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port_));
      http::request<http::string_body> req(verb, path, 11);
      req.set(http::field::host, "127.0.0.1");
      req.set(http::field::content_type, "application/json");
      if (!body.is_null()) req.body() = body.dump();
      // Sets the content length from the body, so it has to follow the line that fills the body.
      req.prepare_payload();
      http::write(socket, req);
      beast::flat_buffer buffer;
      http::response<http::string_body> res;
      http::read(socket, buffer, res);
      // Parsing without exceptions gives a discarded value for bad JSON. That is no object, so a
      // 200 answer with an unreadable body ends up as null below.
      json answer = json::parse(res.body(), nullptr, false);
      if (res.result() != http::status::ok) {
        return fail(fmt::format("{} {}: {}", std::string(http::to_string(verb)), path, res.body()));
      }
      return answer.is_object() && answer.contains("value") ? answer["value"] : json(nullptr);
    } catch (const std::exception& e) {
      return fail(fmt::format("{}: {}", path, e.what()));
    }
  }

  // Starts `binary` through the driver and keeps the session's path, which is the prefix of the
  // later requests. It has to succeed before run() is called.
  Status new_session(const std::string& binary) {
    json caps = {{"capabilities",
                  {{"alwaysMatch",
                    {{"webkitgtk:browserOptions",
                      {{"binary", binary}, {"args", json::array({"--automation"})}}}}}}}};
    auto value = request(http::verb::post, "/session", caps);
    if (!value) return fail(value.error());
    session_ = "/session/" + (*value)["sessionId"].get<std::string>();
    // A script may wait on promises for up to 60 seconds before the driver gives up on it.
    auto timeouts = request(http::verb::post, session_ + "/timeouts", {{"script", 60000}});
    if (!timeouts) return fail(timeouts.error());
    return {};
  }

  // Runs `script` as an async function body with `args`; its return value is the answer.
  Result<json> run(const std::string& script, const json& args = json::array()) {
    // The driver passes its completion callback as the last argument, so the wrapper takes it off
    // before the script sees its own. The outcome is reported as {ok} or {err}. Undefined is
    // turned into null because JSON would drop the member, leaving no "ok" to read.
    const std::string wrapped =
        "const done = arguments[arguments.length - 1];"
        "(async (...args) => {" +
        script +
        "})(...Array.from(arguments).slice(0, -1)).then((v) => done({ok: v === undefined ? null : "
        "v}),"
        " (e) => done({err: String(e)}));";
    auto value = request(http::verb::post, session_ + "/execute/async",
                         {{"script", wrapped}, {"args", args}});
    if (!value) return fail(value.error());
    // An exception in the page arrives as an ordinary answer with "err", while a failure of the
    // driver itself was returned above.
    if (value->contains("err")) return fail((*value)["err"].get<std::string>());
    return (*value)["ok"];
  }

  // The answer to the delete is ignored, as nothing could be done about a failure. Clearing the
  // path makes a second call do nothing.
  void end() {
    if (!session_.empty()) (void)request(http::verb::delete_, session_);
    session_.clear();
  }

  bool has_session() const { return !session_.empty(); }

 private:
  std::uint16_t port_;
  std::string session_;
  std::mutex mutex_;
};

// Sets up the module and one viewer with its event log and frame pump.
constexpr const char* open_viewer_script = R"(
  const [id] = args;
  if (!window.kavTest) {
    const m = await import('/assets/viewer.js');
    window.kavTest = {m, viewers: {}, events: {}, pumps: {}};
  }
  const t = window.kavTest;
  t.events[id] = [];
  const viewer = await t.m.Viewer.open(id, {iceServers: []}, (e) => t.events[id].push(e));
  t.viewers[id] = viewer;
  const canvas = document.createElement('canvas');
  canvas.id = 'viewer-' + id;
  canvas.style.cssText = 'position:fixed;top:0;left:' + (Object.keys(t.viewers).length - 1) * 330 +
                         'px;width:320px;height:240px;z-index:10';
  document.body.appendChild(canvas);
  const frameCanvas = new t.m.FrameCanvas(canvas);
  t.pumps[id] = new t.m.FramePump(viewer, frameCanvas);
  t.pumps[id].start();
  return frameCanvas.mode;
)";

// One page server, one product window and one host browser serve the whole test. SetUp starts the
// server and the window, launch_host starts the browser, and connect is then called once for each
// viewer. The first connect also starts a thread that carries candidates until TearDown, so from
// then on two threads use the driver and the server.
class ViewerPeer : public ::testing::Test {
 protected:
  // Missing root rights or programs skip the test instead of failing it. Members not reached by
  // then stay empty, which TearDown has to cope with.
  void SetUp() override {
    if (!rtc::testing::running_as_root()) GTEST_SKIP() << "needs root for its network namespaces";
    chromium_ = rtc::testing::find_chromium();
    if (!chromium_) GTEST_SKIP() << "chromium is not installed";
    driver_binary_ = find_program("WebKitWebDriver");
    xvfb_ = find_program("Xvfb");
    if (!driver_binary_ || !xvfb_) GTEST_SKIP() << "WebKitWebDriver or Xvfb is not installed";

    auto pair = rtc::testing::NetnsPair::create(/*shared=*/false);
    ASSERT_TRUE(pair.has_value()) << pair.error().long_form();
    net_ = std::move(*pair);
    // Comes before the server and the window's processes are started, so that they run in this
    // namespace. The host browser is put in the other one by launch_host.
    ASSERT_TRUE(net_->enter_a().has_value());
    dir_ = std::filesystem::temp_directory_path() / fmt::format("kav-viewer-peer-{}", getpid());
    std::filesystem::create_directories(dir_ / "home");
    server_ = std::make_unique<rtc::testing::PageServer>(net_->address_a,
                                                         read_file(KAV_REMOTE_HOST_PAGE));
    start_window();
  }

  // The candidate thread is joined first because it uses both the driver and the server. The
  // session ends while its driver process still runs, and the namespaces go last, after the
  // processes living in them.
  void TearDown() override {
    stop_pump_ = true;
    if (pump_.joinable()) pump_.join();
    if (driver_) driver_->end();
    // A failed test prints what the host page logged and keeps its directory, where the logs of
    // the child processes are.
    if (HasFailure()) {
      if (server_) {
        for (const auto& m : server_->received()) {
          const auto type = m.value("type", "");
          if (type == "log" || type == "state") std::printf("host page: %s\n", m.dump().c_str());
        }
      }
      std::printf("logs kept in %s\n", dir_.c_str());
    }
    browser_.reset();
    webdriver_.reset();
    xvfb_process_.reset();
    server_.reset();
    net_.reset();
    std::error_code ec;
    // The error code overload keeps a directory that cannot be removed from throwing out of
    // TearDown.
    if (!HasFailure()) std::filesystem::remove_all(dir_, ec);
  }

  // Brings up the display, the driver and the product in that order, as each needs the one before
  // it. The assertions leave only this function when they fail.
  void start_window() {
    // With -displayfd 1 Xvfb picks a free display itself and writes its number to standard output,
    // which is read back from the log file below.
    auto xvfb = rtc::testing::ChildProcess::spawn(
        {*xvfb_, "-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"},
        (dir_ / "xvfb.log").string());
    ASSERT_TRUE(xvfb.has_value());
    xvfb_process_ = std::move(*xvfb);
    std::string display;
    ASSERT_TRUE(wait_for(
        [&] {
          std::string text = read_file((dir_ / "xvfb.log").string());
          const auto digits = text.find_first_of("0123456789");
          // The newline is required so that a number still being written is not taken. A log with
          // "99" and a newline gives ":99".
          if (digits == std::string::npos || text.find('\n', digits) == std::string::npos) {
            return false;
          }
          display = ":" + text.substr(digits, text.find('\n', digits) - digits);
          return true;
        },
        20s))
        << "Xvfb gave no display";
    // The product and its web engine find the display and a home of their own here.
    setenv("DISPLAY", display.c_str(), 1);
    setenv("HOME", (dir_ / "home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir_ / "home/.config").c_str(), 1);
    setenv("XDG_DATA_HOME", (dir_ / "home/.local/share").c_str(), 1);
    setenv("XDG_CACHE_HOME", (dir_ / "home/.cache").c_str(), 1);
    const std::uint16_t port = free_local_port();
    // Spawned after the environment is set, because a child receives the variables as they are
    // when it starts.
    auto driver = rtc::testing::ChildProcess::spawn(
        {*driver_binary_, fmt::format("--port={}", port)}, (dir_ / "window.log").string());
    ASSERT_TRUE(driver.has_value());
    webdriver_ = std::move(*driver);
    driver_ = std::make_unique<WebDriver>(port);
    // Until the driver listens, the connection is refused and the request returns an error, so the
    // first answer shows that it is up.
    ASSERT_TRUE(
        wait_for([&] { return driver_->request(http::verb::get, "/status").has_value(); }, 20s))
        << "WebKitWebDriver did not start";
    auto session = driver_->new_session(KAV_CONNECT_BINARY);
    ASSERT_TRUE(session.has_value()) << session.error().long_form();
  }

  // Starts headless Chromium in the second namespace on the host page. `pcs` names the host
  // connections separated by commas, and connect() later picks one of them by name. Returns once
  // the page has reported "ready".
  void launch_host(const std::string& pcs) {
    const std::string url =
        fmt::format("http://{}:{}/page.html?pcs={}", net_->address_a, server_->port(), pcs);
    // Turning off WebRtcHideLocalIpsWithMdns makes Chromium put plain addresses in its host
    // candidates instead of .local names that would need mDNS to resolve.
    std::vector<std::string> argv{"ip",
                                  "netns",
                                  "exec",
                                  net_->b(),
                                  *chromium_,
                                  "--headless=new",
                                  "--disable-gpu",
                                  "--no-first-run",
                                  "--no-default-browser-check",
                                  "--disable-extensions",
                                  "--disable-background-networking",
                                  "--disable-component-update",
                                  "--disable-sync",
                                  "--mute-audio",
                                  "--disable-features=WebRtcHideLocalIpsWithMdns",
                                  "--user-data-dir=" + (dir_ / "chromium").string(),
                                  url};
    // Position 5 is just behind the Chromium path, after the four words of the ip command.
    // Chromium refuses to start as root with its sandbox on, and this test needs root.
    argv.insert(argv.begin() + 5, "--no-sandbox");
    auto child = rtc::testing::ChildProcess::spawn(argv, (dir_ / "chromium.log").string());
    ASSERT_TRUE(child.has_value());
    browser_ = std::move(*child);
    ASSERT_TRUE(server_->next_of_type("ready", 60s).has_value()) << "the host page never loaded";
  }

  Result<json> run(const std::string& script, const json& args = json::array()) {
    return driver_->run(script, args);
  }

  // Opens viewer `id` for host connection `pc`: offer in, answer out, then candidates
  // both ways until the test ends.
  void connect(const std::string& id, const std::string& pc) {
    // The script registers the event log before it opens the viewer, so candidates found early are
    // recorded even though nobody carries them yet.
    auto mode = run(open_viewer_script, {id});
    ASSERT_TRUE(mode.has_value()) << mode.error().long_form();
    std::printf("viewer %s draws with %s\n", id.c_str(), mode->dump().c_str());
    // Matching on the connection's name keeps two viewers from taking each other's offer.
    // "unsupported" is accepted too, so that it ends the wait at once instead of running into the
    // 30 seconds.
    auto offer = server_->next(
        [&](const json& m) {
          return m.value("pc", "") == pc &&
                 (m.value("type", "") == "offer" || m.value("type", "") == "unsupported");
        },
        30s);
    ASSERT_TRUE(offer.has_value()) << "no offer from the host page";
    // The skip returns from connect only, so the caller has to look at IsSkipped() before going
    // on.
    if ((*offer)["type"] == "unsupported") GTEST_SKIP() << "this Chromium cannot send H.264";
    auto answer = run(R"(
      const [id, sdp] = args;
      const v = window.kavTest.viewers[id];
      await v.setRemoteDescription({type: 'offer', sdp});
      return await v.createAnswer();)",
                      {id, (*offer)["sdp"]});
    ASSERT_TRUE(answer.has_value()) << answer.error().long_form();
    ASSERT_EQ((*answer)["type"], "answer");
    // The answer goes out before the link is registered, so the host gets it ahead of the viewer's
    // candidates.
    server_->send({{"type", "answer"}, {"pc", pc}, {"sdp", (*answer)["sdp"]}});
    {
      std::lock_guard lock(links_mutex_);
      // Starting at 0 makes the thread read the event log from its beginning, including candidates
      // that came up while the answer was being made.
      links_.push_back({id, pc, 0});
    }
    // One thread serves all links. Later calls only add to links_, which it copies again in the
    // next round.
    if (!pump_.joinable()) pump_ = std::thread([this] { carry_candidates(); });
  }

  // Each round handles at most one host candidate per link, then forwards what the viewer has
  // added to its event log. The stop flag is read between rounds, so a join waits for the running
  // one to finish.
  void carry_candidates() {
    while (!stop_pump_) {
      std::vector<Link> links;
      {
        std::lock_guard lock(links_mutex_);
        // Working on a copy keeps the lock from being held over the slow requests below, and lets
        // connect() add a link meanwhile.
        links = links_;
      }
      for (auto& link : links) {
        auto message = server_->next(
            [&](const json& m) {
              return m.value("type", "") == "candidate" && m.value("pc", "") == link.pc;
            },
            20ms);
        if (message) {
          auto added = run("await window.kavTest.viewers[args[0]].addIceCandidate(args[1]);",
                           {link.id, (*message)["candidate"]});
          if (!added) ADD_FAILURE() << "a host candidate was refused: " << added.error().text();
        }
        // Returns the candidates logged since `from`, followed by the length of the whole log.
        // With from = 2 and five events, two of the last three being candidates, the answer is
        // those two and then 5.
        auto ours = run(R"(
          const [id, from] = args;
          return window.kavTest.events[id].slice(from)
              .filter((e) => e.type === 'iceCandidate').map((e) => e.candidate)
              .concat([window.kavTest.events[id].length]);)",
                        {link.id, link.seen});
        if (ours && ours->is_array() && !ours->empty()) {
          // Stops one short of the end, as the last element is the log length and not a candidate.
          for (std::size_t i = 0; i + 1 < ours->size(); ++i) {
            server_->send({{"type", "candidate"}, {"pc", link.pc}, {"candidate", (*ours)[i]}});
          }
          // The position is stored only after sending, and by id because `link` is a copy. When
          // the script fails it stays where it was and the next round asks again.
          std::lock_guard lock(links_mutex_);
          for (auto& l : links_) {
            if (l.id == link.id) l.seen = ours->back().get<std::size_t>();
          }
        }
      }
      std::this_thread::sleep_for(50ms);
    }
  }

  // Reads two points of the latest picture, at a quarter and three quarters of its width and half
  // its height: (80, 120) and (240, 120) for 320 by 240. They are taken from the frame itself,
  // from the window's canvas and from a 2D drawing of the same frame, which tells a decoding fault
  // from a drawing one. Null means no picture yet or a failed script.
  json frame_info(const std::string& id) {
    auto info = run(R"(
      const t = window.kavTest;
      const f = t.pumps[args[0]].last;
      if (!f) return null;
      // What the window's canvas shows, and what the 2D fallback draws of the same picture.
      const sample = (canvas) => {
        const probe = document.createElement('canvas');
        probe.width = canvas.width;
        probe.height = canvas.height;
        const ctx = probe.getContext('2d');
        ctx.drawImage(canvas, 0, 0);
        const at = (x, y) => Array.from(ctx.getImageData(x, y, 1, 1).data.slice(0, 3));
        return [at(Math.floor(canvas.width / 4), Math.floor(canvas.height / 2)),
                at(Math.floor(3 * canvas.width / 4), Math.floor(canvas.height / 2))];
      };
      const fallback = document.createElement('canvas');
      new t.m.FrameCanvas(fallback, {webgl: false}).draw(f);
      return {frames: t.pumps[args[0]].frames, width: f.width, height: f.height, sequence: f.sequence,
              shown: sample(document.getElementById('viewer-' + args[0])), drawn2d: sample(fallback),
              left: t.m.rgbAt(f, Math.floor(f.width / 4), Math.floor(f.height / 2)),
              right: t.m.rgbAt(f, Math.floor(3 * f.width / 4), Math.floor(f.height / 2))};)",
                    {id});
    return info ? *info : json(nullptr);
  }

  // Tells a host that gave no statistics within 5 seconds (-1) from one whose report has no such
  // counter (0).
  int host_plis(const std::string& pc) {
    auto stats = server_->stats_where([&](const json& s) { return s.value("pc", "") == pc; }, 5s);
    return stats ? stats->value("pliReceived", 0) : -1;
  }

  // Reads the whole log from the viewer's opening, not just what is new. A failed script gives an
  // empty array, so a polling caller simply tries again.
  json events_of(const std::string& id, const std::string& type) {
    auto events =
        run("return window.kavTest.events[args[0]].filter((e) => e.type === args[1]);", {id, type});
    return events ? *events : json::array();
  }

  // Lossy video and colour conversion shift the values, so a channel may be off by up to 47. For
  // pure red, 210, 40, 40 passes and 200, 0, 0 does not.
  static bool near(const json& rgb, int r, int g, int b) {
    if (!rgb.is_array() || rgb.size() != 3) return false;
    return std::abs(rgb[0].get<int>() - r) < 48 && std::abs(rgb[1].get<int>() - g) < 48 &&
           std::abs(rgb[2].get<int>() - b) < 48;
  }

  // Ties a viewer to the host connection it answers. `seen` is the position in the viewer's event
  // log up to which candidates were forwarded, counting events of other types as well.
  struct Link {
    std::string id;
    std::string pc;
    std::size_t seen = 0;
  };

  std::optional<std::string> chromium_, driver_binary_, xvfb_;
  std::unique_ptr<rtc::testing::NetnsPair> net_;
  std::filesystem::path dir_;
  std::unique_ptr<rtc::testing::PageServer> server_;
  std::unique_ptr<rtc::testing::ChildProcess> xvfb_process_, webdriver_, browser_;
  std::unique_ptr<WebDriver> driver_;
  // Guards links_, which the test thread extends while the candidate thread copies it and moves
  // `seen` forward.
  std::mutex links_mutex_;
  std::vector<Link> links_;
  std::thread pump_;
  std::atomic<bool> stop_pump_{false};
};

TEST_F(ViewerPeer, ChromiumsDesktopShowsInTheWindowAndTextsPassBothWays) {
  launch_host("A,B");
  connect("v1", "A");
  connect("v2", "B");
  ASSERT_FALSE(HasFatalFailure());
  if (IsSkipped()) return;

  // Pictures of the known content, each viewer with its own host's.
  json a, b;
  ASSERT_TRUE(wait_for(
      [&] {
        a = frame_info("v1");
        b = frame_info("v2");
        return a.is_object() && b.is_object() && a["frames"].get<int>() >= 10 &&
               b["frames"].get<int>() >= 10;
      },
      45s))
      << "frames: " << a.dump() << " " << b.dump();
  EXPECT_EQ(a["width"], 320);
  EXPECT_EQ(a["height"], 240);
  EXPECT_TRUE(near(a["left"], 255, 0, 0)) << a.dump();
  EXPECT_TRUE(near(a["right"], 0, 0, 255)) << a.dump();
  EXPECT_TRUE(near(b["left"], 0, 255, 0)) << b.dump();
  EXPECT_TRUE(near(b["right"], 0, 255, 0)) << b.dump();
  EXPECT_TRUE(near(a["shown"][0], 255, 0, 0) && near(a["shown"][1], 0, 0, 255)) << a.dump();
  EXPECT_TRUE(near(a["drawn2d"][0], 255, 0, 0) && near(a["drawn2d"][1], 0, 0, 255)) << a.dump();
  EXPECT_TRUE(near(b["shown"][0], 0, 255, 0)) << b.dump();
  std::printf("frames drawn after connecting: v1 %d, v2 %d\n", a["frames"].get<int>(),
              b["frames"].get<int>());

  // Texts to the host, unchanged and in the order the page called, also without waiting.
  ASSERT_TRUE(server_->next([](const json& m) { return m.value("type", "") == "open"; }, 20s));
  ASSERT_TRUE(wait_for([&] { return events_of("v1", "dataChannelOpen").size() >= 1; }, 20s));
  const std::vector<std::string> texts = {"one", "zwei \xc3\xa9", "{\"seq\":3}", "vier",
                                          "f\xc3\xbcnf"};
  auto sent = run(R"(
    const v = window.kavTest.viewers.v1;
    const [texts] = args;
    const calls = [v.send('kav-control', texts[0]), v.sendMany('kav-control', texts.slice(1, 3))];
    for (const t of texts.slice(3)) calls.push(v.send('kav-control', t));
    calls.push(v.send('no-such-label', 'x'));
    return await Promise.all(calls);)",
                  {texts});
  ASSERT_TRUE(sent.has_value()) << sent.error().long_form();
  EXPECT_EQ(*sent, json({true, true, true, true, false}));
  std::vector<std::string> arrived;
  ASSERT_TRUE(wait_for(
      [&] {
        arrived.clear();
        for (const auto& m : server_->received()) {
          if (m.value("type", "") == "message" && m.value("pc", "") == "A") {
            arrived.push_back(m["data"].get<std::string>());
          }
        }
        return arrived.size() >= texts.size();
      },
      20s));
  EXPECT_EQ(arrived, texts);

  // From the host, unchanged, on v1 only.
  server_->send({{"type", "say"}, {"pc", "A"}, {"texts", {"h1", "h\xc3\xa9 2", "h3"}}});
  json messages;
  ASSERT_TRUE(wait_for(
      [&] { return (messages = events_of("v1", "dataChannelMessage")).size() >= 3; }, 20s));
  EXPECT_EQ(messages[0],
            json({{"type", "dataChannelMessage"}, {"label", "kav-control"}, {"data", "h1"}}));
  EXPECT_EQ(messages[1]["data"], "h\xc3\xa9 2");
  EXPECT_EQ(messages[2]["data"], "h3");
  EXPECT_TRUE(events_of("v2", "dataChannelMessage").empty());

  // Statistics of the receive side and the selected pair.
  auto stats = run("return await window.kavTest.viewers.v1.stats();");
  ASSERT_TRUE(stats.has_value()) << stats.error().long_form();
  const auto packets = (*stats)["packetsReceived"].get<std::uint64_t>();
  EXPECT_GE(packets, (*stats)["framesDecoded"].get<std::uint64_t>()) << stats->dump();
  EXPECT_GT((*stats)["bytesReceived"].get<std::uint64_t>(), 12 * packets);
  EXPECT_GT((*stats)["framesDecoded"].get<std::uint64_t>(), 10u);
  EXPECT_EQ((*stats)["width"], 320);
  EXPECT_EQ((*stats)["height"], 240);
  EXPECT_EQ((*stats)["localCandidateType"], "host") << stats->dump();
  EXPECT_EQ((*stats)["remoteCandidateType"], "host");
  std::printf("viewer_stats: %s\n", stats->dump().c_str());

  // A burst of keyframe requests reaches the host as one picture-loss indication.
  std::this_thread::sleep_for(600ms);
  const int before = host_plis("A");
  ASSERT_GE(before, 0);
  auto asked = run(R"(
    const v = window.kavTest.viewers.v1;
    await Promise.all(Array.from({length: 10}, () => v.requestKeyframe()));)");
  ASSERT_TRUE(asked.has_value()) << asked.error().long_form();
  EXPECT_TRUE(wait_for([&] { return host_plis("A") > before; }, 5s)) << "the host saw no PLI";
  std::this_thread::sleep_for(300ms);
  EXPECT_LE(host_plis("A"), before + 1) << "more than one PLI within 400 ms";

  // A new picture size mid-stream and a burst of 10 000 texts: the viewer keeps going.
  server_->send({{"type", "resize"}, {"pc", "A"}, {"width", 480}, {"height", 270}});
  server_->send({{"type", "burst"}, {"pc", "A"}, {"count", 10000}});
  EXPECT_TRUE(wait_for(
      [&] {
        a = frame_info("v1");
        // The first picture after the resize may show the cleared canvas.
        return a.is_object() && a["width"] == 480 && a["height"] == 270 &&
               near(a["left"], 255, 0, 0) && near(a["right"], 0, 0, 255);
      },
      30s))
      << a.dump();
  json burst;
  EXPECT_TRUE(wait_for(
      [&] {
        auto count = run(R"(
          const all = window.kavTest.events.v1.filter(
              (e) => e.type === 'dataChannelMessage' && e.data.startsWith('burst '));
          return {n: all.length, ordered: all.every((e, i) => e.data === 'burst ' + i)};)");
        if (count) burst = *count;
        return count && (*count)["n"] == 10000;
      },
      60s))
      << burst.dump();
  EXPECT_EQ(burst["ordered"], true);
  const int frames_before = frame_info("v1")["frames"].get<int>();
  EXPECT_TRUE(
      wait_for([&] { return frame_info("v1")["frames"].get<int>() > frames_before + 5; }, 10s));

  // Closing one viewer ends its decode thread and leaves the other running.
  EXPECT_EQ(decode_threads(dir_ / "home"), 2);
  auto closed = run("await window.kavTest.viewers.v2.close();");
  ASSERT_TRUE(closed.has_value()) << closed.error().long_form();
  EXPECT_TRUE(wait_for([&] { return decode_threads(dir_ / "home") == 1; }, 10s))
      << decode_threads(dir_ / "home") << " decode threads after closing one of two viewers";
  auto gone = run("return await window.kavTest.viewers.v2.stats().catch((e) => String(e));");
  EXPECT_EQ(gone.value_or(json(nullptr)), "viewer v2 not found");
  const int v1_frames = frame_info("v1")["frames"].get<int>();
  EXPECT_TRUE(wait_for([&] { return frame_info("v1")["frames"].get<int>() > v1_frames + 5; }, 10s));

  // The host going away ends the connection and the decode thread of its viewer.
  server_->send({{"type", "close"}, {"pc", "A"}});
  EXPECT_TRUE(wait_for([&] { return decode_threads(dir_ / "home") == 0; }, 40s))
      << "the decode thread outlived its host";
  EXPECT_TRUE(wait_for(
      [&] {
        for (const auto& e : events_of("v1", "connectionState")) {
          if (e["state"] == "failed") return true;
        }
        return false;
      },
      5s));
}

}  // namespace
}  // namespace kav::viewer
