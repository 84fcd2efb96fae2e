// The sandbox's connection handling: one thread waits on every open connection (epoll) and hands a
// connection to a worker only once a whole request head (and a small declared body) is buffered, so
// idle, slow and half-sent connections never hold a worker. Workers serve one request at a time and
// give the connection back to wait for the next one.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace kestrova::sandbox {

/// Bounds on what a connection may cost the server.
struct GateLimits {
  /// The request line and headers, terminating blank line included; past it the answer is 431.
  std::size_t max_head_bytes = 32 * 1024;
  /// Header lines of one request; past it the answer is 431.
  std::size_t max_header_lines = 100;
  /// A declared body up to this size is buffered before a worker is involved.
  std::size_t buffered_body_bytes = 64 * 1024;
  /// Open connections; past it the connection waiting the longest is closed for the newcomer.
  std::size_t max_connections = 768;
  /// Requests one connection may carry.
  std::size_t max_requests_per_connection = 1000;
  /// From the first byte of a request to its whole head (and buffered body); then 408 and close.
  std::chrono::milliseconds head_timeout{10'000};
  /// How long a connection may stay open without sending anything.
  std::chrono::milliseconds idle_timeout{20'000};
  /// A worker's whole time for reading a body that was not buffered (large, chunked, or awaited
  /// after "Expect: 100-continue").
  std::chrono::milliseconds body_timeout{30'000};
  /// A worker's whole time for writing one answer, from its first byte; a client that reads too
  /// slowly is cut off.
  std::chrono::milliseconds answer_timeout{30'000};
  /// Each wait for the socket inside a worker.
  std::chrono::milliseconds io_timeout{10'000};
  /// How long a refused connection's remaining input is drained before closing, so the client
  /// reads the answer rather than a reset.
  std::chrono::milliseconds linger{1'000};
  std::size_t workers = 8;
};

/// What the connection does after the answer being written: `Close` asks for "Connection: close".
enum class AfterAnswer {
  KeepAlive,
  Close,
};

/// Serves exactly one request on `stream`. Returns whether the connection may carry another request.
using ServeOne = std::function<bool(httplib::Stream& stream, AfterAnswer after)>;

/// Asks, from inside ServeOne, that the connection close after this response (for example when part
/// of a refused body is still unread).
void close_after_response();

class Gate {
 public:
  /// Takes ownership of `listen_fd`, a bound and listening TCP socket.
  Gate(int listen_fd, const GateLimits& limits, ServeOne serve);
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;
  ~Gate();

  /// Accepts and serves until stop(); returns after every worker has finished and every connection
  /// is closed. False when the gate could not start or the listening socket failed.
  bool run();
  /// Makes run() return; callable from any thread, before or during run().
  void stop();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

/// A listening socket on 127.0.0.1:`port` (0 for any free port) and the port it got, or -1.
struct Listener {
  int fd = -1;
  int port = -1;
};
[[nodiscard]] Listener listen_on_loopback(int port);

}  // namespace kestrova::sandbox
