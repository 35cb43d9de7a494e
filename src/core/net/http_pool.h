#pragma once

// An HTTP(S) client that keeps connections open between requests: a response read to its
// end on a keep-alive connection gives the connection back to the pool of its origin, and
// the next request to that origin takes it instead of connecting again. Bodies are read
// piece by piece, so a large download is never held in memory. Like send_http_request it
// sends the parsed URL's target, follows no redirect and checks https servers against the
// built-in roots.
//
// A connection is used by one request at a time; the pool itself may be shared by tasks on
// any thread. Cancelling the awaiting task (terminal cancellation) ends the request at once
// and drops its connection.

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.h"
#include "core/net/http_client.h"
#include "core/net/tls_context.h"

namespace kav::net {

struct HttpPoolOptions {
  // Sent as User-Agent on every request; none when empty.
  std::string user_agent;
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(10);
  std::size_t max_idle_per_origin = 12;
  tls::RootSet roots = tls::RootSet::builtin;
};

namespace detail {
class PooledConnection;
}

class HttpPool;

// A response whose body is still on the connection.
class PooledResponse {
 public:
  PooledResponse(PooledResponse&&) noexcept;
  PooledResponse& operator=(PooledResponse&&) noexcept;
  ~PooledResponse();

  unsigned status() const { return status_; }
  const Headers& headers() const { return headers_; }
  // The first value of a header (names compared without case), or none.
  std::optional<std::string_view> header(std::string_view name) const;

  // The next piece of the body (empty once the body has ended), valid until the next read,
  // or the read's error. A piece is at most 64 KiB.
  boost::asio::awaitable<Result<std::string_view>> read_piece();
  // The same, for a caller that only counts the bytes: the piece's size.
  boost::asio::awaitable<Result<std::size_t>> read_some();
  // Reads the body to its end.
  boost::asio::awaitable<Status> drain();

 private:
  friend class HttpPool;
  struct Parser;
  PooledResponse(std::shared_ptr<HttpPool> pool, std::unique_ptr<detail::PooledConnection> c,
                 std::unique_ptr<Parser> parser,
                 std::optional<std::chrono::steady_clock::time_point> deadline);

  std::shared_ptr<HttpPool> pool_;
  std::unique_ptr<detail::PooledConnection> connection_;
  std::unique_ptr<Parser> parser_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::unique_ptr<std::array<char, 64 * 1024>> piece_;
  unsigned status_ = 0;
  Headers headers_;
  bool done_ = false;
};

class HttpPool : public std::enable_shared_from_this<HttpPool> {
 public:
  // The error is the TLS context's, when it cannot be made.
  static Result<std::shared_ptr<HttpPool>> create(HttpPoolOptions options);
  ~HttpPool();

  // Sends the request and reads the response head. `body` (may be null) is sent as it is,
  // without a copy. `deadline` bounds the whole exchange, the body's reading included.
  // `headers` go after Host and User-Agent.
  boost::asio::awaitable<Result<PooledResponse>> send(
      std::string method, std::string url, std::shared_ptr<const std::string> body = nullptr,
      std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt,
      Headers headers = {});

  // How many connections this pool has opened so far.
  std::size_t connections_opened() const;

  explicit HttpPool(HttpPoolOptions options, std::shared_ptr<void> tls_context);

 private:
  friend class PooledResponse;
  void give_back(std::unique_ptr<detail::PooledConnection> connection);
  std::unique_ptr<detail::PooledConnection> take(const std::string& origin);

  HttpPoolOptions options_;
  std::shared_ptr<void> tls_context_;
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<detail::PooledConnection>> idle_;
  std::size_t opened_ = 0;
};

}  // namespace kav::net
