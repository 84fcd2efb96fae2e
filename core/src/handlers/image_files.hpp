// The handler half of upload_image: the files an agent names, read whole.
#pragma once

#include <kestrova/http.hpp>
#include <kestrova/json.hpp>
#include <kestrova/rest_client.hpp>
#include <kestrova/result.hpp>

#include <cstddef>
#include <vector>

namespace kestrova {

/// The largest image file sent: the same bound the transport puts on a response, so that no file
/// an agent names can make the program reserve memory without limit.
inline constexpr std::size_t MAX_IMAGE_FILE_BYTES = MAX_RESPONSE_BODY_BYTES;

/// "paths" checked and every file read whole, in order, each with its final path component (as
/// valid UTF-8) for a name and the media type of that name. A file over MAX_IMAGE_FILE_BYTES is
/// refused by its size before any of it is read: "Image too large (over 64 MiB): " and the path.
[[nodiscard]] Result<std::vector<ImageFile>> load_image_files(const Json& args);

}  // namespace kestrova
