// The handler half of upload_image: the files an agent names, opened for the upload to read.
#pragma once

#include <kestrova/http.hpp>
#include <kestrova/json.hpp>
#include <kestrova/rest_client.hpp>
#include <kestrova/result.hpp>

#include <vector>

namespace kestrova {

/// "paths" checked and every file looked at, in order, one descriptor at a time, each with its
/// final path component (as valid UTF-8) for a name and the media type of that name; the upload
/// opens and reads the files again while it sends them. Refused with "Image not found: " and the
/// path: anything but a regular file (links followed) on a file system of stored data; procfs,
/// sysfs and their kind are not. Refused with "Image cannot be read (" and the system's reason and
/// "): " and the path: a file there that cannot be opened (no permission, no descriptor left). Refused
/// by its size, before anything is read: a file over MAX_REQUEST_BODY_BYTES, with
/// "Image too large (over 64 MiB): " and the path.
[[nodiscard]] Result<std::vector<ImageFile>> load_image_files(const Json& args);

}  // namespace kestrova
