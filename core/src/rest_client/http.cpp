// Small helpers over the plain HTTP values.
#include <kestrova/http.hpp>

#include <kestrova/ascii_case.hpp>

namespace kestrova {

// Stateless lookups over HTTP values: a method's wire name, a header's value, and whether a failed
// request may have reached the server.
std::string_view method_name(HttpMethod method) {
  switch (method) {
    case HttpMethod::Get: return "GET";
    case HttpMethod::Post: return "POST";
    case HttpMethod::Put: return "PUT";
    case HttpMethod::Delete: return "DELETE";
  }
  return "GET";
}

// The first match wins, and the view borrows from `headers`, which must outlive it.
std::optional<std::string_view> find_header(const std::vector<HttpHeader>& headers, std::string_view name) {
  for (const auto& header : headers) {
    if (iequals(header.name, name)) return header.value;
  }
  return std::nullopt;
}

bool request_may_have_arrived(TransportFailure failure) {
  switch (failure) {
    case TransportFailure::BadUrl:
    case TransportFailure::Connect:
    case TransportFailure::Tls: return false;
    // A timeout can strike before or after sending, so the cautious answer is yes.
    case TransportFailure::Timeout:
    case TransportFailure::TooManyRedirects:
    case TransportFailure::UnsafeRedirect:
    case TransportFailure::BrokenResponse:
    case TransportFailure::Other: return true;
  }
  return true;
}

}  // namespace kestrova
