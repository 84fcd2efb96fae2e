// The media type of a file name's extension, from a sorted table generated from Debian's list.
#include <kestrova/media_types.hpp>

#include <algorithm>
#include <cstddef>
#include <string_view>

namespace kestrova {
namespace {

constexpr std::string_view OCTET_STREAM = "application/octet-stream";

struct MediaTypeRow {
  std::string_view extension;  ///< lower-case ASCII, no "."
  std::string_view media_type;
};

// Regenerate with scripts/gen_media_types.py; the build only reads the committed output.
constexpr MediaTypeRow MEDIA_TYPES[] = {
#include "media_types_table.inc"
};

constexpr bool is_lower_ascii_extension(std::string_view extension) {
  return !extension.empty() && std::ranges::all_of(extension, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte > 0x20 && byte < 0x7F && c != '.' && !(c >= 'A' && c <= 'Z');
  });
}

constexpr bool table_is_searchable() {
  for (std::size_t i = 0; i < std::size(MEDIA_TYPES); ++i) {
    if (!is_lower_ascii_extension(MEDIA_TYPES[i].extension)) return false;
    if (i > 0 && !(MEDIA_TYPES[i - 1].extension < MEDIA_TYPES[i].extension)) return false;
  }
  return true;
}

// Binary search needs strictly ascending keys; folding only ASCII letters is enough because every
// key is ASCII, so an extension with any other byte (invalid UTF-8 included) can never match.
static_assert(table_is_searchable(), "media type rows must be lower-case ASCII, sorted and unique");

constexpr char fold(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Orders texts as if lower-cased, without copying; keys are lower-case already, so this is the
// table's own order and lower_bound may search it with a mixed-case extension.
constexpr bool folded_less(std::string_view a, std::string_view b) {
  return std::ranges::lexicographical_compare(a, b, {}, fold, fold);
}

// The text after the last "." of the final component; none for "name", ".name" and "..".
constexpr std::string_view extension_of(std::string_view file_name) {
  const std::size_t slash = file_name.rfind('/');
  const std::string_view component = slash == std::string_view::npos ? file_name : file_name.substr(slash + 1);
  const std::size_t dot = component.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || component == "..") return {};
  return component.substr(dot + 1);
}

}  // namespace

std::string_view media_type_for(std::string_view file_name) {
  const std::string_view extension = extension_of(file_name);
  if (extension.empty()) return OCTET_STREAM;
  const auto* const row = std::ranges::lower_bound(MEDIA_TYPES, extension, folded_less, &MediaTypeRow::extension);
  if (row == std::end(MEDIA_TYPES) || folded_less(extension, row->extension)) return OCTET_STREAM;
  return row->media_type;
}

}  // namespace kestrova
