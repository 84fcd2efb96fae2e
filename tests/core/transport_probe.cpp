// Sends one GET with the curl transport under a deadline of the caller's choosing and prints how it
// ended, for tests that must run the transport in a process of its own (a resolver configuration
// of the test's own): "status N", or "not sent" / "may have arrived" for a failure.
#include <kestrova/http.hpp>

#include <charconv>
#include <cstdint>
#include <iostream>
#include <string_view>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: transport_probe URL DEADLINE_SECS\n";
    return 64;
  }
  kestrova::HttpRequest request;
  request.url = argv[1];
  const std::string_view secs = argv[2];
  if (std::from_chars(secs.data(), secs.data() + secs.size(), request.timeout_secs).ec != std::errc{}) return 64;
  const auto response = kestrova::make_curl_transport()->send(request);
  if (response) {
    std::cout << "status " << response->status << '\n';
    return 0;
  }
  std::cout << (kestrova::request_may_have_arrived(response.error()) ? "may have arrived" : "not sent") << '\n';
  return 1;
}
