/*
 * Gives tests a child process they can kill with its group, a lookup of installed programs, and a
 * small blocking HTTP server that relays JSON between test and page. The server has one accepting
 * thread and one thread per connection; they share the message queues and the stop flag with the
 * test under mutex_, and changed_ wakes the waiters. Messages for the page leave their queue with
 * a poll, while those from the page are kept and marked once handed out.
 */
#include "rtc/testing/browser_testing.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace kav::rtc::testing {

namespace http = boost::beast::http;
using boost::asio::ip::tcp;

Result<std::unique_ptr<ChildProcess>> ChildProcess::spawn(const std::vector<std::string>& argv,
                                                          const std::string& log_path) {
  // Built before the fork, as the child of a threaded process should not allocate. The pointers
  // refer to argv's strings, and execvp needs the closing null.
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return fail(Error::last_os().wrap("fork"));
  if (pid == 0) {
    setpgid(0, 0);
    const int log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (log >= 0) {
      dup2(log, STDOUT_FILENO);
      dup2(log, STDERR_FILENO);
      ::close(log);
    }
    execvp(args[0], args.data());
    // Reached only when exec fails. _exit skips the exit handlers and stdio buffers copied from
    // the parent. The caller still gets a ChildProcess and sees the failure as running() turning
    // false.
    _exit(127);
  }
  // Both sides set the group, so it exists whichever runs first and a kill right after spawn can
  // address it.
  setpgid(pid, pid);
  return std::make_unique<ChildProcess>(pid);
}

void ChildProcess::kill() {
  // Once reaped, the pid may belong to another process, so no signal may be sent.
  if (reaped_) return;
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  reaped_ = true;
}

bool ChildProcess::running() {
  if (reaped_) return false;
  int status = 0;
  // WNOHANG yields 0 while the child runs. Once it has ended, this call also reaps it, which
  // kill() has to know.
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    reaped_ = true;
    return false;
  }
  return true;
}

namespace {

std::optional<std::string> find_program(std::initializer_list<const char*> names) {
  // Directories are the outer loop, so /usr/bin/chromium-browser wins over
  // /usr/local/bin/chromium. PATH is not consulted.
  for (const char* dir : {"/usr/bin", "/usr/local/bin", "/usr/sbin"}) {
    for (const char* name : names) {
      const std::filesystem::path path = std::filesystem::path(dir) / name;
      if (access(path.c_str(), X_OK) == 0) return path.string();
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> find_chromium() {
  return find_program({"chromium", "chromium-browser"});
}
std::optional<std::string> find_turnserver() {
  return find_program({"turnserver"});
}

PageServer::PageServer(const std::string& address, std::string page)
    : page_(std::move(page)), address_(address), acceptor_(io_) {
  const tcp::endpoint endpoint(boost::asio::ip::make_address(address), 0);
  acceptor_.open(endpoint.protocol());
  acceptor_.set_option(tcp::acceptor::reuse_address(true));
  acceptor_.bind(endpoint);
  acceptor_.listen();
  port_ = acceptor_.local_endpoint().port();
  acceptor_thread_ = std::thread([this] { accept_loop(); });
}

PageServer::~PageServer() {
  {
    // accept_loop checks the flag under this same lock before it adds a connection, so none is
    // added after this point.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  boost::system::error_code ec;
  acceptor_.cancel(ec);
  acceptor_.close(ec);
  {
    // Wakes the accept with a connection of our own; closing alone may not.
    tcp::socket poke(io_);
    poke.connect(tcp::endpoint(boost::asio::ip::make_address(address_), port_), ec);
  }
  acceptor_thread_.join();
  {
    std::lock_guard lock(mutex_);
    // Ends the reads in which the serving threads block.
    for (auto& socket : sockets_) socket->shutdown(tcp::socket::shutdown_both, ec);
  }
  // Joined without the lock, which the serving threads may still need to finish.
  for (auto& thread : connections_) thread.join();
}

void PageServer::accept_loop() {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket(io_);
    acceptor_.accept(socket, ec);
    std::lock_guard lock(mutex_);
    // Checked before ec, because a closed acceptor reports an error and continue would loop on.
    if (stopping_) return;
    if (ec) continue;
    auto shared = std::make_shared<tcp::socket>(std::move(socket));
    sockets_.push_back(shared);
    connections_.emplace_back([this, shared] { serve(shared); });
  }
}

void PageServer::serve(const std::shared_ptr<tcp::socket>& connection) {
  tcp::socket& socket = *connection;
  // Outlives one request, as a read may already take in bytes of the next.
  boost::beast::flat_buffer buffer;
  for (;;) {
    http::request<http::string_body> request;
    boost::system::error_code ec;
    http::read(socket, buffer, request, ec);
    if (ec) return;
    http::response<http::string_body> response(http::status::ok, request.version());
    response.keep_alive(request.keep_alive());
    const std::string target(request.target());
    if (target.starts_with("/page.html")) {
      response.set(http::field::content_type, "text/html; charset=utf-8");
      response.body() = page_;
    } else if (target == "/poll") {
      response.set(http::field::content_type, "application/json");
      // Holds the request for up to 500 ms until there is something to send, then answers with an
      // array, empty on a timeout.
      response.body() = nlohmann::json(take_outgoing(std::chrono::milliseconds(500))).dump();
    } else if (target == "/send") {
      auto message = nlohmann::json::parse(request.body(), nullptr, false);
      {
        std::lock_guard lock(mutex_);
        from_page_.push_back(std::move(message));
        // Grows with from_page_ under one lock, so index i means the same message in both.
        handed_out_.push_back(false);
      }
      changed_.notify_all();
    } else {
      response.result(http::status::not_found);
    }
    response.prepare_payload();
    http::write(socket, response, ec);
    if (ec || !request.keep_alive()) return;
    std::lock_guard lock(mutex_);
    if (stopping_) return;
  }
}

std::vector<nlohmann::json> PageServer::take_outgoing(std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, wait, [this] { return stopping_ || !to_page_.empty(); });
  std::vector<nlohmann::json> out;
  out.swap(to_page_);
  return out;
}

void PageServer::send(nlohmann::json message) {
  {
    std::lock_guard lock(mutex_);
    to_page_.push_back(std::move(message));
  }
  changed_.notify_all();
}

std::optional<nlohmann::json> PageServer::next(
    const std::function<bool(const nlohmann::json&)>& match, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    for (std::size_t i = 0; i < from_page_.size(); ++i) {
      // match runs with mutex_ held, so it must not call back into the server's locking methods.
      // Messages it passes over stay for later calls: after an offer and then stats arrive, asking
      // for stats first still leaves the offer.
      if (!handed_out_[i] && match(from_page_[i])) {
        handed_out_[i] = true;
        return from_page_[i];
      }
    }
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) return std::nullopt;
  }
}

std::optional<nlohmann::json> PageServer::next_of_type(const std::string& type,
                                                       std::chrono::milliseconds limit) {
  return next([&](const nlohmann::json& m) { return m.value("type", "") == type; }, limit);
}

std::optional<nlohmann::json> PageServer::stats_where(
    const std::function<bool(const nlohmann::json&)>& match, std::chrono::milliseconds limit) {
  return next([&](const nlohmann::json& m) { return m.value("type", "") == "stats" && match(m); },
              limit);
}

std::vector<nlohmann::json> PageServer::received() const {
  std::lock_guard lock(mutex_);
  return from_page_;
}

}  // namespace kav::rtc::testing
