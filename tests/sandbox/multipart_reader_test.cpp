// The multipart/form-data reader: what it accepts, quoted names read as quoted strings, the framing
// faults it refuses, and its bound on parts.
#include "multipart_reader.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::sandbox {
namespace {

// Feeds hand-written bodies to the form reader and compares either the parts it returns or the
// fault it reports. The bodies are framed by the boundary b0-b1 declared here, except where a case
// uses another one on purpose. Well-formed input comes first, then bodies with broken framing or
// part heads, which share one fault, and last generated forms on both sides of the limit on parts,
// which has a fault of its own.
constexpr std::string_view TYPE = "multipart/form-data; boundary=b0-b1";

TEST(ReadFormParts, ReadsEveryPartAsFramed) {
  struct Case {
    std::string_view name;
    std::string_view content_type;
    std::string body;
    std::vector<FormPart> parts;
  };
  // In the first case the content of the first part holds "--b0-b" on a line of its own, one
  // character short of the delimiter, so it must stay content. Its filename loses the escaping
  // backslashes, and the semicolon in "c;d.gif" does not end the value because it is quoted. The
  // second file is empty: its head is followed directly by the CRLF that belongs to the next
  // delimiter.
  const Case cases[] = {
      {"two files, a quoted filename read as a quoted string",
       TYPE,
       "--b0-b1\r\nContent-Disposition: form-data; name=\"files\"; filename=\"a \\\"q\\\" \\\\ b.png\"\r\n"
       "Content-Type: image/png\r\n\r\n\x89PNG\r\n--b0-b\r\n--b0-b1\r\n"
       "content-disposition: form-data; name=\"files\"; filename=\"c;d.gif\"\r\ncontent-type: image/gif\r\n\r\n"
       "\r\n--b0-b1--\r\n",
       {{"files", "a \"q\" \\ b.png", "image/png", "\x89PNG\r\n--b0-b"}, {"files", "c;d.gif", "image/gif", ""}}},
      {"a field without filename or type, no CRLF after the close",
       "Multipart/Form-Data; boundary=\"b0-b1\"",
       "--b0-b1\r\nContent-Disposition: form-data; name=note\r\n\r\nhi\r\n--b0-b1--",
       {{"note", "", "", "hi"}}},
      {"no parts", TYPE, "--b0-b1--\r\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parts = read_form_parts(c.content_type, c.body);
    // The result is dereferenced next, so a refused body has to end the test here.
    ASSERT_TRUE(parts.has_value());
    EXPECT_EQ(*parts, c.parts);
  }
}

TEST(ReadFormParts, RefusesABodyNotFramedByItsBoundary) {
  // A correct part with the content "x" and no CRLF after it; each case adds what follows, which
  // is how the missing CRLF before a delimiter can be tested.
  const std::string part = "Content-Disposition: form-data; name=\"files\"\r\n\r\nx";
  // RFC 2046 allows a boundary at most 70 characters. The body of this case is framed correctly
  // with the same 71 characters, so only the length can cause the refusal.
  const std::string long_boundary = "multipart/form-data; boundary=" + std::string(71, 'b');
  struct Case {
    std::string_view name;
    std::string_view content_type;
    std::string body;
  };
  // "another boundary" declares b0, a prefix of the b0-b1 in the body, so matching only the start
  // of a delimiter line would be wrong. In the unclosed filename the last quote follows a
  // backslash and is therefore part of the text, which leaves the string open.
  const Case cases[] = {
      {"not multipart", "application/json", "--b0-b1\r\n" + part + "\r\n--b0-b1--\r\n"},
      {"no boundary", "multipart/form-data", "--b0-b1\r\n" + part + "\r\n--b0-b1--\r\n"},
      {"another boundary", "multipart/form-data; boundary=b0", "--b0-b1\r\n" + part + "\r\n--b0-b1--\r\n"},
      {"no closing delimiter", TYPE, "--b0-b1\r\n" + part + "\r\n--b0-b1\r\n"},
      {"body ends inside a part", TYPE, "--b0-b1\r\n" + part},
      {"no CRLF before the delimiter", TYPE, "--b0-b1\r\n" + part + "--b0-b1--\r\n"},
      {"bytes before the first delimiter", TYPE, "x\r\n--b0-b1\r\n" + part + "\r\n--b0-b1--\r\n"},
      {"bytes after the close", TYPE, "--b0-b1\r\n" + part + "\r\n--b0-b1--\r\nx"},
      {"part without disposition", TYPE, "--b0-b1\r\nContent-Type: text/plain\r\n\r\nx\r\n--b0-b1--\r\n"},
      {"disposition without a name", TYPE, "--b0-b1\r\nContent-Disposition: form-data\r\n\r\nx\r\n--b0-b1--\r\n"},
      {"filename quote never closed", TYPE,
       "--b0-b1\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a\\\"\r\n\r\nx\r\n--b0-b1--\r\n"},
      {"head line without a colon", TYPE,
       "--b0-b1\r\nContent-Disposition: form-data; name=\"f\"\r\nbroken\r\n\r\nx\r\n--b0-b1--\r\n"},
      {"a boundary of 71 characters", long_boundary,
       "--" + std::string(71, 'b') + "\r\n" + part + "\r\n--" + std::string(71, 'b') + "--\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parts = read_form_parts(c.content_type, c.body);
    ASSERT_FALSE(parts.has_value());
    EXPECT_EQ(parts.error(), FormFault::Malformed);
  }
}

TEST(ReadFormParts, ReadsUpToItsBoundOfPartsAndRefusesAFormWithMore) {
  const auto form = [](std::size_t parts) {
    std::string body;
    // Of the three CRLFs at the end, the first closes the head line, the second is the blank line,
    // and the third belongs to the next delimiter, so the content is empty.
    for (std::size_t i = 0; i < parts; ++i) body += "--b0-b1\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\n\r\n";
    return body + "--b0-b1--\r\n";
  };
  const auto within = read_form_parts(TYPE, form(MAX_FORM_PARTS));
  ASSERT_TRUE(within.has_value());
  EXPECT_EQ(within->size(), MAX_FORM_PARTS);
  // One part too many pins the exact limit; 75,000 parts of 55 bytes make a body of about 4.1 MB.
  // Both forms are framed correctly, so the fault has to be TooManyParts and not Malformed.
  for (const std::size_t parts : {MAX_FORM_PARTS + 1, std::size_t{75'000}}) {
    const auto refused = read_form_parts(TYPE, form(parts));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), FormFault::TooManyParts);
  }
  // The media type is matched without regard to case and with a blank before the semicolon, but
  // another multipart subtype does not count.
  EXPECT_TRUE(is_form_data("Multipart/Form-Data ; boundary=x"));
  EXPECT_FALSE(is_form_data("multipart/mixed; boundary=x"));
}

}  // namespace
}  // namespace kestrova::sandbox
