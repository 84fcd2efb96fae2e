// Placeholder until the query encoding lands.
#include <kestrova/url_encoding.hpp>

namespace kestrova {

std::string form_urlencode(std::string_view text) { return std::string(text); }
QueryPairs query_pairs(const Json&) { return {}; }
std::string with_query(std::string url, const QueryPairs&) { return url; }

}  // namespace kestrova
