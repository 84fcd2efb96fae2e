// Placeholder until the media-type table lands.
#include <kestrova/image_upload.hpp>

namespace kestrova {

std::string_view media_type_for(std::string_view) { return "application/octet-stream"; }

}  // namespace kestrova
