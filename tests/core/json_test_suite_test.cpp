// The reader against the public JSONTestSuite parsing corpus: y_ files accepted, n_ files rejected, i_ files settled.
// The corpus is not part of the repository: it is read from ../shared/JSONTestSuite beside the
// clone. Without it these tests are skipped, unless KESTROVA_REQUIRE_JSON_CORPUS is set (CI sets
// it), which makes its absence a failure.
#include <kestrova/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova {
namespace {

const std::filesystem::path CORPUS = std::filesystem::path(KESTROVA_SHARED_DIR) / "JSONTestSuite" / "test_parsing";

bool corpus_required() {
  const char* required = std::getenv("KESTROVA_REQUIRE_JSON_CORPUS");
  return required != nullptr && *required != '\0' && std::string_view(required) != "0";
}

class JsonTestSuite : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::filesystem::is_directory(CORPUS)) return;
    const std::string where = "the JSONTestSuite corpus is not at " + CORPUS.lexically_normal().string() +
                              ": clone https://github.com/nst/JSONTestSuite as shared/JSONTestSuite beside the "
                              "repository's folder to run these tests";
    if (corpus_required()) FAIL() << where << " (KESTROVA_REQUIRE_JSON_CORPUS is set)";
    GTEST_SKIP() << where;
  }
};

struct CorpusFile {
  std::string name;
  std::string text;
};

// The corpus files whose names start with `prefix`, in name order.
std::vector<CorpusFile> corpus(std::string_view prefix) {
  std::vector<CorpusFile> files;
  for (const auto& entry : std::filesystem::directory_iterator(CORPUS)) {
    std::string name = entry.path().filename().string();
    if (!name.starts_with(prefix) || !name.ends_with(".json")) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    files.push_back({std::move(name), std::move(text)});
  }
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return files;
}

TEST_F(JsonTestSuite, CorpusIsPresent) {
  ASSERT_TRUE(std::filesystem::is_directory(CORPUS)) << CORPUS;
  EXPECT_FALSE(corpus("y_").empty());
  EXPECT_FALSE(corpus("n_").empty());
  EXPECT_FALSE(corpus("i_").empty());
}

TEST_F(JsonTestSuite, AcceptsEveryValidText) {
  for (const auto& file : corpus("y_")) {
    SCOPED_TRACE(file.name);
    const auto read = read_json(file.text);
    EXPECT_TRUE(read.has_value()) << read.error().describe();
  }
}

TEST_F(JsonTestSuite, RejectsEveryInvalidText) {
  for (const auto& file : corpus("n_")) {
    SCOPED_TRACE(file.name);
    const auto read = read_json(file.text);
    EXPECT_FALSE(read.has_value()) << write_json(*read);
  }
}

// The corpus leaves these to each reader; ours settles every one. Text that is not UTF-8, a
// byte-order mark and nesting beyond the limit are refused by rule; surrogate escapes that do not
// pair up are refused because they name no character; numbers beyond the double range are refused
// while those below it round to zero and over-long integers become doubles.
TEST_F(JsonTestSuite, SettlesEveryImplementationDefinedText) {
  const std::map<std::string, bool, std::less<>> accepted = {
      {"i_number_double_huge_neg_exp.json", true},
      {"i_number_huge_exp.json", false},
      {"i_number_neg_int_huge_exp.json", false},
      {"i_number_pos_double_huge_exp.json", false},
      {"i_number_real_neg_overflow.json", false},
      {"i_number_real_pos_overflow.json", false},
      {"i_number_real_underflow.json", true},
      {"i_number_too_big_neg_int.json", true},
      {"i_number_too_big_pos_int.json", true},
      {"i_number_very_big_negative_int.json", true},
      {"i_object_key_lone_2nd_surrogate.json", false},
      {"i_string_1st_surrogate_but_2nd_missing.json", false},
      {"i_string_1st_valid_surrogate_2nd_invalid.json", false},
      {"i_string_UTF-16LE_with_BOM.json", false},
      {"i_string_UTF-8_invalid_sequence.json", false},
      {"i_string_UTF8_surrogate_U+D800.json", false},
      {"i_string_incomplete_surrogate_and_escape_valid.json", false},
      {"i_string_incomplete_surrogate_pair.json", false},
      {"i_string_incomplete_surrogates_escape_valid.json", false},
      {"i_string_invalid_lonely_surrogate.json", false},
      {"i_string_invalid_surrogate.json", false},
      {"i_string_invalid_utf-8.json", false},
      {"i_string_inverted_surrogates_U+1D11E.json", false},
      {"i_string_iso_latin_1.json", false},
      {"i_string_lone_second_surrogate.json", false},
      {"i_string_lone_utf8_continuation_byte.json", false},
      {"i_string_not_in_unicode_range.json", false},
      {"i_string_overlong_sequence_2_bytes.json", false},
      {"i_string_overlong_sequence_6_bytes.json", false},
      {"i_string_overlong_sequence_6_bytes_null.json", false},
      {"i_string_truncated-utf-8.json", false},
      {"i_string_utf16BE_no_BOM.json", false},
      {"i_string_utf16LE_no_BOM.json", false},
      {"i_structure_500_nested_arrays.json", false},
      {"i_structure_UTF-8_BOM_empty_object.json", false},
  };
  for (const auto& file : corpus("i_")) {
    SCOPED_TRACE(file.name);
    const auto read = read_json(file.text);  // whatever the file, reading it must not crash
    const auto expected = accepted.find(file.name);
    if (expected == accepted.end()) continue;  // a newer corpus file: surviving it is all we ask
    if (expected->second) {
      EXPECT_TRUE(read.has_value()) << read.error().describe();
    } else {
      EXPECT_FALSE(read.has_value()) << write_json(*read);
    }
  }
}

}  // namespace
}  // namespace kestrova
