// Image types by their leading bytes, so that a text or an empty file named photo.png is refused
// as a real marketplace would refuse it.
#include "image_signature.hpp"

#include <kestrova/ascii_case.hpp>

#include <algorithm>
#include <array>
#include <initializer_list>

namespace kestrova::sandbox {
namespace {

using namespace std::string_view_literals;

// ISO base media files (AVIF, HEIC) open with a box "ftyp" at byte 4 and their major brand at 8.
bool has_brand(std::string_view bytes, std::initializer_list<std::string_view> brands) {
  if (bytes.size() < 12 || bytes.substr(4, 4) != "ftyp") return false;
  return std::ranges::find(brands, bytes.substr(8, 4)) != brands.end();
}

bool is_png(std::string_view b) {
  return b.starts_with("\x89PNG\r\n\x1a\n"sv);
}
bool is_jpeg(std::string_view b) {
  return b.starts_with("\xFF\xD8\xFF"sv);
}
bool is_gif(std::string_view b) {
  return b.starts_with("GIF87a"sv) || b.starts_with("GIF89a"sv);
}
bool is_webp(std::string_view b) {
  return b.size() >= 12 && b.starts_with("RIFF"sv) && b.substr(8, 4) == "WEBP";
}
bool is_bmp(std::string_view b) {
  return b.starts_with("BM"sv);
}
bool is_tiff(std::string_view b) {
  return b.starts_with("II*\0"sv) || b.starts_with("MM\0*"sv);
}
bool is_avif(std::string_view b) {
  return has_brand(b, {"avif", "avis"});
}
bool is_heic(std::string_view b) {
  return has_brand(b, {"heic", "heix", "hevc", "hevx", "heim", "heis", "mif1", "msf1"});
}
bool is_ico(std::string_view b) {
  return b.starts_with("\0\0\1\0"sv);
}

struct ImageType {
  std::string_view media_type;
  std::string_view name;
  bool (*begins_as)(std::string_view);
};

constexpr std::array IMAGE_TYPES = {
    ImageType{"image/png", "PNG", is_png},    ImageType{"image/jpeg", "JPEG", is_jpeg},
    ImageType{"image/gif", "GIF", is_gif},    ImageType{"image/webp", "WebP", is_webp},
    ImageType{"image/bmp", "BMP", is_bmp},    ImageType{"image/tiff", "TIFF", is_tiff},
    ImageType{"image/avif", "AVIF", is_avif}, ImageType{"image/heic", "HEIC", is_heic},
    ImageType{"image/heif", "HEIC", is_heic}, ImageType{"image/vnd.microsoft.icon", "ICO", is_ico},
    ImageType{"image/x-icon", "ICO", is_ico},
};

// The media type alone: parameters ("; name=value") say nothing about the bytes.
const ImageType* find_type(std::string_view content_type) {
  const std::string_view media_type = trim_blanks(content_type.substr(0, content_type.find(';')));
  const auto found = std::ranges::find_if(
      IMAGE_TYPES, [media_type](const ImageType& type) { return iequals(type.media_type, media_type); });
  return found == IMAGE_TYPES.end() ? nullptr : &*found;
}

}  // namespace

std::string_view accepted_image_types() {
  return "PNG, JPEG, GIF, WebP, BMP, TIFF, AVIF, HEIC or ICO";
}

bool is_accepted_image_type(std::string_view content_type) {
  return find_type(content_type) != nullptr;
}

std::optional<std::string_view> signature_mismatch(std::string_view content_type, std::string_view bytes) {
  const ImageType* type = find_type(content_type);
  if (type == nullptr || type->begins_as(bytes)) return std::nullopt;
  return type->name;
}

}  // namespace kestrova::sandbox
