// The handler half of upload_image: the files an agent names, opened for the upload to read.
#pragma once

#include <kestrova/http.hpp>
#include <kestrova/json.hpp>
#include <kestrova/rest_client.hpp>
#include <kestrova/result.hpp>

#include <vector>

namespace kestrova {

/// "paths" checked and every file opened, in order, each with its final path component (as valid
/// UTF-8) for a name and the media type of that name; the upload reads the files while it sends
/// them. Refused with "Image not found: " and the path: anything but a readable regular file (links
/// followed) on a file system of stored data; procfs, sysfs and their kind are not. Refused by its
/// size, before anything is read: a file over MAX_REQUEST_BODY_BYTES, with
/// "Image too large (over 64 MiB): " and the path.
[[nodiscard]] Result<std::vector<ImageFile>> load_image_files(const Json& args);

}  // namespace kestrova
