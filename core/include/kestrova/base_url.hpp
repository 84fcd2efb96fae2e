// The rules of the API base URL: what it may hold, how endpoint paths join it, how it is shown.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrova {

/// A part of a URL that an API base URL may not have: endpoint paths are joined after the base
/// URL, so a query or a fragment would swallow them.
enum class BaseUrlPart { Query, Fragment };

/// The first part (in text order) of `base_url` that a base URL may not have: the query from a
/// "?", the fragment from a "#"; nothing when it has neither.
[[nodiscard]] std::optional<BaseUrlPart> forbidden_part(std::string_view base_url);

/// `base_url` without its trailing slashes: "http://host/api/" joins "/health" as
/// "http://host/api/health".
[[nodiscard]] std::string_view without_trailing_slashes(std::string_view base_url);

/// `url` as it may be shown: the password of its user information ("scheme://user:password@host")
/// replaced by "***"; everything else unchanged.
[[nodiscard]] std::string shown_url(std::string_view url);

}  // namespace kestrova
