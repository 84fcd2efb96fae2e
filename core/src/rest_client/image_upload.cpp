// Placeholder until the image upload lands.
#include <kestrova/image_upload.hpp>

namespace kestrova {

std::string random_boundary() { return "0000000000000000-0000000000000000-0000000000000000-0000000000000000"; }
std::string multipart_body(const std::vector<ImageFile>&, std::string_view) { return {}; }
std::vector<std::string> image_ids_from(const Json&) { return {}; }
Result<std::vector<std::string>> RestClient::upload_images(std::vector<ImageFile>) const {
  return std::unexpected(ApiError::platform_error());
}

}  // namespace kestrova
