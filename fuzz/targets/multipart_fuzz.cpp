// Fuzzes the multipart/form-data body of image uploads: a decoder of our own splits it at the
// boundary, parses each part's header lines and unescapes the file name, and must get back
// exactly the files, in order, with the media type guessed from each name and every control
// character of a name percent-encoded (no name can add a header line).
//
// Input layout, pieces split at NUL bytes: file name, content, file name, content, ...; an empty
// input is an upload without files.
#include "fuzz_checks.hpp"

#include <kestrova/image_upload.hpp>
#include <kestrova/media_types.hpp>
#include <kestrova/rest_client.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using kestrova::ImageFile;
using kestrova::fuzz::require;

// The shape random_boundary() gives; the fuzzer needs a fixed one to be repeatable.
constexpr std::string_view BOUNDARY = "0123456789abcdef-fedcba9876543210-00112233445566ff-a0b1c2d3e4f5a6b7";
constexpr std::string_view CRLF = "\r\n";
constexpr std::string_view OCTET_STREAM = "application/octet-stream";

bool is_token(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos) return false;
  }
  return true;
}

bool is_media_type(std::string_view text) {
  const std::size_t slash = text.find('/');
  return slash != std::string_view::npos && is_token(text.substr(0, slash)) && is_token(text.substr(slash + 1));
}

std::string swap_ascii_case(std::string_view text) {
  std::string swapped(text);
  for (char& c : swapped) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return swapped;
}

struct DecodedPart {
  std::string name;
  std::string file_name;
  std::string content_type;
  std::string content;
};

// A quoted-string at the start of `text`: its unescaped value and what follows the closing quote.
std::optional<std::pair<std::string, std::string_view>> quoted_string(std::string_view text) {
  if (!text.starts_with('"')) return std::nullopt;
  std::string value;
  for (std::size_t i = 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      if (++i == text.size()) return std::nullopt;
      value += text[i];
    } else if (text[i] == '"') {
      return std::pair{value, text.substr(i + 1)};
    } else {
      value += text[i];
    }
  }
  return std::nullopt;
}

// form-data; name="..."; filename="..." (exactly these parameters, in this order).
bool parse_disposition(std::string_view value, DecodedPart& part) {
  constexpr std::string_view FORM_DATA = "form-data; name=";
  constexpr std::string_view FILE_NAME = "; filename=";
  if (!value.starts_with(FORM_DATA)) return false;
  auto name = quoted_string(value.substr(FORM_DATA.size()));
  if (!name || !name->second.starts_with(FILE_NAME)) return false;
  auto file_name = quoted_string(name->second.substr(FILE_NAME.size()));
  if (!file_name || !file_name->second.empty()) return false;
  part.name = name->first;
  part.file_name = file_name->first;
  return true;
}

// One part: header lines up to the first empty line, then the content.
std::optional<DecodedPart> parse_part(std::string_view text) {
  const std::size_t head_end = text.find("\r\n\r\n");
  if (head_end == std::string_view::npos) return std::nullopt;
  DecodedPart part;
  part.content = std::string(text.substr(head_end + 4));
  bool disposition = false;
  bool type = false;
  std::string_view head = text.substr(0, head_end);
  while (true) {
    const std::size_t line_end = head.find(CRLF);
    const std::string_view line = head.substr(0, line_end);
    const std::size_t colon = line.find(": ");
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view field = line.substr(0, colon);
    const std::string_view value = line.substr(colon + 2);
    if (field == "Content-Disposition" && !disposition) {
      if (!parse_disposition(value, part)) return std::nullopt;
      disposition = true;
    } else if (field == "Content-Type" && !type) {
      part.content_type = std::string(value);
      type = true;
    } else {
      return std::nullopt;
    }
    if (line_end == std::string_view::npos) break;
    head.remove_prefix(line_end + CRLF.size());
  }
  if (!disposition || !type) return std::nullopt;
  return part;
}

// RFC 2046: "--" boundary CRLF, parts separated by CRLF "--" boundary CRLF, closed by
// CRLF "--" boundary "--" CRLF.
std::optional<std::vector<DecodedPart>> decode_body(std::string_view body) {
  std::vector<DecodedPart> parts;
  if (body.empty()) return parts;
  const std::string opening = "--" + std::string(BOUNDARY) + "\r\n";
  const std::string delimiter = "\r\n--" + std::string(BOUNDARY);
  if (!body.starts_with(opening)) return std::nullopt;
  std::string_view rest = body.substr(opening.size());
  while (true) {
    const std::size_t end = rest.find(delimiter);
    if (end == std::string_view::npos) return std::nullopt;
    auto part = parse_part(rest.substr(0, end));
    if (!part) return std::nullopt;
    parts.push_back(std::move(*part));
    rest.remove_prefix(end + delimiter.size());
    if (rest == "--\r\n") return parts;
    if (!rest.starts_with(CRLF)) return std::nullopt;
    rest.remove_prefix(CRLF.size());
  }
}

// A delimiter inside a file's content would end its part early. The real boundary is 256 random
// bits, so no content meets it; the fixed one here can be met, and such inputs are skipped.
bool content_holds_delimiter(const std::string& bytes) {
  const std::string delimiter = "\r\n--" + std::string(BOUNDARY);
  return (bytes + delimiter).find(delimiter) != bytes.size();
}

// The name as it must arrive once its quoted string is read: control characters percent-encoded
// with upper-case digits, everything else as it was.
std::string as_sent(std::string_view file_name) {
  constexpr std::string_view HEX = "0123456789ABCDEF";
  std::string sent;
  for (const char c : file_name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      sent += '%';
      sent += HEX[byte >> 4];
      sent += HEX[byte & 0xF];
    } else {
      sent += c;
    }
  }
  return sent;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::string boundary = kestrova::random_boundary().value_or("");
  require(boundary.size() == BOUNDARY.size() && boundary != kestrova::random_boundary(), "boundaries are random");
  for (std::size_t i = 0; i < boundary.size(); ++i) {
    const bool dash = i % 17 == 16;
    const char c = boundary[i];
    require(dash ? c == '-' : ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')), "a boundary is hex and dashes");
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<ImageFile> files;
  std::vector<std::string> contents;
  if (size > 0) {
    const auto pieces = kestrova::fuzz::split_at(std::string_view(reinterpret_cast<const char*>(data), size), '\0');
    for (std::size_t i = 0; i < pieces.size(); i += 2) {
      ImageFile file;
      file.file_name = std::string(pieces[i]);
      const std::string bytes = i + 1 < pieces.size() ? std::string(pieces[i + 1]) : std::string();
      file.content = bytes;
      const std::string_view type = kestrova::media_type_for(file.file_name);
      require(is_media_type(type), "the guessed type is a media type");
      require(type == kestrova::media_type_for(swap_ascii_case(file.file_name)), "the guess ignores letter case");
      if (file.file_name.find('.') == std::string::npos) require(type == OCTET_STREAM, "no extension, no type");
      file.content_type = std::string(type);
      if (content_holds_delimiter(bytes)) return -1;
      files.push_back(std::move(file));
      contents.push_back(bytes);
    }
  }

  const std::optional<std::string> body = kestrova::read_whole(kestrova::multipart_body(files, BOUNDARY));
  require(body.has_value(), "a body of bytes at hand reads whole");
  const auto parts = decode_body(*body);
  require(parts.has_value(), "the body decodes as multipart/form-data");
  require(parts->size() == files.size(), "one part per file");
  for (std::size_t i = 0; i < files.size(); ++i) {
    const DecodedPart& part = (*parts)[i];
    require(part.name == "files", "every part is named files");
    require(part.file_name == as_sent(files[i].file_name), "the file name comes back, control characters encoded");
    require(part.content_type == files[i].content_type, "the part carries the file's type");
    require(part.content == contents[i], "the part carries the file's bytes");
  }
  return 0;
}
