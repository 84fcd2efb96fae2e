// The layer's own refusals: their reasons, in the words the answers carry, and the default body.
#pragma once

#include <kestrova/httpd.hpp>

#include <string_view>

namespace kestrova::httpd {

inline constexpr std::string_view BARE_LF = "Bad Request: every line of the request head must end in CRLF";
// A carriage return that is the last byte received is not refused yet; the scan waits for the byte
// after it.
inline constexpr std::string_view LONE_CR =
    "Bad Request: a carriage return in the request head is not followed by a line feed";
// Covers bytes below 0x20 except the tab, and 0x7f; bytes from 0x80 up pass the scan.
inline constexpr std::string_view CONTROL_BYTE = "Bad Request: the request head holds a control character";
// Also the answer to a chunk line or trailer that outgrows max_head_bytes unparsed.
inline constexpr std::string_view MALFORMED = "Bad Request: the request is malformed";
// Fields are counted, not compared, so two equal lengths are refused as well. The framing checks
// run after the parser accepts the head; what it rejects itself gets MALFORMED.
inline constexpr std::string_view TWO_LENGTHS = "Bad Request: the request has more than one Content-Length";
inline constexpr std::string_view BAD_LENGTH = "Bad Request: Content-Length must be a decimal number";
inline constexpr std::string_view LENGTH_AND_CHUNKED =
    "Bad Request: the request has both Content-Length and Transfer-Encoding";
// Tested before the coding's name, so an HTTP/1.0 request with an unknown coding gets this 400,
// not the 501.
inline constexpr std::string_view OLD_CHUNKED = "Bad Request: HTTP/1.0 requests cannot use Transfer-Encoding";
inline constexpr std::string_view NO_HOST = "Bad Request: an HTTP/1.1 request must carry a Host field";
inline constexpr std::string_view TWO_HOSTS = "Bad Request: the request has more than one Host field";
// Two Transfer-Encoding fields land here too, even when both say chunked.
inline constexpr std::string_view UNKNOWN_CODING = "Not Implemented: chunked is the only transfer coding served";
inline constexpr std::string_view HEAD_TIMEOUT = "Request Timeout: the request head did not arrive in time";
inline constexpr std::string_view BODY_TIMEOUT = "Request Timeout: the request body did not arrive in time";
inline constexpr std::string_view TOO_LARGE = "Payload Too Large: the body exceeds the limit";
inline constexpr std::string_view HEAD_TOO_LARGE =
    "Request Header Fields Too Large: the request head exceeds the limit";
inline constexpr std::string_view NO_ANSWER = "Internal Server Error: the request was not answered";
// Used when the handler throws before answering, and when the head check throws.
inline constexpr std::string_view HANDLER_FAILED = "Internal Server Error: the request could not be served";
inline constexpr std::string_view BAD_ANSWER = "Internal Server Error: the answer could not be written";
inline constexpr std::string_view LAYER_FAULT = "Internal Server Error: the request could not be read";
inline constexpr std::string_view TOO_MANY = "Service Unavailable: too many connections; retry shortly";
// Sent when the pool takes no more work; the handler has not run, and the connection's dispatch()
// adds a Retry-After of 1.
inline constexpr std::string_view WORKERS_BUSY = "Service Unavailable: every worker is busy; retry shortly";
inline constexpr std::string_view BAD_VERSION = "HTTP Version Not Supported: use HTTP/1.1";

/// {"detail":"<reason>"} as JSON with `status`: the refusal when the server gives no body maker.
[[nodiscard]] Response default_refusal(int status, std::string_view reason);

}  // namespace kestrova::httpd
