// What the sandbox makes of a request body the server layer read whole: its text, or the parts of
// a multipart form, or the 422 that refuses a form not framed as it says.
#pragma once

#include "answer.hpp"
#include "marketplace.hpp"

#include <kestrova/httpd.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace kestrova::sandbox {

/// The largest request body accepted, however it is framed; past it the server layer answers 413.
inline constexpr std::size_t MAX_BODY_BYTES = 8 * 1024 * 1024;

/// A request body as the marketplace takes it.
struct Received {
  std::string body;             ///< the text; empty for a form
  std::vector<Upload> uploads;  ///< a form's parts
  std::optional<Answer> refusal;
};

/// The body of a request with `head`: for a multipart/form-data content type its parts (an empty
/// body is a form without parts), else its text. A form that is not framed by its boundary, or
/// has more than MAX_FORM_PARTS parts, is refused with 422.
[[nodiscard]] Received receive(const httpd::RequestHead& head, std::string body);

/// The 413 text: "Request body too large (limit 8388608 bytes)".
[[nodiscard]] std::string body_too_large_text();

}  // namespace kestrova::sandbox
