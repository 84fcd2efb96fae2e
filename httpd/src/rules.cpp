// The small rules both servers share: header look-up, the JSON answer, random secrets, constant-time
// comparison, Authorization credentials, and which Host and Origin name this server.
#include <kestrova/ascii_case.hpp>
#include <kestrova/httpd.hpp>

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::httpd {
namespace {

// Turns raw header text into yes-or-no decisions and small strings, keeping no state between
// calls. The header and credential look-ups return views into the caller's text, so that text must
// outlive them. The Host and Origin checks run in layers: the header is found, cut down to a bare
// lowercase host, then compared with the loopback names and the served host. Text that does not
// parse becomes nullopt, which those checks turn into a refusal.
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

// Empty text passes too, which lets a bare ":" through as a port; a caller that needs a digit
// tests for emptiness itself.
bool all_digits(std::string_view text) {
  return std::ranges::all_of(text, is_digit);
}

// What a registered name or an IPv4 address may hold (unreserved, sub-delims and percent).
bool is_name_byte(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c)) return true;
  return std::string_view("-._~%!$&'()*+,;=").find(c) != std::string_view::npos;
}

// What a bracketed IPv6 address may hold.
bool is_v6_byte(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
}

// A port after the host: empty or decimal digits.
bool valid_port_part(std::string_view rest) {
  return rest.empty() || (rest.front() == ':' && all_digits(rest.substr(1)));
}

}  // namespace

// When a name is repeated, the first one wins.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
  for (const Header& header : headers) {
    if (iequals(header.name, name)) return std::string_view(header.value);
  }
  return std::nullopt;
}

std::optional<std::string_view> RequestHead::header(std::string_view name) const {
  return find_header(headers, name);
}

Response json_response(int status, std::string body) {
  Response response;
  response.status = status;
  response.headers.push_back({"Content-Type", "application/json"});
  response.body = std::move(body);
  return response;
}

// Gives two characters per byte, or an empty string when the system call fails, so a caller must
// check for empty before using the result as a secret.
std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  std::size_t filled = 0;
  while (filled < raw.size()) {
    // getrandom may deliver fewer bytes than asked, so each round continues at `filled`; an
    // interrupted call is simply repeated.
    const ssize_t got = getrandom(raw.data() + filled, raw.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return {};
    }
    filled += static_cast<std::size_t>(got);
  }
  constexpr std::string_view DIGITS = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes * 2);
  for (const unsigned char b : raw) {
    hex += DIGITS[b >> 4];
    hex += DIGITS[b & 0xF];
  }
  return hex;
}

// Every byte of `a` is compared whatever differs first; only the lengths shape the time taken.
bool equal_in_constant_time(std::string_view a, std::string_view b) {
  // The length result is seeded here because the loop wraps around `b`: "abab" against "ab"
  // matches at every index and is refused by this bit alone.
  unsigned char difference = a.size() == b.size() ? 0 : 1;
  for (std::size_t i = 0; i < a.size(); ++i) {
    difference |= static_cast<unsigned char>(a[i] ^ (b.empty() ? 0 : b[i % b.size()]));
  }
  return difference == 0;
}

std::optional<std::string_view> credentials(std::string_view authorization, std::string_view scheme) {
  // Requiring more than the scheme's length guarantees that `rest` has a first character to test
  // below.
  if (authorization.size() <= scheme.size() || !iequals(authorization.substr(0, scheme.size()), scheme)) {
    return std::nullopt;
  }
  std::string_view rest = authorization.substr(scheme.size());
  // The blank must follow directly, so "Bearerabc" is no match for "Bearer", while "bearer  abc "
  // gives "abc".
  if (!is_blank(rest.front())) return std::nullopt;
  while (!rest.empty() && is_blank(rest.front())) rest.remove_prefix(1);
  while (!rest.empty() && is_blank(rest.back())) rest.remove_suffix(1);
  if (rest.empty()) return std::nullopt;
  return rest;
}

// Drops port and brackets: "[::1]:8080" gives "::1" and "Example.com:80" gives "example.com".
std::optional<std::string> host_of_authority(std::string_view authority) {
  if (authority.empty()) return std::nullopt;
  if (authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos || close == 1) return std::nullopt;
    const std::string_view address = authority.substr(1, close - 1);
    if (!std::ranges::all_of(address, is_v6_byte) || !valid_port_part(authority.substr(close + 1))) {
      return std::nullopt;
    }
    return ascii_lowercase(address);
  }
  const auto colon = authority.find(':');
  // Without a colon, substr takes the whole text. An unbracketed "::1" leaves an empty host here
  // and is refused.
  const std::string_view host = authority.substr(0, colon);
  if (host.empty() || !std::ranges::all_of(host, is_name_byte)) return std::nullopt;
  if (colon != std::string_view::npos && !valid_port_part(authority.substr(colon))) return std::nullopt;
  return ascii_lowercase(host);
}

// An origin of "null" has no separator and gives nullopt; one with a path fails too, since '/'
// fits neither a host nor a port.
std::optional<std::string> host_of_origin(std::string_view origin) {
  const auto separator = origin.find("://");
  if (separator == std::string_view::npos) return std::nullopt;
  const std::string_view scheme = origin.substr(0, separator);
  if (!iequals(scheme, "http") && !iequals(scheme, "https")) return std::nullopt;
  return host_of_authority(origin.substr(separator + 3));
}

// Expects the form host_of_authority returns: lowercase, without brackets or port.
bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host == "::1") return true;
  // 127.x.y.z: four decimal parts of one to three digits, each at most 255, the first 127.
  std::size_t parts = 0;
  std::string_view rest = host;
  while (true) {
    const auto dot = rest.find('.');
    const std::string_view part = rest.substr(0, dot);
    // Three digits at most keep std::stoi in range; the empty-part test refuses "127.0.0.1." with
    // its trailing dot.
    if (part.empty() || part.size() > 3 || !all_digits(part)) return false;
    const int value = std::stoi(std::string(part));
    if (value > 255 || (parts == 0 && value != 127)) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return parts == 4;
}

namespace {

// Loopback names pass whatever `served_host` is; when that is empty, they are the only ones that
// pass.
bool names_this_server(const std::optional<std::string>& host, std::string_view served_host) {
  if (!host) return false;
  return is_loopback_host(*host) || (!served_host.empty() && iequals(*host, served_host));
}

}  // namespace

bool host_allowed(const RequestHead& head, std::string_view served_host) {
  const auto host = head.header("Host");
  return host && names_this_server(host_of_authority(*host), served_host);
}

// Unlike Host, a missing Origin is accepted; one that is present must parse and name this server.
bool origin_allowed(const RequestHead& head, std::string_view served_host) {
  const auto origin = head.header("Origin");
  return !origin || names_this_server(host_of_origin(*origin), served_host);
}

}  // namespace kestrova::httpd
