// The default body of the layer's refusals, written without a JSON library: a reason is plain text.
#include "refusals.hpp"

#include <array>
#include <string>

namespace kestrova::httpd {

Response default_refusal(int status, std::string_view reason) {
  constexpr std::array<char, 16> HEX = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
  std::string body = R"({"detail":")";
  for (const char c : reason) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      body += '\\';
      body += c;
    } else if (byte < 0x20) {
      body += "\\u00";
      body += HEX[byte >> 4];
      body += HEX[byte & 0xf];
    } else {
      body += c;
    }
  }
  body += "\"}";
  return json_response(status, std::move(body));
}

}  // namespace kestrova::httpd
