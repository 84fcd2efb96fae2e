// A recording HttpTransport for unit tests: keeps a copy of every request and answers each one
// from a script, in order, or with one standing answer.
#pragma once

#include <kestrova/http.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestrova::test {

class FakeTransport final : public HttpTransport {
 public:
  using Answer = std::expected<HttpResponse, TransportFailure>;

  /// Queues the answer to the next unanswered request.
  void answer(Answer next) {
    const std::lock_guard lock(mutex_);
    script_.push_back(std::move(next));
  }

  /// Queues a response with this status, body and headers.
  void answer(std::uint16_t status, std::string body, std::vector<HttpHeader> headers = {}) {
    answer(HttpResponse{status, std::move(headers), std::move(body)});
  }

  /// Queues a transport failure.
  void fail(TransportFailure failure) { answer(std::unexpected(failure)); }

  /// Answers every request the queued answers do not cover with `standing`, from now on.
  void answer_always(Answer standing) {
    const std::lock_guard lock(mutex_);
    standing_ = std::move(standing);
  }

  /// Records the request and gives the next queued answer; with the queue used up, the standing
  /// answer, or TransportFailure::Other when there is none.
  std::expected<HttpResponse, TransportFailure> send(const HttpRequest& request) override {
    const std::lock_guard lock(mutex_);
    requests_.push_back(request);
    if (script_.empty()) return standing_.value_or(std::unexpected(TransportFailure::Other));
    Answer next = std::move(script_.front());
    script_.pop_front();
    return next;
  }

  /// Every request sent so far, in order.
  [[nodiscard]] std::vector<HttpRequest> requests() const {
    const std::lock_guard lock(mutex_);
    return requests_;
  }

  [[nodiscard]] std::size_t request_count() const {
    const std::lock_guard lock(mutex_);
    return requests_.size();
  }

  /// Forgets the requests recorded so far.
  void clear_requests() {
    const std::lock_guard lock(mutex_);
    requests_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::deque<Answer> script_;
  std::optional<Answer> standing_;
  std::vector<HttpRequest> requests_;
};

}  // namespace kestrova::test
