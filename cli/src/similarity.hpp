// The tip line that offers the most similar known name (kestrova/similarity.hpp finds it).
#pragma once

#include <kestrova/similarity.hpp>

#include <string>
#include <string_view>

namespace kestrova::cli {

/// The lines that offer `suggestion` as the `what` ("argument", "value", "subcommand") that was
/// meant, from the blank line before them to the closing line feed.
[[nodiscard]] std::string similar_tip(std::string_view what, std::string_view suggestion);

}  // namespace kestrova::cli
