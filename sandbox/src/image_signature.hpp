// The image types the sandbox stores and the leading bytes that each of them begins with.
#pragma once

#include <optional>
#include <string_view>

namespace kestrova::sandbox {

/// The image types an upload may declare, in words: "PNG, JPEG, GIF, WebP, BMP, TIFF, AVIF, HEIC
/// or ICO".
[[nodiscard]] std::string_view accepted_image_types();

/// Whether `content_type` (its media type, in any letter case; parameters aside) is an image type the sandbox
/// stores.
[[nodiscard]] bool is_accepted_image_type(std::string_view content_type);

/// The name of the image type `content_type` declares ("PNG") when `bytes` do not begin as that
/// type's files do; nothing when they do. `content_type` must be accepted.
[[nodiscard]] std::optional<std::string_view> signature_mismatch(std::string_view content_type, std::string_view bytes);

}  // namespace kestrova::sandbox
