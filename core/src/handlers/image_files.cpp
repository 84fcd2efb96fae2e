// Placeholder until the upload handler half lands.
#include <kestrova/image_upload.hpp>

namespace kestrova {

Result<std::vector<ImageFile>> load_image_files(const Json&) { return std::unexpected(ApiError::invalid_args("missing paths")); }

}  // namespace kestrova
