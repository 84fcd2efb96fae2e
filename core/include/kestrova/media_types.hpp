// The media type an uploaded file is sent with, guessed from its name.
#pragma once

#include <string_view>

namespace kestrova {

/// The first media type of the file name's extension (letter case ignored), or
/// "application/octet-stream" when there is no extension or the table lacks it.
[[nodiscard]] std::string_view media_type_for(std::string_view file_name);

}  // namespace kestrova
