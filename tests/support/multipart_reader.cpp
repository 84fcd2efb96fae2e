// The multipart/form-data reader of the tests: written from RFC 7578 and RFC 2046, not from the
// program's writer, so that the two can disagree.
#include "multipart_reader.hpp"

#include <kestrova/ascii_case.hpp>

#include <algorithm>
#include <cstddef>

namespace kestrova::test {
namespace {

// Parses a whole form body in one forward pass, giving nothing at the first deviation. The entry
// point splits the content type into a token and parameters to get the boundary, then walks the
// body from delimiter to delimiter. Each part's head goes line by line through the same parameter
// splitter, while its content is copied untouched. Helpers pass views into the caller's text;
// strings are made only when a FormPart is filled.
constexpr std::string_view CRLF = "\r\n";

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// One "name=value" parameter after a semicolon; a quoted value keeps its backslash escapes.
struct Parameter {
  // Both views point into the text that was split, so a Parameter must not outlive it.
  std::string_view name;
  std::string_view value;
};

// Splits `text` ("type; a=1; b=\"x;y\"") at the semicolons outside quoted strings into the
// leading token and its parameters; nothing when a quoted string never ends.
std::optional<std::vector<Parameter>> parameters(std::string_view text, std::string_view& token) {
  std::vector<Parameter> out;
  const auto semicolon = text.find(';');
  token = trim(text.substr(0, semicolon));
  if (semicolon == std::string_view::npos) return out;
  std::string_view rest = text.substr(semicolon + 1);
  while (!trim(rest).empty()) {
    rest = trim(rest);
    const auto equals = rest.find('=');
    if (equals == std::string_view::npos) return std::nullopt;
    const std::string_view name = trim(rest.substr(0, equals));
    rest = trim(rest.substr(equals + 1));
    std::string_view value;
    if (!rest.empty() && rest.front() == '"') {
      // Starts past the opening quote and steps over a backslash together with the character after
      // it, so an escaped quote does not end the value: in "a\"b" the index goes 1, 2, 4, 5 and
      // stops at the last quote. A trailing backslash can carry it beyond the end, hence the >=
      // test below.
      std::size_t end = 1;
      while (end < rest.size() && rest[end] != '"') end += rest[end] == '\\' ? std::size_t{2} : std::size_t{1};
      if (end >= rest.size()) return std::nullopt;
      value = rest.substr(1, end - 1);
      rest = trim(rest.substr(end + 1));
    } else {
      value = trim(rest.substr(0, rest.find(';')));
      // With no further semicolon, find gives npos; the min turns that into the size, since substr
      // throws for a start past the end.
      rest = rest.substr(std::min(rest.size(), rest.find(';')));
    }
    // Only a semicolon may follow a value, so "x"y is refused. A single trailing semicolon is
    // accepted, as the loop then finds nothing left.
    if (!rest.empty() && rest.front() != ';') return std::nullopt;
    if (!rest.empty()) rest.remove_prefix(1);
    out.push_back({name, value});
  }
  return out;
}

std::optional<std::string_view> parameter(const std::vector<Parameter>& list, std::string_view name) {
  for (const Parameter& p : list) {
    // The first of several parameters with the same name wins.
    if (iequals(p.name, name)) return p.value;
  }
  return std::nullopt;
}

// Reads the head of one part (the lines before its empty line) into `part`.
bool read_part_head(std::string_view head, FormPart& part) {
  bool disposition = false;
  while (!head.empty()) {
    const auto eol = head.find(CRLF);
    const std::string_view line = head.substr(0, eol);
    // The last header line arrives without its CRLF, so a missing one ends the loop instead of
    // failing.
    head = eol == std::string_view::npos ? std::string_view{} : head.substr(eol + CRLF.size());
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = trim(line.substr(colon + 1));
    if (iequals(name, "content-type")) {
      part.content_type = std::string(value);
    } else if (iequals(name, "content-disposition")) {
      std::string_view kind;
      const auto params = parameters(value, kind);
      if (!params || !iequals(kind, "form-data")) return false;
      const auto field = parameter(*params, "name");
      if (!field) return false;
      part.name = std::string(*field);
      // An absent filename and an empty one both come out as an empty string.
      part.filename = std::string(parameter(*params, "filename").value_or(""));
      disposition = true;
    }
  }
  return disposition;
}

}  // namespace

std::optional<std::vector<FormPart>> read_form_parts(std::string_view content_type, std::string_view body) {
  std::string_view kind;
  const auto params = parameters(content_type, kind);
  if (!params || !iequals(kind, "multipart/form-data")) return std::nullopt;
  const auto boundary = parameter(*params, "boundary");
  if (!boundary || boundary->empty()) return std::nullopt;
  const std::string delimiter = "--" + std::string(*boundary);
  const std::string inner_delimiter = std::string(CRLF) + delimiter;

  if (!body.starts_with(delimiter)) return std::nullopt;
  std::size_t at = delimiter.size();
  std::vector<FormPart> parts;
  // On each pass `at` stands just past a delimiter, where either "--" closes the body or CRLF
  // opens a part. A body of only the closing delimiter gives an empty list, not nullopt.
  while (true) {
    if (body.substr(at).starts_with("--")) {
      const std::string_view epilogue = body.substr(at + 2);
      if (!epilogue.empty() && epilogue != CRLF) return std::nullopt;
      return parts;
    }
    // Also refuses content holding CRLF and a longer word that begins with the delimiter, because
    // the search below matches that prefix.
    if (!body.substr(at).starts_with(CRLF)) return std::nullopt;
    at += CRLF.size();
    // A part without header lines starts straight with the empty line that ends its head.
    const auto head_end = body.substr(at).starts_with(CRLF) ? at : body.find("\r\n\r\n", at);
    if (head_end == std::string_view::npos) return std::nullopt;
    FormPart part;
    if (!read_part_head(body.substr(at, head_end - at), part)) return std::nullopt;
    const std::size_t content_start = head_end == at ? at + CRLF.size() : head_end + 2 * CRLF.size();
    const auto content_end = body.find(inner_delimiter, content_start);
    if (content_end == std::string_view::npos) return std::nullopt;
    part.content = std::string(body.substr(content_start, content_end - content_start));
    parts.push_back(std::move(part));
    // With boundary X, a 38-character head and content "hi": the head spans 5 to 43, the content
    // 47 to 49, and `at` becomes 54.
    at = content_end + inner_delimiter.size();
  }
}

}  // namespace kestrova::test
