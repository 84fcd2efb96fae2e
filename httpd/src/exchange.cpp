// The reply and stream API: what a handler holds, on any thread, turned into steps on the loop.
#include "call.hpp"
#include "connection.hpp"
#include "core.hpp"
#include "refusals.hpp"

#include <boost/asio/post.hpp>

#include <utility>

namespace kestrova::httpd {

// Posts the step to the loop and returns without waiting, so send, stream, write and end never
// touch the connection on the caller's thread. With the Core gone the step is dropped silently. A
// step may get a null Connection, since the connection can close before the step's turn, so each
// one checks for it.
void Call::on_loop(std::move_only_function<void(Connection*, Call&)> step) {
  const std::shared_ptr<Core> owner = core.lock();
  if (!owner) return;
  // Counted until it ran, so that the stop never closes a connection whose answer is on its way.
  ++owner->outstanding;
  // The step holds a plain Core pointer: a shared one, queued in the Core's own io_context, would
  // make the Core own itself.
  boost::asio::post(owner->io, [core = owner.get(), self = shared_from_this(), step = std::move(step)]() mutable {
    const std::shared_ptr<Connection> held = self->connection.lock();
    try {
      step(held.get(), *self);
    } catch (...) {
      core->report_current_exception("a step of an answer");
    }
    // Reached after a throwing step too; a count that never fell back to zero would keep
    // maybe_finish() from ending the stop.
    core->task_done();
  });
}

void Call::watch_close(std::function<void()> callback) {
  if (core.expired()) {
    // No loop is left to run it on: the client is gone with the server.
    if (!finished && callback) callback();
    return;
  }
  on_loop([callback = std::move(callback)](Connection* held, Call& self) mutable {
    // With the connection already gone there is nothing to watch, so the callback runs in this
    // step, unless the exchange had finished.
    if (held) return held->watch(self.shared_from_this(), std::move(callback));
    if (self.finished) return;
    self.gone = true;
    if (callback) callback();
  });
}

Stream::Exchange::~Exchange() {
  if (!call) return;
  // The exchange on `answered` lets one answer through: this 500, send(), stream() or the refusal
  // after a throwing handler. That refusal sets the flag while its Reply still lives, so the
  // client gets HANDLER_FAILED, not NO_ANSWER.
  if (!call->answered.exchange(true)) {
    call->on_loop([](Connection* connection, Call& self) {
      if (connection) connection->deliver(self.shared_from_this(), connection->core().refusal(500, NO_ANSWER));
    });
  } else if (call->streaming && !call->ended.exchange(true)) {
    call->on_loop([](Connection* connection, Call& self) {
      if (connection) connection->end_stream(self.shared_from_this());
    });
  }
}

Reply::Reply(std::shared_ptr<Stream::Exchange> exchange) : exchange_(std::move(exchange)) {}

void Reply::send(Response response) const {
  // A second answer is dropped without a report.
  if (!exchange_ || exchange_->call->answered.exchange(true)) return;
  exchange_->call->on_loop([response = std::move(response)](Connection* connection, Call& self) mutable {
    if (connection) connection->deliver(self.shared_from_this(), std::move(response));
  });
}

Stream Reply::stream(int status, Headers headers) const {
  if (!exchange_ || exchange_->call->answered.exchange(true)) return Stream();
  // Set here rather than in the step, so that open() is true as soon as the caller has the Stream.
  exchange_->call->streaming = true;
  exchange_->call->on_loop([status, headers = std::move(headers)](Connection* connection, Call& self) {
    if (connection) connection->open_stream(self.shared_from_this(), status, headers);
  });
  // Shares the exchange, so the stream outlives the Reply and is ended by the destructor only when
  // the last holder lets go.
  return Stream(exchange_);
}

bool Reply::client_connected() const {
  return exchange_ && !exchange_->call->gone;
}

void Reply::on_close(std::function<void()> callback) const {
  if (exchange_) exchange_->call->watch_close(std::move(callback));
}

void Reply::after(std::chrono::milliseconds delay, std::function<void()> task) const {
  const std::shared_ptr<Core> core = exchange_ ? exchange_->call->core.lock() : nullptr;
  if (!core) {
    // The server is gone: the task runs at once, here.
    if (task) task();
    return;
  }
  core->after(delay, [task = std::move(task)] {
    if (task) task();
  });
}

Stream::Stream(std::shared_ptr<Exchange> exchange) : exchange_(std::move(exchange)) {}

bool Stream::open() const {
  return exchange_ && exchange_->call->streaming && !exchange_->call->ended && !exchange_->call->gone;
}

bool Stream::write(std::string piece) {
  if (!open()) return false;
  exchange_->call->on_loop([piece = std::move(piece)](Connection* connection, Call& self) mutable {
    if (connection) connection->stream_piece(self.shared_from_this(), std::move(piece));
  });
  // True means the piece was queued, not sent: if the connection goes before the step runs, the
  // piece is dropped.
  return true;
}

void Stream::end() {
  // Setting `ended` at once makes later writes return false and keeps the destructor from ending
  // the stream twice.
  if (!exchange_ || !exchange_->call->streaming || exchange_->call->ended.exchange(true)) return;
  exchange_->call->on_loop([](Connection* connection, Call& self) {
    if (connection) connection->end_stream(self.shared_from_this());
  });
}

void Stream::on_close(std::function<void()> callback) {
  if (exchange_) exchange_->call->watch_close(std::move(callback));
}

}  // namespace kestrova::httpd
