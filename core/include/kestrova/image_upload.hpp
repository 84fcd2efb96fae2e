// The pieces of an image upload that do not touch the network: the form body and the answer.
#pragma once

#include <kestrova/json.hpp>
#include <kestrova/rest_client.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova {

/// Four random 64-bit values as 16 lower-case hex digits each, joined by "-"; nothing when the
/// system's random generator fails (no guessable boundary is ever made up instead).
[[nodiscard]] std::optional<std::string> random_boundary();

/// The multipart/form-data body: one part named "files" per file, in order, each file's content
/// read while it is sent; no pieces at all for no files. Control characters of a file name are
/// sent percent-encoded (%0D, %0A, %09, ...), '"' and '\' with a backslash before them.
[[nodiscard]] StreamedBody multipart_body(const std::vector<ImageFile>& files, std::string_view boundary);

/// The "id" strings of the "images" array of an upload answer, in order; others are skipped.
[[nodiscard]] std::vector<std::string> image_ids_from(const Json& answer);

}  // namespace kestrova
