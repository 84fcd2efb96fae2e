// A recording HttpTransport for unit tests: keeps a copy of every request and answers each one
// from a script, in order.
#pragma once

#include <kestrova/http.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <mutex>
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

  /// Records the request and gives the next scripted answer; with the script used up, the
  /// request is still recorded and answered with TransportFailure::Other.
  std::expected<HttpResponse, TransportFailure> send(const HttpRequest& request) override {
    const std::lock_guard lock(mutex_);
    requests_.push_back(request);
    if (script_.empty()) return std::unexpected(TransportFailure::Other);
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

 private:
  mutable std::mutex mutex_;
  std::deque<Answer> script_;
  std::vector<HttpRequest> requests_;
};

}  // namespace kestrova::test
