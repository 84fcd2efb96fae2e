// Reads a multipart/form-data body back into its parts, strictly, as a receiving server would.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::test {

/// One part of a multipart/form-data body.
struct FormPart {
  std::string name{};          ///< the "name" parameter of Content-Disposition
  std::string filename{};      ///< the "filename" parameter as it stood between its quotes, escapes included
  std::string content_type{};  ///< the part's Content-Type header, empty when it had none
  std::string content{};       ///< the part's bytes

  friend bool operator==(const FormPart&, const FormPart&) = default;
};

/// The parts of `body` sent with the header value `content_type` (RFC 7578), in order. Nothing
/// when the content type is not multipart/form-data with a boundary, or the body is not framed
/// exactly by it: a delimiter line first, CRLF before every later delimiter, a head ending in an
/// empty line and naming a form-data disposition in every part, the closing delimiter last.
[[nodiscard]] std::optional<std::vector<FormPart>> read_form_parts(std::string_view content_type,
                                                                   std::string_view body);

}  // namespace kestrova::test
