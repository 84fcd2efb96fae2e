// The media type of a file name: the extension looked up in the table, letter case ignored.
#include <kestrova/media_types.hpp>

#include <gtest/gtest.h>

#include <string_view>

namespace kestrova {
namespace {

// A name with nothing to look up, or with an extension the table lacks, gives
// application/octet-stream rather than an error, so a caller has a type to send in these cases
// too.
TEST(MediaTypeFor, LooksUpTheExtensionIgnoringCase) {
  struct Case {
    std::string_view name;
    std::string_view file_name;
    std::string_view media_type;
  };
  // The extension is what follows the last dot of the final path component, and something must
  // stand before that dot. In "..png" the last dot has another dot before it, so png counts;
  // ".png" has nothing before its dot, so it has no extension. In "dir.png/noext" the dot belongs
  // to the directory and is ignored.
  const Case cases[] = {
      {"png", "photo.png", "image/png"},
      {"upper case", "Photo.PNG", "image/png"},
      {"mixed case", "photo.PnG", "image/png"},
      {"jpg", "a.jpg", "image/jpeg"},
      {"jpeg", "a.jpeg", "image/jpeg"},
      {"jpe", "a.jpe", "image/jpeg"},
      {"jfif", "a.jfif", "image/jpeg"},
      {"JFIF", "A.JFIF", "image/jpeg"},
      {"gif", "a.gif", "image/gif"},
      {"webp", "a.webp", "image/webp"},
      {"last dot counts", "archive.tar.gz", "application/gzip"},
      {"dots before the stem", "..png", "image/png"},
      {"first type listed wins", "run.sh", "application/x-sh"},
      {"first row of the table", "notes.%", "application/x-trash"},
      {"last row of the table", "notes.~", "application/x-trash"},
      {"only the final component", "dir.png/noext", "application/octet-stream"},
      {"no extension", "noext", "application/octet-stream"},
      {"leading dot only", ".png", "application/octet-stream"},
      {"trailing dot", "photo.", "application/octet-stream"},
      {"dot dot", "..", "application/octet-stream"},
      {"dot", ".", "application/octet-stream"},
      {"empty", "", "application/octet-stream"},
      {"unknown extension", "photo.notatype", "application/octet-stream"},
      {"extension not valid UTF-8", "photo.\xC3", "application/octet-stream"},
      {"non-ASCII extension", "photo.p\xC3\xA9ng", "application/octet-stream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // EXPECT lets the loop go on after a mismatch, so one run reports each failing row.
    EXPECT_EQ(media_type_for(c.file_name), c.media_type);
  }
}

}  // namespace
}  // namespace kestrova
