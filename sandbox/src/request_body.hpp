// Reading a request body: whole, bounded however it is framed, with multipart uploads kept apart.
#pragma once

#include "marketplace.hpp"

#include <httplib.h>

#include <cstddef>
#include <string>
#include <vector>

namespace kestrova::sandbox {

/// The largest request body accepted; beyond it the answer is 413.
inline constexpr std::size_t MAX_BODY_BYTES = 8 * 1024 * 1024;

/// A request body as read by the sandbox itself: httplib bounds only bodies with a Content-Length,
/// so chunked, length-less and compressed bodies are capped here, after decoding.
struct Received {
  std::string body;
  std::vector<Upload> uploads;
  bool too_large = false;
  bool malformed = false;
};

/// Reads the body of `req` through `reader`: its parts for a multipart form, else its text. Stops
/// reading past MAX_BODY_BYTES (`too_large`); a body that ends early is `malformed`.
[[nodiscard]] Received receive(const httplib::Request& req, const httplib::ContentReader& reader);

/// The 413 text: "Request body too large (limit 8388608 bytes)".
[[nodiscard]] std::string body_too_large_text();

}  // namespace kestrova::sandbox
