// The head of a response read line by line, as the transport receives it.
#pragma once

#include <kestrova/http.hpp>

#include <string_view>
#include <vector>

namespace kestrova {

/// The head of the latest response read so far.
struct ResponseHead {
  int status = 0;                   ///< of the latest status line; 0 before one or when unreadable
  std::vector<HttpHeader> headers;  ///< of the latest response only, in order, values trimmed
  bool complete = false;            ///< the head of a final (non-1xx) response has ended
  friend bool operator==(const ResponseHead&, const ResponseHead&) = default;
};

/// Whether `line` starts a response: "HTTP/" and whatever follows.
[[nodiscard]] bool is_status_line(std::string_view line);

/// The status of a status line: the number written by the (up to) three characters after its first
/// blank ("HTTP/1.1 204 No Content" gives 204); 0 when the line has no blank or one of those
/// characters is no digit.
[[nodiscard]] int status_of(std::string_view status_line);

/// Takes one line of a head, line end included or not: a status line starts a new response and
/// forgets the headers of the one before (an interim 1xx answer); a blank line ends the head
/// (complete only after a final status); a line starting with a blank or tab continues the value
/// of the header before; "name: value" adds a header; any other line is ignored, and so is every
/// line after a complete head (the trailers of a chunked body).
void take_head_line(ResponseHead& head, std::string_view line);

/// Whether the head announces more than one body length: the values of every Content-Length
/// header (any letter case), and every element of a comma-separated list in one, are not all the
/// same number. Such a response has no one body, so it is never read as having one.
[[nodiscard]] bool has_conflicting_lengths(const std::vector<HttpHeader>& headers);

}  // namespace kestrova
