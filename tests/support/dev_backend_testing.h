#pragma once

// Test helper: the local development backend (tools/dev-backend) as a child process on a free
// loopback port, driven over its standard input. The backend ends when its standard input
// closes, so it goes with the test even when the test dies; the destructor also kills it.
// Header-only so that the tests of several folders can use it.

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

extern char** environ;

namespace kav::testing {

// The source tree: KAV_SOURCE_DIR when the environment gives it, else the folder the test
// binary was built from.
inline std::filesystem::path source_dir() {
  if (const char* source = std::getenv("KAV_SOURCE_DIR")) return source;
#ifdef KAV_SOURCE_ROOT
  return KAV_SOURCE_ROOT;
#else
  return ".";
#endif
}

// The file in which the build keeps its signing key, when the build wrote one.
inline std::optional<std::filesystem::path> build_signing_key_file() {
#ifdef KAV_TEST_BINARY_DIR_PATH
  std::filesystem::path file =
      std::filesystem::path(KAV_TEST_BINARY_DIR_PATH) / "generated" / "app-signing-key";
  if (std::filesystem::exists(file)) return file;
#endif
  return std::nullopt;
}

class DevBackend {
 public:
  struct Options {
    std::vector<std::string> args{};  // further arguments of server.js
    std::string signing_key{};        // empty: the development key
  };

  DevBackend() : DevBackend(Options{}) {}

  explicit DevBackend(const Options& options) {
    const std::filesystem::path script = source_dir() / "tools/dev-backend/server.js";
    std::vector<std::string> argv = {"node", script.string(), "--control", "--port", "0"};
    argv.insert(argv.end(), options.args.begin(), options.args.end());

    int in_pipe[2];
    int out_pipe[2];
    if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_addclose(&actions, in_pipe[1]);
    posix_spawn_file_actions_addclose(&actions, out_pipe[0]);

    std::vector<std::string> env_store;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry(*e);
      if (entry.starts_with("KAV_APP_SIGNING_KEY=") ||
          entry.starts_with("KAV_APP_SIGNING_KEY_FILE="))
        continue;
      env_store.emplace_back(*e);
    }
    if (!options.signing_key.empty()) {
      env_store.push_back("KAV_APP_SIGNING_KEY=" + options.signing_key);
    } else if (auto key_file = build_signing_key_file()) {
      // The key this build signs with, which need not be the development key.
      env_store.push_back("KAV_APP_SIGNING_KEY_FILE=" + key_file->string());
    }
    std::vector<char*> envp;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);

    const int rc = posix_spawnp(&pid_, "node", &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(in_pipe[0]);
    close(out_pipe[1]);
    to_child_ = in_pipe[1];
    from_child_ = out_pipe[0];
    if (rc != 0) {
      pid_ = -1;
      throw std::runtime_error("cannot start node");
    }
    try {
      const auto first = read_line();
      port_ = first.at("listening").get<int>();
    } catch (const std::exception& e) {
      stop();
      // Its standard error is the test's: the line above this one says why.
      throw std::runtime_error(fmt::format("the local backend did not start: {}", e.what()));
    }
  }

  DevBackend(const DevBackend&) = delete;
  DevBackend& operator=(const DevBackend&) = delete;

  ~DevBackend() { stop(); }

  int port() const { return port_; }
  std::string http_url() const { return fmt::format("http://127.0.0.1:{}", port_); }
  std::string https_url(std::string_view host = "127.0.0.1") const {
    return fmt::format("https://{}:{}", host, port_);
  }

  // Sends one command and answers its reply; a reply with "error" throws. Waits at most
  // `limit` (a guard against a hanging test, not a timing).
  nlohmann::json command(nlohmann::json cmd,
                         std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    cmd["id"] = ++next_id_;
    const std::string line = cmd.dump() + "\n";
    if (write(to_child_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      throw std::runtime_error("cannot write to the backend");
    }
    for (;;) {
      auto reply = read_line(limit);
      if (reply.value("id", 0) != next_id_) continue;
      if (reply.contains("error")) throw std::runtime_error(reply["error"].get<std::string>());
      return reply;
    }
  }

  nlohmann::json state() { return command({{"cmd", "state"}}); }

  // Waits until the backend has counted `count` of `what` ("registrations", "received",
  // "connects", "connections", "raw_connects", "raw_received", "support").
  void wait_for(const std::string& what, int count, const std::string& event = {}) {
    nlohmann::json cmd = {{"cmd", "wait"}, {"what", what}, {"count", count}};
    if (!event.empty()) cmd["event"] = event;
    command(cmd);
  }

  // Waits until no Socket.IO connection and no raw WebSocket is open any more.
  void wait_for_none_connected() {
    const auto open = [this] {
      const auto now = state();
      return !now["connections"].empty() || now["raw"].value("open", 0) > 0;
    };
    for (int i = 0; i < 500 && open(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // What the device sent over Socket.IO, optionally only one event.
  std::vector<nlohmann::json> received(const std::string& event = {}) {
    std::vector<nlohmann::json> out;
    const auto snapshot = state();
    for (const auto& r : snapshot["received"]) {
      if (event.empty() || r["event"] == event) out.push_back(r);
    }
    return out;
  }

 private:
  void stop() {
    if (to_child_ >= 0) close(to_child_);
    to_child_ = -1;
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    if (from_child_ >= 0) close(from_child_);
    from_child_ = -1;
  }

  nlohmann::json read_line(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto newline = buffer_.find('\n');
      if (newline != std::string::npos) {
        std::string line = buffer_.substr(0, newline);
        buffer_.erase(0, newline + 1);
        return nlohmann::json::parse(line);
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) throw std::runtime_error("the backend did not answer");
      pollfd fd{from_child_, POLLIN, 0};
      if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(from_child_, chunk, sizeof chunk);
      if (n <= 0) throw std::runtime_error("the backend ended");
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  int port_ = 0;
  int next_id_ = 0;
  std::string buffer_;
};

}  // namespace kav::testing
