// Small values and readers that many test files share: the test TLS files, JSON read from a test's
// own text, a literal's bytes.
#pragma once

#include <kestrova/environment.hpp>
#include <kestrova/json.hpp>

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova::test {

/// The folder of the test CA, its server certificates and keys (ends in '/').
inline const std::string TLS_DIR = KESTROVA_SOURCE_DIR "/tests/support/tls/";

/// The kestrova program under test.
inline const std::string KESTROVA = KESTROVA_BINARY;

/// What kestrova prints for an answer it cannot read as the marketplace's: the platform error.
inline constexpr std::string_view PLATFORM_ERROR =
    "{\"error\":\"SERVER_ERROR\",\"message\":\"Platform error. Please retry later\"}\n";

/// Environment variables of a test, and their lookup as a program's (which must not outlive them).
using Variables = std::map<std::string, std::string, std::less<>>;
inline EnvLookup lookup_in(const Variables& variables) {
  return [&variables](std::string_view name) -> std::optional<std::string> {
    const auto found = variables.find(name);
    if (found == variables.end()) return std::nullopt;
    return found->second;
  };
}

/// JSON written in a test; a test failure (and null) when the text is not JSON.
inline Json json_of(std::string_view text) {
  auto value = read_json(text);
  if (!value) ADD_FAILURE() << "bad JSON in test: " << text << " (" << value.error().describe() << ")";
  return value ? *value : Json();
}

/// A literal's bytes, NULs included.
template <std::size_t N>
std::string bytes_of(const char (&literal)[N]) {
  return std::string(literal, N - 1);
}

/// A path as the text a tool argument holds.
inline std::string path_text(const std::filesystem::path& path) {
  return path.string();
}

}  // namespace kestrova::test
