// Suggestions for a mistyped name: the most similar known name and the tip line that offers it.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kestrova::cli {

/// Jaro similarity of two texts, 0 (nothing alike) to 1 (equal).
[[nodiscard]] double jaro_similarity(std::string_view a, std::string_view b);

/// The candidate most similar to `word`, once similar enough to be worth suggesting; the first of
/// equally similar ones. Nothing when none is.
[[nodiscard]] std::optional<std::string_view> most_similar(std::string_view word,
                                                           std::span<const std::string_view> candidates);

/// The lines that offer `suggestion` as the `what` ("argument", "value", "subcommand") that was
/// meant, from the blank line before them to the closing line feed.
[[nodiscard]] std::string similar_tip(std::string_view what, std::string_view suggestion);

}  // namespace kestrova::cli
