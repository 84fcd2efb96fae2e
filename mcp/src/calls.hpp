// The tool calls of one client: run on a few workers, cancellable, and never blocking the reader.
#pragma once

#include "session.hpp"

#include <kestrova/http.hpp>
#include <kestrova/json.hpp>
#include <kestrova/worker_pool.hpp>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

namespace kestrova::mcp {

/// Where one call's answer goes. Called exactly once, from a worker thread: with the answer, or
/// with null when the call was cancelled and gets no answer.
using Reply = std::function<void(const Json& message)>;

/// Runs checked tool calls, `workers` at once with up to `capacity` more waiting, and keeps track
/// of them by request id so that a cancellation can find them. Every method returns at once except
/// end() and wait_until_answered(); all may be called from one reader thread while the workers run.
class Calls {
 public:
  /// Each call gets its own client for `base_url` and `token` on `transport`, which must outlive
  /// this object and allow calls from several threads. Faults inside calls are described on
  /// `diagnostics` (standard error), one line each. The calls run on a pool of their own.
  Calls(HttpTransport& transport, std::optional<std::string> base_url, std::string token, std::size_t workers,
        std::size_t capacity, std::ostream& diagnostics);
  /// The same on `pool`, shared with other work (an HTTP server's handlers) and outliving this
  /// object; it must run `workers` threads and hold room for `capacity` calls beside the rest.
  Calls(HttpTransport& transport, std::optional<std::string> base_url, std::string token, httpd::WorkerPool& pool,
        std::size_t workers, std::size_t capacity, std::ostream& diagnostics);
  /// end().
  ~Calls();
  Calls(const Calls&) = delete;
  Calls& operator=(const Calls&) = delete;

  /// Queues `call`; its answer goes to `reply` when it finishes, and nothing comes back. A call
  /// queued while a worker is free is sure to run, even when the input ends before a worker takes
  /// it up: whether a call runs is decided here, by count, never by how threads happen to wake. Refused
  /// at once instead, with the answer returned here and `reply` never called: SERVER_BUSY when
  /// `workers` calls run and `capacity` more wait (counted until each is answered, so a burst of
  /// workers + capacity calls is never refused), INVALID_REQUEST when a call with the same id in
  /// the same `scope` is still waiting or running. A scope keeps the ids of one client apart from
  /// another's (one per session over HTTP; stdio has one client).
  [[nodiscard]] std::optional<Json> start(ToolCall call, Reply reply, std::string_view scope = {});

  /// The refusal (INVALID_REQUEST naming the id) of a request whose id is that of a call of
  /// `scope` still waiting or running: ids are unique among pending requests, and a second answer
  /// under the same id would be taken for the first. Nothing when the id is free.
  [[nodiscard]] std::optional<Json> refuse_pending(const Json& request_id, std::string_view scope = {});

  /// The client no longer wants the call `request_id` of `scope`: if it waits it is never
  /// started, if it runs its request is abandoned; either way its reply gets null, not an answer.
  /// Unknown ids (finished calls, other requests, other scopes) are ignored.
  void cancel(const Json& request_id, std::string_view scope = {});

  /// From now on no waiting call is started, but for those that found a worker free: each is
  /// answered NOT_STARTED as a worker reaches it. Returns at once; start() must not follow.
  void stop_starting();

  /// The end of input: stop_starting(), then returns once every call is answered. Idempotent.
  void end();

  /// Returns once every call started so far, and every call started meanwhile, has been answered
  /// (its reply has returned).
  void wait_until_answered();

  /// The pool the calls run on.
  [[nodiscard]] httpd::WorkerPool& pool() { return *pool_; }

 private:
  struct Entry;
  void run(const std::string& key, const std::shared_ptr<Entry>& entry, const ToolCall& call, const Reply& reply);
  void forget(const std::string& key, const std::shared_ptr<Entry>& entry);
  /// Counts the worker `entry` holds as free again, if it holds one.
  void release(const std::shared_ptr<Entry>& entry);
  /// One admitted call has been answered.
  void settled();

  HttpTransport* transport_;
  std::optional<std::string> base_url_;
  std::string token_;
  std::ostream* diagnostics_;
  std::mutex mutex_;
  std::condition_variable answered_;
  std::map<std::string, std::shared_ptr<Entry>> in_flight_;  ///< by the id's compact JSON text
  bool ended_ = false;
  std::size_t workers_;
  std::size_t capacity_;
  std::size_t engaged_ = 0;  ///< calls running, or queued in the pool with a worker kept for them
  using Waiting = std::pair<std::shared_ptr<Entry>, httpd::WorkerPool::Task>;
  std::deque<Waiting> waiting_;  ///< admitted calls beyond `workers_`, first come first started
  std::size_t admitted_ = 0;     ///< calls accepted and not answered yet: the one count of calls in flight
  std::unique_ptr<httpd::WorkerPool> own_pool_;  ///< last: its workers stop before the members they use
  httpd::WorkerPool* pool_;
};

}  // namespace kestrova::mcp
