// The multipart/form-data reader: written from RFC 7578 and RFC 2046, not from any writer, so that
// a writer and this reader can disagree.
#include "multipart_reader.hpp"

#include <kestrova/ascii_case.hpp>

#include <algorithm>
#include <optional>

namespace kestrova::sandbox {
namespace {

constexpr std::string_view CRLF = "\r\n";
// RFC 2046: a boundary is 1 to 70 characters, which also keeps each search for it linear.
constexpr std::size_t MAX_BOUNDARY_CHARS = 70;

// One "name=value" parameter after a semicolon; a quoted value as read, backslashes resolved.
struct Parameter {
  std::string_view name;
  std::string value;
};

// The text of the quoted string at the start of `text` (just past its opening quote): a backslash
// takes the next character as it is. How many bytes it took, closing quote included; nothing when
// it never ends.
std::optional<std::size_t> quoted_string(std::string_view text, std::string& value) {
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (text[at] == '"') return at + 1;
    if (text[at] == '\\') {
      if (++at == text.size()) return std::nullopt;
    }
    value += text[at];
  }
  return std::nullopt;
}

// Splits `text` ("type; a=1; b=\"x;y\"") at the semicolons outside quoted strings into the
// leading token and its parameters; nothing when a quoted string never ends.
std::optional<std::vector<Parameter>> parameters(std::string_view text, std::string_view& token) {
  std::vector<Parameter> out;
  const auto semicolon = text.find(';');
  token = trim_blanks(text.substr(0, semicolon));
  if (semicolon == std::string_view::npos) return out;
  std::string_view rest = text.substr(semicolon + 1);
  while (!trim_blanks(rest).empty()) {
    rest = trim_blanks(rest);
    const auto equals = rest.find('=');
    if (equals == std::string_view::npos) return std::nullopt;
    Parameter parameter{trim_blanks(rest.substr(0, equals)), {}};
    rest = trim_blanks(rest.substr(equals + 1));
    if (!rest.empty() && rest.front() == '"') {
      const auto taken = quoted_string(rest.substr(1), parameter.value);
      if (!taken) return std::nullopt;
      rest = trim_blanks(rest.substr(1 + *taken));
    } else {
      const auto end = std::min(rest.size(), rest.find(';'));
      parameter.value = std::string(trim_blanks(rest.substr(0, end)));
      rest = rest.substr(end);
    }
    if (!rest.empty() && rest.front() != ';') return std::nullopt;
    if (!rest.empty()) rest.remove_prefix(1);
    out.push_back(std::move(parameter));
  }
  return out;
}

const std::string* parameter(const std::vector<Parameter>& list, std::string_view name) {
  const auto found = std::ranges::find_if(list, [name](const Parameter& p) { return iequals(p.name, name); });
  return found == list.end() ? nullptr : &found->value;
}

// Reads the head of one part (the lines before its empty line) into `part`.
bool read_part_head(std::string_view head, FormPart& part) {
  bool disposition = false;
  while (!head.empty()) {
    const auto eol = head.find(CRLF);
    const std::string_view line = head.substr(0, eol);
    head = eol == std::string_view::npos ? std::string_view{} : head.substr(eol + CRLF.size());
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = trim_blanks(line.substr(colon + 1));
    if (iequals(name, "content-type")) {
      part.content_type = std::string(value);
    } else if (iequals(name, "content-disposition")) {
      std::string_view kind;
      const auto params = parameters(value, kind);
      if (!params || !iequals(kind, "form-data")) return false;
      const std::string* field = parameter(*params, "name");
      if (field == nullptr) return false;
      part.name = *field;
      const std::string* filename = parameter(*params, "filename");
      part.filename = filename == nullptr ? std::string() : *filename;
      disposition = true;
    }
  }
  return disposition;
}

}  // namespace

bool is_form_data(std::string_view content_type) {
  return iequals(trim_blanks(content_type.substr(0, content_type.find(';'))), "multipart/form-data");
}

std::expected<std::vector<FormPart>, FormFault> read_form_parts(std::string_view content_type, std::string_view body,
                                                                std::size_t max_parts) {
  const auto malformed = std::unexpected(FormFault::Malformed);
  std::string_view kind;
  const auto params = parameters(content_type, kind);
  if (!params || !iequals(kind, "multipart/form-data")) return malformed;
  const std::string* boundary = parameter(*params, "boundary");
  if (boundary == nullptr || boundary->empty() || boundary->size() > MAX_BOUNDARY_CHARS) return malformed;
  const std::string delimiter = "--" + *boundary;
  const std::string inner_delimiter = std::string(CRLF) + delimiter;

  if (!body.starts_with(delimiter)) return malformed;
  std::size_t at = delimiter.size();
  std::vector<FormPart> parts;
  while (true) {
    if (body.substr(at).starts_with("--")) {
      const std::string_view epilogue = body.substr(at + 2);
      if (!epilogue.empty() && epilogue != CRLF) return malformed;
      return parts;
    }
    if (!body.substr(at).starts_with(CRLF)) return malformed;
    if (parts.size() == max_parts) return std::unexpected(FormFault::TooManyParts);
    at += CRLF.size();
    // A part without header lines starts straight with the empty line that ends its head.
    const auto head_end = body.substr(at).starts_with(CRLF) ? at : body.find("\r\n\r\n", at);
    if (head_end == std::string_view::npos) return malformed;
    FormPart part;
    if (!read_part_head(body.substr(at, head_end - at), part)) return malformed;
    const std::size_t content_start = head_end == at ? at + CRLF.size() : head_end + 2 * CRLF.size();
    const auto content_end = body.find(inner_delimiter, content_start);
    if (content_end == std::string_view::npos) return malformed;
    part.content = std::string(body.substr(content_start, content_end - content_start));
    parts.push_back(std::move(part));
    at = content_end + inner_delimiter.size();
  }
}

}  // namespace kestrova::sandbox
