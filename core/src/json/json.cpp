// Temporary JSON rules until the strict reader lands.
#include <kestrova/json.hpp>

namespace kestrova {

std::string JsonReadError::describe() const {
  return wording + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::expected<Json, JsonReadError> read_json(std::string_view text) {
  Json value = Json::parse(text, nullptr, false);
  if (value.is_discarded()) return std::unexpected(JsonReadError{"expected value", 1, 1});
  return value;
}

std::string write_json(const Json& value, Layout layout) {
  return value.dump(layout == Layout::Indented ? 2 : -1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace kestrova
