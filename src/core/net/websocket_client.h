#pragma once

// A WebSocket client over plain TCP (ws) or TLS (wss). It sends the standard upgrade request
// and nothing more (no subprotocol, no extension, no cookie), answers pings and close
// messages itself, and splits into a reading and a writing half that different tasks may use
// at the same time. It has no time-outs of its own after the upgrade.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/error.h"

namespace kav::net {

struct WebSocketMessage {
  bool text = true;
  std::string data;
};

struct WebSocketOptions {
  // Larger messages are a read error ("a message larger than {} bytes"), so a server cannot
  // make the reader hold any amount.
  std::size_t max_message = 16 * 1024 * 1024;
  // Called for every ping, pong and close frame that arrives, while the read that met it
  // goes on. Runs on the connection's own strand.
  std::function<void()> on_control{};
};

namespace detail {
class WebSocketConnection;
}

// The reading half: one read at a time.
class WebSocketReader {
 public:
  // The next data message; nullopt once the peer has closed the connection with a close
  // message and the stream has ended; an error for every other end (the stream ending
  // without a close message, a reset, invalid UTF-8 in a text message, a protocol
  // violation, a message over the size limit). A cancelled read drops the connection.
  boost::asio::awaitable<Result<std::optional<WebSocketMessage>>> read();

 private:
  friend class WebSocket;
  explicit WebSocketReader(std::shared_ptr<detail::WebSocketConnection> c)
      : connection_(std::move(c)) {}
  std::shared_ptr<detail::WebSocketConnection> connection_;
};

// The writing half: one write at a time.
class WebSocketWriter {
 public:
  // Sends one text message and waits until it is written. A cancelled write drops the
  // connection.
  boost::asio::awaitable<Status> write_text(std::string text);

 private:
  friend class WebSocket;
  explicit WebSocketWriter(std::shared_ptr<detail::WebSocketConnection> c)
      : connection_(std::move(c)) {}
  std::shared_ptr<detail::WebSocketConnection> connection_;
};

class WebSocket {
 public:
  WebSocket() = default;  // no connection

  // Opens the connection: resolution, TCP, TLS for wss, the upgrade. A deadline bounds all of
  // it; when it passes the error text is timed_out_text (http_client.h).
  static boost::asio::awaitable<Result<WebSocket>> connect(
      std::string url, WebSocketOptions options,
      std::optional<std::chrono::steady_clock::time_point> deadline);

  std::pair<WebSocketReader, WebSocketWriter> split() const;

  // Drops the connection at once, without a closing handshake; pending reads and writes end
  // with an error. Safe from any thread, any number of times.
  void abort() const;

 private:
  explicit WebSocket(std::shared_ptr<detail::WebSocketConnection> c) : connection_(std::move(c)) {}
  std::shared_ptr<detail::WebSocketConnection> connection_;
};

}  // namespace kav::net
