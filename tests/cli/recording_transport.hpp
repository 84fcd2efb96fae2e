// A transport for front-end tests: records every request and answers each with one scripted reply.
#pragma once

#include <kestrova/http.hpp>

#include <expected>
#include <vector>

namespace kestrova::cli::test {

class RecordingTransport final : public HttpTransport {
 public:
  std::expected<HttpResponse, TransportFailure> send(const HttpRequest& request) override {
    requests.push_back(request);
    return reply;
  }

  std::vector<HttpRequest> requests;
  std::expected<HttpResponse, TransportFailure> reply = HttpResponse{200, {}, "{}"};
};

}  // namespace kestrova::cli::test
