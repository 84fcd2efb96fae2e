// Fuzzes the form-urlencoded query: every name and value must decode back, with a decoder of our
// own, to exactly the text that was encoded, and the query must join the URL in the right place.
//
// Input layout, pieces split at NUL bytes: the base URL, then names and values in turns. A value
// piece's first byte picks its JSON kind: 'i' integer, 'f' floating-point, 'b' boolean, 'n' null,
// 'j' JSON text; anything else makes the whole piece a string.
#include "fuzz_checks.hpp"

#include <kestrova/json.hpp>
#include <kestrova/url_encoding.hpp>

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using kestrova::Json;
using kestrova::fuzz::require;

std::optional<int> hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return std::nullopt;
}

// application/x-www-form-urlencoded decoding: '+' is a blank, "%XX" a byte; a stray '%' fails.
std::optional<std::string> form_decode(std::string_view encoded) {
  std::string text;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    const char c = encoded[i];
    if (c == '+') {
      text += ' ';
    } else if (c == '%') {
      if (i + 2 >= encoded.size()) return std::nullopt;
      const auto high = hex_value(encoded[i + 1]);
      const auto low = hex_value(encoded[i + 2]);
      if (!high || !low) return std::nullopt;
      text += static_cast<char>((*high << 4) | *low);
      i += 2;
    } else {
      text += c;
    }
  }
  return text;
}

bool is_encoded_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
         c == '.' || c == '_' || c == '+' || c == '%';
}

void check_encoding(std::string_view text) {
  const std::string encoded = kestrova::form_urlencode(text);
  for (const char c : encoded) require(is_encoded_byte(c), "the encoded form uses only unreserved bytes, + and %");
  const auto decoded = form_decode(encoded);
  require(decoded.has_value() && *decoded == text, "the encoded form decodes to the text");
}

Json value_of(std::string_view piece) {
  if (piece.empty()) return std::string();
  const std::string_view rest = piece.substr(1);
  switch (piece.front()) {
    case 'i': {
      std::int64_t number = 0;
      const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), number);
      if (error == std::errc() && end == rest.data() + rest.size()) return number;
      return std::string(piece);
    }
    case 'f': {
      double number = 0;
      const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), number);
      if (error == std::errc() && end == rest.data() + rest.size()) return number;
      return std::string(piece);
    }
    case 'b': return rest == "true";
    case 'n': return nullptr;
    case 'j': {
      Json value = Json::parse(rest, nullptr, false);
      if (!value.is_discarded()) return value;
      return std::string(piece);
    }
    default: return std::string(piece);
  }
}

// Splits the query back into decoded pairs; every piece must be name=value.
std::optional<kestrova::QueryPairs> decode_query(std::string_view query) {
  kestrova::QueryPairs pairs;
  for (const std::string_view piece : kestrova::fuzz::split_at(query, '&')) {
    const std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    auto name = form_decode(piece.substr(0, eq));
    auto value = form_decode(piece.substr(eq + 1));
    if (!name || !value) return std::nullopt;
    pairs.emplace_back(std::move(*name), std::move(*value));
  }
  return pairs;
}

void check_url(const std::string& base_url, const kestrova::QueryPairs& pairs) {
  const std::string url = kestrova::with_query(base_url, pairs);
  if (pairs.empty()) {
    require(url == base_url, "no pairs leave the URL unchanged");
    return;
  }
  // The query goes after the path (and any query already there) and before any fragment.
  const std::size_t hash = base_url.find('#');
  const std::string_view head = std::string_view(base_url).substr(0, hash);
  const std::string_view fragment =
      hash == std::string::npos ? std::string_view() : std::string_view(base_url).substr(hash);
  require(url.starts_with(head) && url.ends_with(fragment) && url.size() >= head.size() + fragment.size(),
          "the URL keeps its head and fragment");
  std::string_view added = std::string_view(url).substr(head.size(), url.size() - head.size() - fragment.size());
  const std::size_t question = head.find('?');
  std::string_view separator = "?";
  if (question != std::string_view::npos) separator = question + 1 == head.size() ? "" : "&";
  require(added.starts_with(separator), "the query follows the right separator");
  added.remove_prefix(separator.size());
  const auto decoded = decode_query(added);
  require(decoded.has_value() && *decoded == pairs, "the query decodes to the pairs");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto pieces = kestrova::fuzz::split_at(std::string_view(reinterpret_cast<const char*>(data), size), '\0');
  for (const std::string_view piece : pieces) check_encoding(piece);

  Json params = Json::object();
  for (std::size_t i = 1; i + 1 < pieces.size(); i += 2) params[std::string(pieces[i])] = value_of(pieces[i + 1]);

  kestrova::QueryPairs expected;
  for (const auto& [name, value] : params.items()) {
    expected.emplace_back(name, value.is_string() ? value.get<std::string>() : kestrova::write_json(value));
  }
  const kestrova::QueryPairs pairs = kestrova::query_pairs(params);
  require(pairs == expected, "one pair per member in key order, strings unquoted");
  const Json not_object = value_of(pieces[0]);
  if (!not_object.is_object()) require(kestrova::query_pairs(not_object).empty(), "a non-object gives no pairs");
  check_url(std::string(pieces[0]), pairs);
  return 0;
}
