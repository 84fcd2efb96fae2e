// Suggestions for a mistyped name: how alike two names are, and the known names worth offering.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace kestrova {

/// Jaro similarity of two texts, 0 (nothing alike) to 1 (equal).
[[nodiscard]] double jaro_similarity(std::string_view a, std::string_view b);

/// The candidate most similar to `word`, once similar enough to be worth suggesting; the first of
/// equally similar ones. Nothing when none is.
[[nodiscard]] std::optional<std::string_view> most_similar(std::string_view word,
                                                           std::span<const std::string_view> candidates);

/// Up to `most` candidates worth offering for `word`, the most similar first (ties in candidate
/// order): those similar enough for most_similar, and those that share a whole word with it
/// (the parts between underscores: "buy_item" shares "item" with "get_item").
[[nodiscard]] std::vector<std::string_view> closest_names(std::string_view word,
                                                          std::span<const std::string_view> candidates,
                                                          std::size_t most);

}  // namespace kestrova
