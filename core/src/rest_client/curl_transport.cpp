// Placeholder until the libcurl transport lands.
#include <kestrova/http.hpp>

namespace kestrova {
namespace {
class NoTransport final : public HttpTransport {
 public:
  std::expected<HttpResponse, TransportFailure> send(const HttpRequest&) override {
    return std::unexpected(TransportFailure::Other);
  }
};
}  // namespace

std::unique_ptr<HttpTransport> make_curl_transport() { return std::make_unique<NoTransport>(); }

}  // namespace kestrova
