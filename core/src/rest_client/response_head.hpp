// The head of a response read line by line, as the transport receives it.
#pragma once

#include <kestrova/http.hpp>

#include <cstddef>
#include <string_view>
#include <vector>

namespace kestrova {

/// The most a head may hold, and so may the trailers after a chunked body, line ends included:
/// libcurl's own head limits (300 KiB; 5,000 lines since curl 8.14), held here for every libcurl
/// and for trailers, which some releases store without any limit.
inline constexpr std::size_t MAX_HEAD_BYTES = std::size_t{300} * 1024;
inline constexpr std::size_t MAX_HEAD_LINES = 5'000;

/// The head of the latest response read so far.
struct ResponseHead {
  int status = 0;                   ///< of the latest status line; 0 before one or when unreadable
  std::vector<HttpHeader> headers;  ///< of the latest response only, in order, values trimmed
  bool complete = false;            ///< the head of a final (non-1xx) response has ended
  friend bool operator==(const ResponseHead&, const ResponseHead&) = default;
};

/// A response's head being read: the head so far, where the reading stands, and what the section
/// being read (a head, or the trailers after the body) has cost so far.
struct HeadReader {
  ResponseHead head;
  bool at_start = true;   ///< the next line begins a head: the only place for a status line
  std::size_t lines = 0;  ///< lines of the section being read
  std::size_t bytes = 0;  ///< bytes of the section being read
};

/// Whether `line` starts a response: "HTTP/" and whatever follows.
[[nodiscard]] bool is_status_line(std::string_view line);

/// The status of a status line: the number written by the (up to) three characters after its first
/// blank ("HTTP/1.1 204 No Content" gives 204); 0 when the line has no blank or one of those
/// characters is no digit.
[[nodiscard]] int status_of(std::string_view status_line);

/// Takes one line of a head, line end included or not. A status line at the start of a head
/// starts a new response and forgets the headers of the one before (an interim 1xx answer); one
/// anywhere else is no status line (a head cannot restart midway, nor can the trailers). A blank
/// line ends the head (complete only after a final status; after a 1xx head another head may
/// start); a line starting with a blank or tab continues the value of the header before;
/// "name: value" adds a header; any other line is ignored, and so is every line after a complete
/// head (the trailers of a chunked body), though counted. False, and nothing taken, once the head
/// or the trailers pass MAX_HEAD_LINES or MAX_HEAD_BYTES: the answer is then broken.
[[nodiscard]] bool take_head_line(HeadReader& reader, std::string_view line);

/// Whether the head's body length cannot be trusted: a Content-Length header (any letter case),
/// or an element of a comma-separated list in one, that is not a plain decimal number of at most
/// 2^63 - 1 ("21abc", "+21", "", twenty nines), or values that are not all the same number. Such a
/// response has no one body, so it is never read as having one.
[[nodiscard]] bool has_unusable_length(const std::vector<HttpHeader>& headers);

}  // namespace kestrova
