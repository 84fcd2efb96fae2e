// The response head as the transport reads it, line by line as libcurl hands the lines over.
#include "rest_client/response_head.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova {

// Header lines are fed one at a time to take_head_line, which gathers status, headers and
// completeness in a HeadReader; status_of and has_unusable_length are tested on their own. The
// reader keeps state between lines, so what a line means depends on those before it: a status line
// counts at the start or after an interim head, and lines after a complete head are trailers. A
// false return means that a size limit was passed, while odd or ignored lines still return true.
void PrintTo(const ResponseHead& head, std::ostream* out) {
  *out << "status " << head.status << (head.complete ? ", complete" : ", open") << ',';
  for (const auto& header : head.headers) *out << " [" << header.name << ": " << header.value << ']';
}

namespace {

using Headers = std::vector<HttpHeader>;

// A status of 0 stands for a line from which none could be read.
struct StatusCase {
  std::string_view name;
  std::string_view line;
  int status;
};

// Up to three characters after the first blank are read, and each must be a digit. In "20\r\n" the
// third is the carriage return, so the result is 0, whereas "20" simply ends after two digits and
// gives 20. "2000" gives 200, as the fourth digit is not looked at.
TEST(ResponseHeadStatus, ReadsTheDigitsAfterTheFirstBlank) {
  const StatusCase cases[] = {
      {"ok", "HTTP/1.1 200 OK\r\n", 200},
      {"no reason", "HTTP/1.1 204\r\n", 204},
      {"interim", "HTTP/1.1 100 Continue\r\n", 100},
      {"HTTP/1.0", "HTTP/1.0 503 Service Unavailable\r\n", 503},
      {"largest", "HTTP/1.1 999 Odd\r\n", 999},
      {"only the first three digits", "HTTP/1.1 2000 OK\r\n", 200},
      {"two digits then the line end", "HTTP/1.1 20\r\n", 0},
      {"two digits and no line end", "HTTP/1.1 20", 20},
      {"letter among the digits", "HTTP/1.1 2x0 OK\r\n", 0},
      {"no blank", "HTTP/1.1\r\n", 0},
      {"blank then nothing", "HTTP/1.1 ", 0},
  };
  for (const StatusCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(status_of(c.line), c.status);
  }
}

// The lines keep their line ends, as the reader is given them. The head is compared after the last
// line, so a case can also stop midway and expect it to be still open.
struct HeadCase {
  std::string_view name;
  std::vector<std::string_view> lines;
  ResponseHead head;
};

TEST(ResponseHeadLines, KeepOnlyTheHeadersOfTheFinalResponse) {
  // A blank line completes the head only if the status is a final one. After 100 it makes way for
  // a new status line, which clears the interim headers; after an unreadable status the head stays
  // open with status 0, and a later status line does not replace it. Inside a head, a second
  // status line has no colon and is dropped like any such line, so both Content-Length headers
  // around it are kept for the length check to see.
  const HeadCase cases[] = {
      {"nothing yet", {}, {0, {}, false}},
      {"status line only", {"HTTP/1.1 200 OK\r\n"}, {200, {}, false}},
      {"a whole head",
       {"HTTP/1.1 200 OK\r\n", "Content-Type: application/json\r\n", "Content-Length: 2\r\n", "\r\n"},
       {200, Headers{{"Content-Type", "application/json"}, {"Content-Length", "2"}}, true}},
      {"value blanks trimmed, inner blanks kept",
       {"HTTP/1.1 200 OK\r\n", "X-Note: \t a  b \t\r\n", "\r\n"},
       {200, Headers{{"X-Note", "a  b"}}, true}},
      {"empty value", {"HTTP/1.1 200 OK\r\n", "X-Empty:\r\n"}, {200, Headers{{"X-Empty", ""}}, false}},
      {"colon inside the value",
       {"HTTP/1.1 302 Found\r\n", "Location: http://h:1/x\r\n"},
       {302, Headers{{"Location", "http://h:1/x"}}, false}},
      {"repeated names kept in order",
       {"HTTP/1.1 200 OK\r\n", "A: 1\r\n", "a: 2\r\n"},
       {200, Headers{{"A", "1"}, {"a", "2"}}, false}},
      {"bare line feeds", {"HTTP/1.1 200 OK\n", "A: 1\n", "\n"}, {200, Headers{{"A", "1"}}, true}},
      {"line without a colon ignored",
       {"HTTP/1.1 200 OK\r\n", "garbage\r\n", "A: 1\r\n"},
       {200, Headers{{"A", "1"}}, false}},
      {"folded value joined with one blank",
       {"HTTP/1.1 200 OK\r\n", "X-Long: first\r\n", "   second\r\n", "\tthird\r\n"},
       {200, Headers{{"X-Long", "first second third"}}, false}},
      {"fold before any header reads as a header",
       {"HTTP/1.1 200 OK\r\n", " A: 1\r\n"},
       {200, Headers{{"A", "1"}}, false}},
      {"interim answer forgotten",
       {"HTTP/1.1 100 Continue\r\n", "X-Interim: yes\r\n", "\r\n", "HTTP/1.1 201 Created\r\n", "X-Final: yes\r\n",
        "\r\n"},
       {201, Headers{{"X-Final", "yes"}}, true}},
      {"an interim head does not complete", {"HTTP/1.1 100 Continue\r\n", "\r\n"}, {100, {}, false}},
      {"trailers after the body ignored",
       {"HTTP/1.1 200 OK\r\n", "Transfer-Encoding: chunked\r\n", "\r\n", "X-Trailer: late\r\n", "\r\n"},
       {200, Headers{{"Transfer-Encoding", "chunked"}}, true}},
      {"unreadable status", {"HTTP/1.1 abc\r\n", "A: 1\r\n", "\r\n"}, {0, Headers{{"A", "1"}}, false}},
      {"a status line inside the head is no status line",
       {"HTTP/1.1 200 OK\r\n", "Content-Length: 2\r\n", "HTTP/1.1 200 OK\r\n", "Content-Length: 13\r\n", "\r\n"},
       {200, Headers{{"Content-Length", "2"}, {"Content-Length", "13"}}, true}},
      {"nor inside the trailers",
       {"HTTP/1.1 200 OK\r\n", "Retry-After: 7\r\n", "\r\n", "HTTP/1.1 429 Too Many Requests\r\n", "\r\n"},
       {200, Headers{{"Retry-After", "7"}}, true}},
      {"nor after an unreadable status", {"HTTP/1.1 abc\r\n", "\r\n", "HTTP/1.1 200 OK\r\n"}, {0, {}, false}},
  };
  for (const HeadCase& c : cases) {
    SCOPED_TRACE(c.name);
    HeadReader reader;
    // Lines that add nothing, such as trailers or one without a colon, must be accepted too.
    for (const std::string_view line : c.lines) EXPECT_TRUE(take_head_line(reader, line));
    EXPECT_EQ(reader.head, c.head);
  }
}

struct LengthsCase {
  std::string_view name;
  Headers headers;
  bool unusable;
};

// line_bytes must be at least 5, the bytes of "x: " and the line end, because the filler length is
// an unsigned subtraction.
struct LimitCase {
  std::string_view name;
  std::size_t head_lines;  ///< "x: y" lines in the head
  std::size_t trailer_lines;
  std::size_t line_bytes;  ///< of each of those lines, line end included
  bool taken;              ///< every line taken
};

// A head and the trailers after it each have the head limits to themselves; the status line and
// the blank line that ends a section count among its lines.
TEST(ResponseHeadLimits, HeadAndTrailersEachStayWithinTheHeadLimits) {
  constexpr std::size_t LINE = 16;
  // The head adds two lines of its own, status and blank, so MAX_HEAD_LINES - 2 fields fill it
  // exactly. In bytes those two take 17 + 2 = 19, and two fields share the rest. The division may
  // round down and leave the sum one byte short, but a byte more on both fields passes the limit
  // either way. Trailers start from zero again, so they may use the full limits after any head
  // that fits.
  const LimitCase cases[] = {
      {"head of the most lines", MAX_HEAD_LINES - 2, 0, LINE, true},
      {"head of one line more", MAX_HEAD_LINES - 1, 0, LINE, false},
      {"trailers of the most lines", 10, MAX_HEAD_LINES, LINE, true},
      {"trailers of one line more", 10, MAX_HEAD_LINES + 1, LINE, false},
      {"head of the most bytes", 2, 0, (MAX_HEAD_BYTES - 19) / 2, true},
      {"head of a byte more", 2, 0, (MAX_HEAD_BYTES - 19) / 2 + 1, false},
      {"trailers of the most bytes", 1, 2, MAX_HEAD_BYTES / 2, true},
      {"trailers of a byte more", 1, 2, MAX_HEAD_BYTES / 2 + 1, false},
      {"endless trailers", 1, 1'000'000, LINE, false},
  };
  for (const LimitCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string field = "x: " + std::string(c.line_bytes - 5, 'y') + "\r\n";
    HeadReader reader;
    bool taken = take_head_line(reader, "HTTP/1.1 200 OK\r\n");  // 17 bytes
    // The loops stop at the first refused line, so the case of a million trailers ends soon after
    // the limit, and taken keeps the refusal.
    for (std::size_t i = 0; i < c.head_lines && taken; ++i) taken = take_head_line(reader, field);
    taken = taken && take_head_line(reader, "\r\n");
    for (std::size_t i = 0; i < c.trailer_lines && taken; ++i) taken = take_head_line(reader, field);
    EXPECT_EQ(taken, c.taken);
  }
}

// All values are gathered, from repeated headers in any letter case and from comma lists, and must
// be plain digits that name one number. No length at all is usable.
TEST(ResponseHeadLengths, LengthsThatAreNoPlainNumberOrDisagreeAreUnusable) {
  // Values are compared as numbers: 13 and 013 agree, and leading zeros do not count towards
  // overflow, however many there are. "13,13" beside "2" fails because the list agrees within
  // itself but not with the other header. The bound is the signed 64-bit maximum, so
  // 9223372036854775807 passes and one more does not.
  const LengthsCase cases[] = {
      {"none", {{"Content-Type", "application/json"}}, false},
      {"one", {{"Content-Length", "13"}}, false},
      {"the same twice", {{"Content-Length", "13"}, {"content-length", "13"}}, false},
      {"the same with leading zeros", {{"Content-Length", "13"}, {"Content-Length", "013"}}, false},
      {"a list of one value", {{"Content-Length", "13, 13"}}, false},
      {"zero twice", {{"Content-Length", "0"}, {"Content-Length", "00"}}, false},
      {"two values", {{"Content-Length", "2"}, {"Content-Length", "13"}}, true},
      {"two values, names in other cases", {{"content-length", "2"}, {"CONTENT-LENGTH", "13"}}, true},
      {"a list of two values", {{"Content-Length", "2, 13"}}, true},
      {"a list that differs from a header", {{"Content-Length", "13,13"}, {"Content-Length", "2"}}, true},
      {"an empty element", {{"Content-Length", "13,"}}, true},
      {"an empty value", {{"Content-Length", ""}}, true},
      {"digits then letters", {{"Content-Length", "21abc"}}, true},
      {"a plus sign", {{"Content-Length", "+21"}}, true},
      {"a minus sign", {{"Content-Length", "-1"}}, true},
      {"a blank inside", {{"Content-Length", "2 1"}}, true},
      {"the largest signed 64-bit number", {{"Content-Length", "9223372036854775807"}}, false},
      {"one more", {{"Content-Length", "9223372036854775808"}}, true},
      {"twenty nines", {{"Content-Length", "99999999999999999999"}}, true},
      {"many leading zeros", {{"Content-Length", "0000000000000000000000013"}}, false},
  };
  for (const LengthsCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(has_unusable_length(c.headers), c.unusable);
  }
}

}  // namespace
}  // namespace kestrova
