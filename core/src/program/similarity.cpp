// Suggestions for a mistyped name: the Jaro similarity and the candidates it picks.
#include <kestrova/similarity.hpp>

#include <algorithm>
#include <cstddef>
#include <ranges>
#include <vector>

namespace kestrova {
namespace {

// Mature parsers suggest a name once its Jaro similarity passes this mark.
constexpr double SIMILARITY_MARK = 0.7;

// The words are views into name, so they must not outlive its text. Empty parts are dropped:
// "_get__item" gives "get" and "item".
std::vector<std::string_view> words_of(std::string_view name) {
  std::vector<std::string_view> words;
  for (const auto part : std::views::split(name, '_')) {
    if (!part.empty()) words.emplace_back(part.begin(), part.end());
  }
  return words;
}

// Words must be equal in full, case included; without the dropping of empty parts, two names with
// stray underscores would share the empty word.
bool shares_a_word(std::string_view a, std::string_view b) {
  const std::vector<std::string_view> theirs = words_of(b);
  return std::ranges::any_of(
      words_of(a), [&theirs](std::string_view word) { return std::ranges::find(theirs, word) != theirs.end(); });
}

}  // namespace

// Gives 0 for nothing in common up to 1 for equal texts, comparing bytes, not characters. For
// "martha" and "marhta" the window is 2, all 6 bytes match and 2 stand out of order, so t is 1 and
// the result is (1 + 1 + 5/6) / 3, about 0.944.
double jaro_similarity(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return 1.0;
  if (a.empty() || b.empty()) return 0.0;
  const std::size_t longer = std::max(a.size(), b.size());
  // The test keeps the unsigned subtraction from wrapping below zero for texts of one byte, whose
  // window is 0.
  const std::size_t window = longer / 2 > 0 ? longer / 2 - 1 : 0;
  std::vector<bool> a_matched(a.size(), false);
  std::vector<bool> b_matched(b.size(), false);
  std::size_t matches = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const std::size_t from = i > window ? i - window : 0;
    const std::size_t to = std::min(b.size(), i + window + 1);
    for (std::size_t j = from; j < to; ++j) {
      // Each byte of b may be matched once, so a repeated letter in a cannot count the same
      // partner twice.
      if (b_matched[j] || a[i] != b[j]) continue;
      a_matched[i] = true;
      b_matched[j] = true;
      ++matches;
      break;
    }
  }
  // Also keeps the division by m below from dividing by zero.
  if (matches == 0) return 0.0;
  std::size_t transpositions = 0;
  std::size_t j = 0;
  // Walks the matched bytes of both texts in step. Both sides carry the same number of marks, so
  // the search for the next mark in b ends before its end.
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!a_matched[i]) continue;
    while (!b_matched[j]) ++j;
    if (a[i] != b[j]) ++transpositions;
    ++j;
  }
  const auto m = static_cast<double>(matches);
  const double t = static_cast<double>(transpositions) / 2.0;
  return (m / static_cast<double>(a.size()) + m / static_cast<double>(b.size()) + (m - t) / m) / 3.0;
}

// The comparison is strict: a score of exactly 0.7 picks nothing, and of equally good candidates
// the first one stays. The result views the candidate's own text.
std::optional<std::string_view> most_similar(std::string_view word, std::span<const std::string_view> candidates) {
  std::optional<std::string_view> best;
  double best_score = SIMILARITY_MARK;
  for (const auto candidate : candidates) {
    const double score = jaro_similarity(word, candidate);
    if (score > best_score) {
      best_score = score;
      best = candidate;
    }
  }
  return best;
}

// A shared word admits a name that scores too low: "order" against "place_order" matches only 2
// bytes and scores about 0.53, yet both hold the word "order".
std::vector<std::string_view> closest_names(std::string_view word, std::span<const std::string_view> candidates,
                                            std::size_t most) {
  struct Scored {
    double score;
    std::string_view name;
  };
  std::vector<Scored> worth;
  for (const auto candidate : candidates) {
    const double score = jaro_similarity(word, candidate);
    if (score > SIMILARITY_MARK || shares_a_word(word, candidate)) worth.push_back({score, candidate});
  }
  // Stable, so names with equal scores keep the order of the candidates.
  std::ranges::stable_sort(worth, [](const Scored& a, const Scored& b) { return a.score > b.score; });
  std::vector<std::string_view> names;
  for (const Scored& scored : worth) {
    // Tested before the push, so a most of 0 gives an empty list.
    if (names.size() == most) break;
    names.push_back(scored.name);
  }
  return names;
}

}  // namespace kestrova
