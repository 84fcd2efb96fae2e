// application/x-www-form-urlencoded query strings for the GET endpoints.
#include <kestrova/url_encoding.hpp>

#include <string_view>

namespace kestrova {
namespace {

constexpr std::string_view HEX_DIGITS = "0123456789ABCDEF";

bool is_kept(unsigned char byte) {
  return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') || byte == '*' ||
         byte == '-' || byte == '.' || byte == '_';
}

}  // namespace

std::string form_urlencode(std::string_view text) {
  std::string encoded;
  encoded.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (is_kept(byte)) {
      encoded.push_back(c);
    } else if (byte == ' ') {
      encoded.push_back('+');
    } else {
      encoded.push_back('%');
      encoded.push_back(HEX_DIGITS[byte >> 4U]);
      encoded.push_back(HEX_DIGITS[byte & 0x0FU]);
    }
  }
  return encoded;
}

QueryPairs query_pairs(const Json& params) {
  QueryPairs pairs;
  if (!params.is_object()) return pairs;
  for (const auto& [key, value] : params.items()) {
    pairs.emplace_back(key, value.is_string() ? value.get_ref<const std::string&>() : write_json(value));
  }
  return pairs;
}

// The pairs join the URL's query component: after an existing query with "&", and always ahead
// of a fragment, so a base URL that carries either still yields a well-formed request URL.
std::string with_query(std::string url, const QueryPairs& pairs) {
  if (pairs.empty()) return url;
  std::string query;
  for (const auto& [name, value] : pairs) {
    if (!query.empty()) query.push_back('&');
    query += form_urlencode(name);
    query.push_back('=');
    query += form_urlencode(value);
  }
  const auto fragment_at = url.find('#');
  const auto head_end = fragment_at == std::string::npos ? url.size() : fragment_at;
  const auto query_at = std::string_view(url).substr(0, head_end).find('?');
  std::string separator;
  if (query_at == std::string::npos) {
    separator = "?";
  } else if (query_at + 1 < head_end) {
    separator = "&";
  }
  url.insert(head_end, separator + query);
  return url;
}

}  // namespace kestrova
