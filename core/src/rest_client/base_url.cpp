// The rules of the API base URL: the parts it may not have, the join with endpoint paths, and the
// form in which it may be shown.
#include <kestrova/base_url.hpp>

#include <algorithm>
#include <cstddef>

namespace kestrova {
namespace {

constexpr std::string_view HIDDEN_PASSWORD = "***";

constexpr bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Where the authority of `url` starts: after "scheme:" and however many slashes follow (URL
// parsers accept "http:/host" and "http:///host" alike); npos when there is no scheme.
std::size_t authority_start(std::string_view url) {
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::string_view::npos;
  for (std::size_t i = 0; i < colon; ++i) {
    if (!is_scheme_char(url[i])) return std::string_view::npos;
  }
  std::size_t start = colon + 1;
  while (start < url.size() && (url[start] == '/' || url[start] == '\\')) ++start;
  return start;
}

}  // namespace

std::optional<BaseUrlPart> forbidden_part(std::string_view base_url) {
  const std::size_t at = base_url.find_first_of("?#");
  if (at == std::string_view::npos) return std::nullopt;
  return base_url[at] == '?' ? BaseUrlPart::Query : BaseUrlPart::Fragment;
}

std::string_view without_trailing_slashes(std::string_view base_url) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  return base_url;
}

std::string shown_url(std::string_view url) {
  const std::size_t start = authority_start(url);
  if (start == std::string_view::npos) return std::string(url);
  // Only what surely ends the authority ends it here: reading it too long can only hide more.
  const std::size_t end = std::min(url.find_first_of("/?#", start), url.size());
  const std::string_view authority = url.substr(start, end - start);
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  const std::size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos || colon + 1 == at) return std::string(url);
  std::string shown(url.substr(0, start + colon + 1));
  shown += HIDDEN_PASSWORD;
  shown += url.substr(start + at);
  return shown;
}

}  // namespace kestrova
