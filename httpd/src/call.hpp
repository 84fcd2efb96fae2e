// One request from the handler's side: what the Reply and Stream handles share with the connection
// that reads and answers it.
#pragma once

#include <kestrova/httpd.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

namespace kestrova::httpd {

class Connection;
struct Core;

/// Shared by the connection (loop thread) and the handles (Reply and Stream copies, any thread).
/// Atomics for what any thread asks; the rest loop-only.
struct Call : std::enable_shared_from_this<Call> {
  std::weak_ptr<Core> core;
  std::weak_ptr<Connection> connection;
  std::atomic<bool> answered = false;  ///< send() or stream() was called (or the layer answered)
  std::atomic<bool> streaming = false;
  std::atomic<bool> ended = false;  ///< the stream's end was asked
  std::atomic<bool> gone = false;   ///< the client left before the answer was written whole

  // Loop thread only.
  bool finished = false;  ///< the answer was written whole
  std::vector<std::function<void()>> close_callbacks;

  /// Runs `step` on the event loop with the connection, or with null once it is gone.
  void on_loop(std::move_only_function<void(Connection*, Call&)> step);
  /// Runs on the loop: `callback` now if the client left, later if it leaves, never once answered.
  void watch_close(std::function<void()> callback);
};

}  // namespace kestrova::httpd

/// The handles' share of a request: when the last Reply or Stream copy goes, an unanswered request
/// is answered 500 and an open stream ended.
struct kestrova::httpd::Stream::Exchange {
  std::shared_ptr<Call> call;
  explicit Exchange(std::shared_ptr<Call> c) : call(std::move(c)) {}
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;
  ~Exchange();
};
