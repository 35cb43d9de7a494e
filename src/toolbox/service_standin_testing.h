/*
 * Gives a test a live HTTPS server and a line-based control channel to it. The constructor makes
 * the certificates, installs their CA, starts the process and blocks until its first JSON line
 * names the port, so url() is usable as soon as construction returns. After that, each stats()
 * call writes one line and reads one JSON line back over the two pipes. Requests and answers are
 * matched by order alone and the read buffer has no lock, so use an instance from one thread at a
 * time.
 */
#pragma once

// Test helper: tests/standins/toolbox-services.mjs (the speed-test and translation stand-in)
// as a child process on a free loopback port, serving HTTPS with a throw-away CA that the
// clients are told to trust. It ends when its standard input closes; the destructor also
// kills it.

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/net/tls_context.h"
#include "support/dev_backend_testing.h"
#include "support/tls_testing.h"

extern char** environ;

namespace kav::testing {

class ServiceStandin {
 public:
  explicit ServiceStandin(std::vector<std::string> args = {})
      : certificates_(TestCertificates::make("IP:127.0.0.1")) {
    if (!tls::set_extra_roots(certificates_.ca_text())) throw std::runtime_error("roots");
    const auto script = source_dir() / "tests/standins/toolbox-services.mjs";
    std::vector<std::string> argv = {"node",   script.string(),
                                     "--cert", certificates_.server_pem.string(),
                                     "--key",  certificates_.server_key.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    int in_pipe[2];
    int out_pipe[2];
    // O_CLOEXEC keeps the parent's pipe ends out of the child; dup2 below clears the flag on the
    // copies at 0 and 1. If the child held the write end of its own input, it would never see that
    // input close.
    if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    int rc = posix_spawnp(&pid_, "node", &actions, nullptr, raw.data(), environ);
    // The parent drops the child's two ends, so that a read from the child reports the end once it
    // exits.
    posix_spawn_file_actions_destroy(&actions);
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    to_child_ = in_pipe[1];
    from_child_ = out_pipe[0];
    if (rc != 0) {
      pid_ = -1;
      throw std::runtime_error("cannot start node");
    }
    port_ = read_line().at("listening").get<int>();
  }
  ServiceStandin(const ServiceStandin&) = delete;
  ServiceStandin& operator=(const ServiceStandin&) = delete;
  ~ServiceStandin() {
    ::close(to_child_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    ::close(from_child_);
    (void)tls::set_extra_roots("");
  }

  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }

  nlohmann::json stats() {
    const std::string line = "stats\n";
    if (::write(to_child_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      throw std::runtime_error("cannot write to the stand-in");
    }
    return read_line();
  }

 private:
  // Takes the next line out of buffer_, reading more only when no whole line is there; bytes after
  // the newline stay for the next call. The 30 seconds cover the whole line, not one read.
  nlohmann::json read_line() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      auto newline = buffer_.find('\n');
      if (newline != std::string::npos) {
        std::string line = buffer_.substr(0, newline);
        buffer_.erase(0, newline + 1);
        return nlohmann::json::parse(line);
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) throw std::runtime_error("the stand-in did not answer");
      pollfd fd{from_child_, POLLIN, 0};
      // A timeout or an interrupted poll goes round again, where the time left decides.
      if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      ssize_t n = ::read(from_child_, chunk, sizeof chunk);
      if (n <= 0) throw std::runtime_error("the stand-in ended");
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  TestCertificates certificates_;
  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  int port_ = 0;
  std::string buffer_;
};

}  // namespace kav::testing
