#pragma once

// A real browser on the other side of a connection: headless Chromium in its own
// network namespace, loading a test page from a small server of the test, which also
// carries the signaling between the page and the test.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "core/error.h"

namespace kav::rtc::testing {

// A child process in a process group of its own, killed with its group when dropped.
class ChildProcess {
 public:
  static Result<std::unique_ptr<ChildProcess>> spawn(const std::vector<std::string>& argv,
                                                     const std::string& log_path);
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  ~ChildProcess() { kill(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  void kill();
  bool running();

 private:
  pid_t pid_;
  bool reaped_ = false;
};

std::optional<std::string> find_chromium();
std::optional<std::string> find_turnserver();

// Serves the page at /page.html; GET /poll hands the page what the test sent, POST
// /send takes one JSON message from the page.
class PageServer {
 public:
  PageServer(const std::string& address, std::string page);
  ~PageServer();
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  std::uint16_t port() const { return port_; }
  void send(nlohmann::json message);
  // The first message from the page matching `match` that `next` has not handed out
  // yet, waiting at most `limit`.
  std::optional<nlohmann::json> next(const std::function<bool(const nlohmann::json&)>& match,
                                     std::chrono::milliseconds limit);
  std::optional<nlohmann::json> next_of_type(const std::string& type,
                                             std::chrono::milliseconds limit);
  // Waits for a stats report from the page that satisfies `match`.
  std::optional<nlohmann::json> stats_where(const std::function<bool(const nlohmann::json&)>& match,
                                            std::chrono::milliseconds limit);
  std::vector<nlohmann::json> received() const;

 private:
  void accept_loop();
  void serve(const std::shared_ptr<boost::asio::ip::tcp::socket>& socket);
  std::vector<nlohmann::json> take_outgoing(std::chrono::milliseconds wait);

  std::string page_;
  std::string address_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::thread acceptor_thread_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  std::vector<nlohmann::json> to_page_;
  std::vector<nlohmann::json> from_page_;
  std::vector<bool> handed_out_;
  std::vector<std::thread> connections_;
  std::vector<std::shared_ptr<boost::asio::ip::tcp::socket>> sockets_;
};

}  // namespace kav::rtc::testing
