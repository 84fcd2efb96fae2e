// The pieces of an image upload that do not touch the network.
#pragma once

#include <kestrova/http.hpp>
#include <kestrova/json.hpp>
#include <kestrova/rest_client.hpp>
#include <kestrova/result.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova {

/// The first media type of the file name's extension (letter case ignored), or
/// "application/octet-stream" when there is no extension or the table lacks it.
[[nodiscard]] std::string_view media_type_for(std::string_view file_name);

/// The largest image file sent: the same bound the transport puts on a response, so that no file
/// an agent names can make the program reserve memory without limit.
inline constexpr std::size_t MAX_IMAGE_FILE_BYTES = MAX_RESPONSE_BODY_BYTES;

/// Four random 64-bit values as 16 lower-case hex digits each, joined by "-"; nothing when the
/// system's random generator fails (no guessable boundary is ever made up instead).
[[nodiscard]] std::optional<std::string> random_boundary();

/// The multipart/form-data body: one part named "files" per file, in order; empty for no files.
[[nodiscard]] std::string multipart_body(const std::vector<ImageFile>& files, std::string_view boundary);

/// The "id" strings of the "images" array of an upload answer, in order; others are skipped.
[[nodiscard]] std::vector<std::string> image_ids_from(const Json& answer);

/// The handler half of upload_image: "paths" checked and every file read whole, in order. A file
/// over MAX_IMAGE_FILE_BYTES is refused by its size before any of it is read: "Image too large
/// (over 64 MiB): " and the path.
[[nodiscard]] Result<std::vector<ImageFile>> load_image_files(const Json& args);

}  // namespace kestrova
