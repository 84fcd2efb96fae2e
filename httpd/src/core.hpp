// Everything one server owns: the event loop, the acceptor, the connections and their shared
// budgets, the handlers' pool, and the stop.
#pragma once

#include "connection.hpp"

#include <kestrova/httpd.hpp>
#include <kestrova/worker_pool.hpp>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <list>
#include <memory>
#include <optional>
#include <string_view>

namespace kestrova::httpd {

/// The io_context is declared first so that it is destroyed last: connections and timers go
/// before it.
struct Core : std::enable_shared_from_this<Core> {
  Core(WorkerPool* shared_pool, Limits l, Handler h, HeadCheck c, RefusalBody r);

  boost::asio::io_context io{1};
  Limits limits;
  Handler handler;
  HeadCheck head_check;
  RefusalBody refusal_body;
  FaultReport fault_report;  ///< set before run(); empty: a line on standard error
  std::atomic<std::size_t> fault_count = 0;

  std::unique_ptr<WorkerPool> own_pool;  ///< when no pool was shared
  WorkerPool* pool;

  boost::asio::ip::tcp::acceptor acceptor{io};
  boost::asio::steady_timer accept_pause{io};
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard;

  std::atomic<bool> stop_requested = false;
  /// Handlers, delayed tasks and posted steps that have not run to their end yet.
  std::atomic<std::size_t> outstanding = 0;

  // Loop thread only.
  bool stopping = false;
  std::list<std::shared_ptr<Connection>> connections;
  std::list<std::shared_ptr<boost::asio::steady_timer>> delays;
  std::size_t unsent = 0;  ///< answer bytes of every connection not yet taken by the kernel

  void accept();
  void admit(boost::asio::ip::tcp::socket socket);
  /// At the cap: closes the connection that has waited longest (see Limits::max_connections).
  /// False when every one is busy.
  bool make_room();
  void forget(Connection::Where where);
  void begin_stop();
  void maybe_finish();

  /// Counts `bytes` more unsent; past the budget closes the connections holding the most.
  void add_unsent(std::size_t bytes);
  void take_unsent(std::size_t bytes);

  /// Runs `task` on a worker, counted in `outstanding`; any thread. False, dropping it, when the
  /// pool is full.
  [[nodiscard]] bool submit(std::move_only_function<void()> task);
  /// Runs `task` on a worker once `delay` has passed, or at once when the server stops; any thread.
  void after(std::chrono::milliseconds delay, std::move_only_function<void()> task);
  void task_done();
  /// Hands a counted task to a worker, or runs it here when the pool has no room.
  void run_soon(std::move_only_function<void()>& task);

  [[nodiscard]] Response refusal(int status, std::string_view reason);
  /// Reports a contained fault: `where` it was caught and what the exception in flight says.
  void report_current_exception(std::string_view where);
  void report(std::string_view fault);
};

}  // namespace kestrova::httpd
