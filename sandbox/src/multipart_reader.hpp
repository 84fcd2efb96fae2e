// Reads a whole multipart/form-data body into its parts (RFC 7578, RFC 2046): the sandbox's image
// uploads, and the tests' look at what kestrova sends.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::sandbox {

/// Parts read from one form at most; a form with more is refused whole.
inline constexpr std::size_t MAX_FORM_PARTS = 100;

/// One part of a multipart/form-data body.
struct FormPart {
  std::string name{};          ///< the "name" parameter of Content-Disposition
  std::string filename{};      ///< the "filename" parameter, a quoted one read as a quoted string (`\"` is `"`)
  std::string content_type{};  ///< the part's Content-Type header, empty when it had none
  std::string content{};       ///< the part's bytes

  friend bool operator==(const FormPart&, const FormPart&) = default;
};

/// Why a body is not read as a form.
enum class FormFault {
  Malformed,     ///< not framed as the content type says
  TooManyParts,  ///< more than the parts allowed
};

/// Whether the header value `content_type` names multipart/form-data (its parameters aside).
[[nodiscard]] bool is_form_data(std::string_view content_type);

/// The parts of `body` sent with the header value `content_type`, in order. Malformed when the
/// content type is not multipart/form-data with a boundary of 1 to 70 characters, or the body is
/// not framed exactly by it: a delimiter line first, CRLF before every later delimiter, a head
/// ending in an empty line and naming a form-data disposition in every part, the closing delimiter
/// last (a CRLF may follow it). One pass over the body: its time grows with its length only.
[[nodiscard]] std::expected<std::vector<FormPart>, FormFault> read_form_parts(std::string_view content_type,
                                                                              std::string_view body,
                                                                              std::size_t max_parts = MAX_FORM_PARTS);

}  // namespace kestrova::sandbox
