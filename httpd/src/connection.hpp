// One client connection: it reads one request at a time, hands it to a worker, writes the answer
// (Beast frames it), then reads the next. Every member runs on the event loop's thread.
#pragma once

#include "call.hpp"

#include <kestrova/httpd.hpp>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <deque>
#include <list>
#include <memory>
#include <optional>
#include <string>

namespace kestrova::httpd {

struct Core;

enum class Phase {
  Idle,       ///< kept alive, no byte of a request yet
  Head,       ///< the head is arriving
  Body,       ///< the head passed; the body is arriving
  Handling,   ///< a handler has the request
  Answering,  ///< a whole answer is being written
  Streaming,  ///< a streamed answer is open
  Lingering,  ///< the last answer is written; what the client still sends is dropped
  Closed,
};

/// What the connection's one deadline is for.
enum class Deadline { None, Idle, Head, Body, Write, Linger };

/// What follows once everything queued has been written.
enum class AfterWrite { Nothing, Finish, Close };

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using Clock = std::chrono::steady_clock;
  using Where = std::list<std::shared_ptr<Connection>>::iterator;

  Connection(Core& core, boost::asio::ip::tcp::socket socket);

  void start(Where where);
  /// Answers a newcomer 503 when every held connection is busy.
  void refuse_at_cap(Where where);

  [[nodiscard]] Core& core() const { return core_; }
  [[nodiscard]] Phase phase() const { return phase_; }
  /// Since when it waits on its client: idle since its last answer, its stream open since, or its
  /// answer last taken by the kernel then.
  [[nodiscard]] Clock::time_point waiting_since() const { return waiting_since_; }
  /// Whether what it waits for is the client (not a handler, not a write in progress).
  [[nodiscard]] bool waiting_on_client() const;
  /// Answer bytes it holds that the kernel has not taken.
  [[nodiscard]] std::size_t unsent() const { return unsent_; }

  void close_now();
  /// Makes room at the cap: an open stream gets its last chunk when the kernel takes it at once.
  void evict();
  /// The server stops: what waits for a request closes, streams end, answers in flight finish.
  void on_stop();

  void deliver(const std::shared_ptr<Call>& call, Response response);
  void open_stream(const std::shared_ptr<Call>& call, int status, const Headers& headers);
  void stream_piece(const std::shared_ptr<Call>& call, std::string piece);
  void end_stream(const std::shared_ptr<Call>& call);
  /// Registers `callback` for the client leaving before `call` is answered whole.
  void watch(const std::shared_ptr<Call>& call, std::function<void()> callback);

 private:
  // Lifecycle (connection.cpp).
  template <typename F>
  void guarded(F&& step);
  void fault();
  void run_callback(const std::function<void()>& callback);
  void client_left();
  [[nodiscard]] bool busy() const;
  [[nodiscard]] bool closing() const;
  void arm(Deadline kind, std::chrono::milliseconds after);
  void disarm();
  void wait_deadline();
  void on_deadline(Deadline kind);

  // Reading (request_reader.cpp).
  void read();
  void on_read(boost::system::error_code ec, std::size_t n);
  void watch_peer();
  void on_peer_readable(boost::system::error_code ec);
  void on_peer_eof();
  void become_idle();
  void advance();
  std::size_t scan_head();
  bool begin_request(std::size_t head_length);
  bool framing_refused(std::size_t lengths, std::string_view length, std::size_t codings, std::string_view coding,
                       std::size_t hosts);
  bool head_check_refused();
  void read_body();
  void dispatch();

  // Writing (answer_writer.cpp).
  void refuse(int status, std::string_view reason);
  void write_response(Response response, bool must_close);
  /// The status line and fields of an answer, with the caller's headers but the framing ones.
  [[nodiscard]] std::string head_bytes(int status, const Headers& headers, std::optional<std::size_t> length,
                                       bool chunked);
  /// Bytes queued for the client: owned, or the first `size` bytes of a shared text.
  struct Piece {
    std::string owned;
    std::shared_ptr<const std::string> shared;
    std::size_t size = 0;
    [[nodiscard]] const char* data() const { return shared ? shared->data() : owned.data(); }
  };
  void push(Piece piece);
  void push(std::string bytes);
  void queue(std::string bytes, AfterWrite after);
  void flush();
  void on_written(boost::system::error_code ec, std::size_t n);
  void drained();
  void finish_call();
  void linger();

  Core& core_;
  boost::asio::ip::tcp::socket socket_;
  std::string peer_;
  Where where_;
  Phase phase_ = Phase::Idle;
  Clock::time_point waiting_since_ = Clock::now();

  boost::asio::steady_timer deadline_;
  Deadline deadline_kind_ = Deadline::None;

  std::array<char, 8192> chunk_;  // left uninitialised: an idle connection touches none of it
  std::string in_;
  bool reading_ = false;
  bool watching_ = false;  ///< waiting for the socket to turn readable while a request is served
  bool peer_closed_ = false;
  bool eof_after_buffered_ = false;  ///< the client ended its sending after the requests in in_
  std::size_t lingered_ = 0;

  std::size_t scanned_ = 0;
  std::size_t line_start_ = 0;
  std::size_t lines_ = 0;
  std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
  RequestHead head_;
  bool head_only_ = false;
  bool http10_ = false;
  bool close_after_ = false;
  bool chunked_ = false;
  std::size_t requests_ = 0;
  std::shared_ptr<Call> call_;

  /// What waits to be written, in order: heads, bodies (moved in, never copied), chunks. Each
  /// piece is released as soon as the kernel has taken it.
  std::deque<Piece> queue_;
  std::size_t front_sent_ = 0;  ///< bytes of queue_.front() already written
  bool writing_ = false;
  AfterWrite after_write_ = AfterWrite::Nothing;
  std::size_t unsent_ = 0;
  std::size_t written_ = 0;       ///< bytes the kernel took, ever
  std::size_t window_start_ = 0;  ///< written_ when the current rate window began
};

// Any exception inside the layer's own work on a connection is reported; the request is answered
// 500 when its head was read and nothing was written yet, otherwise the connection ends.
template <typename F>
void Connection::guarded(F&& step) {
  try {
    step();
  } catch (...) {
    fault();
  }
}

}  // namespace kestrova::httpd
