// The acceptor and the lifecycle: admitting connections within the cap, the unsent-bytes budget,
// handing work to the pool, delayed tasks, the stop, and the one place faults are reported.
#include "core.hpp"

#include "refusals.hpp"

#include <boost/asio/post.hpp>

#include <cstdio>
#include <exception>
#include <string>
#include <utility>
#include <vector>

namespace kestrova::httpd {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

/// After a failed accept (out of descriptors), the pause before the next.
constexpr std::chrono::milliseconds ACCEPT_PAUSE{50};

// Eviction order at the cap: the higher rank goes first, then the one waiting longest.
int eviction_rank(Phase phase) {
  switch (phase) {
    case Phase::Lingering: return 3;
    case Phase::Idle:
    case Phase::Head:
    case Phase::Answering:
    case Phase::Streaming: return 2;
    case Phase::Body: return 1;
    case Phase::Handling:
    case Phase::Closed: return 0;
  }
  return 0;
}

}  // namespace

Core::Core(WorkerPool* shared_pool, Limits l, Handler h, HeadCheck c, RefusalBody r)
    : limits(l), handler(std::move(h)), head_check(std::move(c)), refusal_body(std::move(r)), pool(shared_pool) {
  if (pool == nullptr) {
    // One request at a time per connection: a waiting place for each connection is enough.
    own_pool = std::make_unique<WorkerPool>(limits.workers, limits.max_connections);
    pool = own_pool.get();
  }
}

void Core::report(std::string_view fault) {
  ++fault_count;
  if (fault_report) {
    try {
      fault_report(fault);
      return;
    } catch (...) {
      // The report itself failed: the line below still says what happened.
    }
  }
  const std::string line = "httpd: " + std::string(fault) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void Core::report_current_exception(std::string_view where) {
  std::string what = "unknown exception";
  try {
    throw;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  report(std::string(where) + ": " + what);
}

Response Core::refusal(int status, std::string_view reason) {
  if (refusal_body) {
    try {
      return refusal_body(status, reason);
    } catch (...) {
      report_current_exception("the refusal body");
    }
  }
  return default_refusal(status, reason);
}

void Core::accept() {
  acceptor.async_accept([this](error_code ec, tcp::socket socket) {
    if (stopping || !acceptor.is_open()) return;
    if (ec) {
      // Out of descriptors, most likely: try again shortly rather than spin.
      accept_pause.expires_after(ACCEPT_PAUSE);
      accept_pause.async_wait([this](error_code waited) {
        if (!waited) accept();
      });
      return;
    }
    try {
      admit(std::move(socket));
    } catch (...) {
      report_current_exception("admitting a connection");
    }
    accept();
  });
}

void Core::admit(tcp::socket socket) {
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  if (limits.send_buffer_bytes > 0) {
    socket.set_option(asio::socket_base::send_buffer_size(static_cast<int>(limits.send_buffer_bytes)), ignored);
  }
  // Lets the layer peek for a client's leaving without ever blocking the loop.
  socket.non_blocking(true, ignored);
  auto connection = std::make_shared<Connection>(*this, std::move(socket));
  const bool room = connections.size() < limits.max_connections || make_room();
  connections.push_back(connection);
  if (room) {
    connection->start(std::prev(connections.end()));
  } else {
    connection->refuse_at_cap(std::prev(connections.end()));
  }
}

bool Core::make_room() {
  std::shared_ptr<Connection> victim;
  int victim_rank = 0;
  for (const auto& connection : connections) {
    const int rank = eviction_rank(connection->phase());
    if (rank == 0 || (rank == 2 && !connection->waiting_on_client())) continue;
    if (rank > victim_rank || (rank == victim_rank && connection->waiting_since() < victim->waiting_since())) {
      victim = connection;
      victim_rank = rank;
    }
  }
  if (!victim) return false;
  victim->evict();
  return true;
}

void Core::add_unsent(std::size_t bytes) {
  unsent += bytes;
  while (unsent > limits.max_unsent_bytes) {
    std::shared_ptr<Connection> victim;
    for (const auto& connection : connections) {
      if (connection->unsent() == 0) continue;
      if (!victim || connection->unsent() > victim->unsent() ||
          (connection->unsent() == victim->unsent() && connection->waiting_since() < victim->waiting_since())) {
        victim = connection;
      }
    }
    if (!victim) break;
    victim->close_now();
  }
}

void Core::take_unsent(std::size_t bytes) {
  unsent -= std::min(bytes, unsent);
}

void Core::forget(Connection::Where where) {
  // Keeps the connection alive to the end of the step that closed it.
  const std::shared_ptr<Connection> keep = *where;
  connections.erase(where);
  if (stopping) asio::post(io, [this] { maybe_finish(); });
}

void Core::begin_stop() {
  if (stopping) return;
  stopping = true;
  error_code ignored;
  acceptor.close(ignored);
  accept_pause.cancel();
  for (const auto& delay : delays) delay->cancel();
  const std::vector<std::shared_ptr<Connection>> held(connections.begin(), connections.end());
  for (const auto& connection : held) connection->on_stop();
  maybe_finish();
}

// Once every handler and delayed task has returned, a request whose Reply is still held elsewhere
// will not be answered: its connection closes. With every connection gone, run() returns.
void Core::maybe_finish() {
  if (!stopping || outstanding.load() != 0) return;
  const std::vector<std::shared_ptr<Connection>> held(connections.begin(), connections.end());
  for (const auto& connection : held) {
    if (connection->phase() == Phase::Handling) connection->close_now();
  }
  if (!connections.empty()) return;
  guard.reset();
  io.stop();
}

bool Core::submit(std::move_only_function<void()> task) {
  ++outstanding;
  std::move_only_function<void()> counted = [this, task = std::move(task)]() mutable {
    try {
      task();
    } catch (...) {
      report_current_exception("a worker's task");
    }
    task_done();
  };
  if (pool->try_submit(std::move(counted))) return true;
  task_done();
  return false;
}

void Core::after(std::chrono::milliseconds delay, std::move_only_function<void()> task) {
  // Counted before looking at the stop, so that the loop cannot end between the two.
  ++outstanding;
  std::move_only_function<void()> counted = [this, task = std::move(task)]() mutable {
    try {
      task();
    } catch (...) {
      report_current_exception("a delayed task");
    }
    task_done();
  };
  if (stop_requested.load()) return run_soon(counted);
  asio::post(io, [this, delay, counted = std::move(counted)]() mutable {
    if (stopping) return run_soon(counted);
    auto timer = std::make_shared<asio::steady_timer>(io, delay);
    delays.push_back(timer);
    const auto where = std::prev(delays.end());
    // Fires when the delay has passed, or at once when the stop cancels it.
    timer->async_wait([this, where, counted = std::move(counted)](error_code) mutable {
      delays.erase(where);
      run_soon(counted);
    });
  });
}

void Core::run_soon(std::move_only_function<void()>& task) {
  if (!pool->try_submit(std::move(task))) task();
}

void Core::task_done() {
  if (--outstanding == 0 && stop_requested.load()) asio::post(io, [this] { maybe_finish(); });
}

}  // namespace kestrova::httpd
