// The pieces of an image upload that do not touch the network.
#pragma once

#include <kestrova/json.hpp>
#include <kestrova/rest_client.hpp>
#include <kestrova/result.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace kestrova {

/// The first media type of the file name's extension (letter case ignored), or
/// "application/octet-stream" when there is no extension or the table lacks it.
[[nodiscard]] std::string_view media_type_for(std::string_view file_name);

/// Four random 64-bit values as 16 lower-case hex digits each, joined by "-".
[[nodiscard]] std::string random_boundary();

/// The multipart/form-data body: one part named "files" per file, in order; empty for no files.
[[nodiscard]] std::string multipart_body(const std::vector<ImageFile>& files, std::string_view boundary);

/// The "id" strings of the "images" array of an upload answer, in order; others are skipped.
[[nodiscard]] std::vector<std::string> image_ids_from(const Json& answer);

/// The handler half of upload_image: "paths" checked and every file read whole, in order.
[[nodiscard]] Result<std::vector<ImageFile>> load_image_files(const Json& args);

}  // namespace kestrova
