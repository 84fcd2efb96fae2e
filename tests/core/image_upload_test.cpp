// Image upload: loading the named files, media types, the multipart body and the upload request.
#include <kestrova/image_upload.hpp>
#include <kestrova/rest_client.hpp>
#include <kestrova/tool_def.hpp>

#include "fake_transport.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <regex>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace kestrova {
namespace {

using test::FakeTransport;
using test::TempDir;

constexpr std::string_view BASE_URL = "http://127.0.0.1:9/api";
constexpr std::string_view BOUNDARY_PATTERN = "[0-9a-f]{16}-[0-9a-f]{16}-[0-9a-f]{16}-[0-9a-f]{16}";

std::string path_text(const std::filesystem::path& path) { return path.string(); }

// A literal's bytes, NULs included.
template <std::size_t N>
std::string bytes_of(const char (&literal)[N]) {
  return std::string(literal, N - 1);
}

Json parsed(std::string_view text) {
  auto value = read_json(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? std::move(*value) : Json();
}

Json paths(Json elements) { return Json{{"paths", std::move(elements)}}; }

// ---------------------------------------------------------------------------------------------
// load_image_files

TEST(LoadImageFiles, RefusesBadPathsWithTheirMessages) {
  const TempDir dir;
  const std::string valid = path_text(dir.write("ok.png", "png bytes"));
  const std::string folder = path_text(dir.path() / "folder.png");
  std::filesystem::create_directory(folder);
  const std::string fifo = path_text(dir.path() / "pipe.png");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string missing = path_text(dir.path() / "missing.png");
  const std::string dangling = path_text(dir.path() / "dangling.png");
  std::filesystem::create_symlink(missing, dangling);
  const std::string unreadable = path_text(dir.write("secret.png", "x"));
  std::filesystem::permissions(unreadable, std::filesystem::perms::none);
  const std::string with_nul = valid + bytes_of("\0.jpg");
  // Sparse: they cost no disk, and a reader that trusted their size would reserve all of it.
  const std::string huge = path_text(dir.write("huge.png", ""));
  std::filesystem::resize_file(huge, std::uintmax_t{1} << 40);
  const std::string just_over = path_text(dir.write("just_over.png", ""));
  std::filesystem::resize_file(just_over, MAX_IMAGE_FILE_BYTES + 1);

  struct Case {
    std::string name;
    Json args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no paths member", Json::object(), "Invalid arguments: missing paths"},
      {"paths null", paths(nullptr), "Invalid arguments: missing paths"},
      {"one string instead of an array", paths(valid), "Invalid arguments: missing paths"},
      {"arguments not an object", Json::array({valid}), "Invalid arguments: missing paths"},
      {"number after a valid file", paths(Json::array({valid, 5})), "Invalid arguments: path must be string"},
      {"null element", paths(Json::array({nullptr})), "Invalid arguments: path must be string"},
      {"missing file", paths(Json::array({missing})), "Invalid arguments: Image not found: " + missing},
      {"relative missing file, text kept as given", paths(Json::array({"./no/such/../file.png"})),
       "Invalid arguments: Image not found: ./no/such/../file.png"},
      {"empty path", paths(Json::array({""})), "Invalid arguments: Image not found: "},
      {"directory", paths(Json::array({folder})), "Invalid arguments: Image not found: " + folder},
      {"fifo is never opened", paths(Json::array({valid, fifo})), "Invalid arguments: Image not found: " + fifo},
      {"character device", paths(Json::array({"/dev/null"})), "Invalid arguments: Image not found: /dev/null"},
      {"dangling symlink", paths(Json::array({dangling})), "Invalid arguments: Image not found: " + dangling},
      {"trailing slash after a file", paths(Json::array({valid + "/"})), "Invalid arguments: Image not found: " + valid + "/"},
      {"NUL inside the path", paths(Json::array({with_nul})), "Invalid arguments: Image not found: " + with_nul},
      {"first failure wins", paths(Json::array({missing, 5})), "Invalid arguments: Image not found: " + missing},
      {"sparse file of one TiB", paths(Json::array({valid, huge})),
       "Invalid arguments: Image too large (over 64 MiB): " + huge},
      {"one byte over the limit", paths(Json::array({just_over})),
       "Invalid arguments: Image too large (over 64 MiB): " + just_over},
      // Root reads any file whatever its mode, so this row only means something for other users.
      {"unreadable file", paths(Json::array({unreadable})), "Invalid arguments: Image not found: " + unreadable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.name == "unreadable file" && ::geteuid() == 0) continue;
    const auto files = load_image_files(c.args);
    ASSERT_FALSE(files.has_value());
    EXPECT_EQ(files.error(), ApiError(ErrorKind::InvalidArgs, c.message));
  }
}

TEST(LoadImageFiles, ReadsWholeFilesInOrder) {
  const TempDir dir;
  const std::string binary = bytes_of("\x89PNG\r\n\x1a\n\0\xff--\r\n--boundary\r\n");
  const std::string big(3 * 1024 * 1024 + 7, 'z');
  const std::string first = path_text(dir.write("Photo.PNG", binary));
  const std::string empty = path_text(dir.write("b.jpg", ""));
  const std::string large = path_text(dir.write("big.webp", big));
  const std::string link = path_text(dir.path() / "link.gif");
  std::filesystem::create_symlink(first, link);

  const auto files = load_image_files(paths(Json::array({first, empty, large, link, first})));
  ASSERT_TRUE(files.has_value()) << files.error().message();
  const std::vector<ImageFile> expected = {
      {"Photo.PNG", binary, "image/png"},
      {"b.jpg", "", "image/jpeg"},
      {"big.webp", big, "image/webp"},
      {"link.gif", binary, "image/gif"},  // a link is followed; its own name and extension count
      {"Photo.PNG", binary, "image/png"},
  };
  ASSERT_EQ(files->size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ((*files)[i].file_name, expected[i].file_name);
    EXPECT_EQ((*files)[i].bytes, expected[i].bytes);
    EXPECT_EQ((*files)[i].content_type, expected[i].content_type);
  }
}

TEST(LoadImageFiles, ReadsAFileOfExactlyTheLimit) {
  const TempDir dir;
  const std::string at_limit = path_text(dir.write("at_limit.png", ""));
  std::filesystem::resize_file(at_limit, MAX_IMAGE_FILE_BYTES);
  const auto files = load_image_files(paths(Json::array({at_limit})));
  ASSERT_TRUE(files.has_value()) << files.error().message();
  ASSERT_EQ(files->size(), 1u);
  EXPECT_EQ(files->front().bytes.size(), MAX_IMAGE_FILE_BYTES);
}

TEST(LoadImageFiles, EmptyArrayGivesNoFiles) {
  const auto files = load_image_files(paths(Json::array()));
  ASSERT_TRUE(files.has_value());
  EXPECT_TRUE(files->empty());
}

TEST(LoadImageFiles, FileNameReplacesEachMaximalInvalidSubpartWithOneReplacementCharacter) {
  struct Case {
    std::string_view name;
    std::string raw;
    std::string file_name;
    std::string_view content_type;
  };
  const std::string fffd = "\xEF\xBF\xBD";
  const std::vector<Case> cases = {
      {"valid non-ASCII kept", "caf\xC3\xA9 \xF0\x9F\x93\xB7.png", "caf\xC3\xA9 \xF0\x9F\x93\xB7.png", "image/png"},
      {"lone invalid byte", "\xFF.png", fffd + ".png", "image/png"},
      {"truncated three-byte sequence is one", "a\xE2\x82.png", "a" + fffd + ".png", "image/png"},
      {"truncated four-byte sequence is one", "a\xF0\x9F\x93.jpg", "a" + fffd + ".jpg", "image/jpeg"},
      {"overlong two-byte form is two", "\xC0\xAF.gif", fffd + fffd + ".gif", "image/gif"},
      {"overlong three-byte form is three", "\xE0\x80\xAF.gif", fffd + fffd + fffd + ".gif", "image/gif"},
      {"surrogate is three", "\xED\xA0\x80.gif", fffd + fffd + fffd + ".gif", "image/gif"},
      {"above U+10FFFF is four", "\xF4\x90\x80\x80.gif", fffd + fffd + fffd + fffd + ".gif", "image/gif"},
      {"Unicode's mixed example", "a\xF1\x80\x80\xE1\x80\xC2" "b\x80" "c\x80\xBF" "d",
       "a" + fffd + fffd + fffd + "b" + fffd + "c" + fffd + fffd + "d", "application/octet-stream"},
      {"invalid extension is no extension", "photo.\xFF", "photo." + fffd, "application/octet-stream"},
  };
  const TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = path_text(dir.write(c.raw, "x"));
    const auto files = load_image_files(paths(Json::array({path})));
    ASSERT_TRUE(files.has_value()) << files.error().message();
    ASSERT_EQ(files->size(), 1u);
    EXPECT_EQ(files->front().file_name, c.file_name);
    EXPECT_EQ(files->front().content_type, c.content_type);
  }
}

// ---------------------------------------------------------------------------------------------
// media_type_for

TEST(MediaTypeFor, LooksUpTheExtensionIgnoringCase) {
  struct Case {
    std::string_view name;
    std::string_view file_name;
    std::string_view media_type;
  };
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
    EXPECT_EQ(media_type_for(c.file_name), c.media_type);
  }
}

// ---------------------------------------------------------------------------------------------
// multipart_body, random_boundary

TEST(MultipartBody, WritesOnePartNamedFilesPerFileWithEscapedNames) {
  const std::vector<ImageFile> files = {
      {"say \"hi\" \\ caf\xC3\xA9.png", bytes_of("\x89PNG\r\n\0--b--\r\n"), "image/png"},
      {"line\r\nbreak.jpg", "", "image/jpeg"},
  };
  const std::string expected =
      "--b\r\n"
      "Content-Disposition: form-data; name=\"files\"; filename=\"say \\\"hi\\\" \\\\ caf\xC3\xA9.png\"\r\n"
      "Content-Type: image/png\r\n"
      "\r\n" +
      bytes_of("\x89PNG\r\n\0--b--\r\n") +
      "\r\n"
      "--b\r\n"
      "Content-Disposition: form-data; name=\"files\"; filename=\"line\\\r\\\nbreak.jpg\"\r\n"
      "Content-Type: image/jpeg\r\n"
      "\r\n"
      "\r\n"
      "--b--\r\n";
  EXPECT_EQ(multipart_body(files, "b"), expected);
}

TEST(MultipartBody, NoFilesGiveAnEmptyBody) { EXPECT_EQ(multipart_body({}, "b"), ""); }

TEST(RandomBoundary, IsFourHexGroupsAndChangesEveryTime) {
  const std::regex pattern{std::string(BOUNDARY_PATTERN)};
  const std::string first = random_boundary().value_or("");
  const std::string second = random_boundary().value_or("");
  EXPECT_TRUE(std::regex_match(first, pattern)) << first;
  EXPECT_TRUE(std::regex_match(second, pattern)) << second;
  EXPECT_NE(first, second);
}

// ---------------------------------------------------------------------------------------------
// image_ids_from

TEST(ImageIdsFrom, TakesStringIdsOfObjectElementsInOrder) {
  struct Case {
    std::string_view name;
    Json answer;
    std::vector<std::string> ids;
  };
  const std::vector<Case> cases = {
      {"mixed elements",
       parsed(R"({"images":[{"id":"a1"},{"id":7},{"url":"x"},{"id":"b2"},"c3",null,[{"id":"d4"}],{"id":null}]})"),
       {"a1", "b2"}},
      {"empty string id kept", parsed(R"({"images":[{"id":""}]})"), {""}},
      {"no images member", parsed(R"({"ids":["a"]})"), {}},
      {"images not an array", parsed(R"({"images":{"id":"a"}})"), {}},
      {"answer an array", parsed(R"([{"id":"a"}])"), {}},
      {"answer a string", Json("a"), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(image_ids_from(c.answer), c.ids);
  }
}

// ---------------------------------------------------------------------------------------------
// RestClient::upload_images against a recording transport

class UploadImages : public ::testing::Test {
 protected:
  FakeTransport transport;
  RestClient client{transport, std::string(BASE_URL), std::string("tok")};

  static std::vector<ImageFile> two_files() {
    return {{"a.png", bytes_of("A\0\r\n"), "image/png"}, {"b \"q\".jpg", "BB", "image/jpeg"}};
  }
};

TEST_F(UploadImages, PostsTheFormAndReturnsTheIds) {
  transport.answer(201, R"({"images":[{"id":"a1"},{"id":7},{"id":"b2"}]})");
  const auto ids = client.upload_images(two_files());
  ASSERT_TRUE(ids.has_value()) << ids.error().message();
  EXPECT_EQ(*ids, (std::vector<std::string>{"a1", "b2"}));

  const std::vector<HttpRequest> requests = transport.requests();
  ASSERT_EQ(requests.size(), 1u);
  const HttpRequest& request = requests.front();
  EXPECT_EQ(request.method, HttpMethod::Post);
  EXPECT_EQ(request.url, std::string(BASE_URL) + "/v1/images");
  EXPECT_EQ(request.timeout_secs, RestClient::UPLOAD_TIMEOUT_SECS);
  EXPECT_EQ(find_header(request.headers, "authorization"), "Agent tok");
  std::smatch match;
  const std::regex type_pattern("multipart/form-data; boundary=(" + std::string(BOUNDARY_PATTERN) + ")");
  ASSERT_TRUE(std::regex_match(request.content_type, match, type_pattern)) << request.content_type;
  ASSERT_TRUE(request.body.has_value());
  EXPECT_EQ(*request.body, multipart_body(two_files(), match[1].str()));
}

TEST_F(UploadImages, NoFilesSendAnEmptyForm) {
  transport.answer(200, R"({"images":[]})");
  const auto ids = client.upload_images({});
  ASSERT_TRUE(ids.has_value()) << ids.error().message();
  EXPECT_TRUE(ids->empty());
  const std::vector<HttpRequest> requests = transport.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests.front().body, std::optional<std::string>(""));
  EXPECT_TRUE(std::regex_match(requests.front().content_type,
                               std::regex("multipart/form-data; boundary=" + std::string(BOUNDARY_PATTERN))));
}

TEST_F(UploadImages, MapsFailures) {
  using Answer = std::expected<HttpResponse, TransportFailure>;
  struct Case {
    std::string_view name;
    Answer answer;
    ApiError error;
  };
  const ApiError platform = ApiError::platform_error();
  const std::vector<Case> cases = {
      {"transport failure", std::unexpected(TransportFailure::Connect), platform},
      {"empty 2xx body", HttpResponse{200, {}, ""}, platform},
      {"2xx body not JSON", HttpResponse{200, {}, "<html>"}, platform},
      {"2xx body with trailing text", HttpResponse{200, {}, R"({"images":[]} x)"}, platform},
      {"404 is an item not found", HttpResponse{404, {}, R"({"detail":"no"})"},
       ApiError(ErrorKind::ItemNotFound, "Item not found or delisted")},
      {"401", HttpResponse{401, {}, ""}, ApiError(ErrorKind::Unauthorized, "Agent token invalid or expired")},
      {"413 too large", HttpResponse{413, {}, R"({"images":[{"id":"a"}]})"}, platform},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    transport.answer(c.answer);
    const auto ids = client.upload_images(two_files());
    ASSERT_FALSE(ids.has_value());
    EXPECT_EQ(ids.error(), c.error);
  }
}

TEST_F(UploadImages, UnusableContentTypeSendsNothing) {
  for (const std::string_view type : {"", "image", "image/", "/png", "image/png; x=y", "image/png\r\nX: y", "im age/png"}) {
    SCOPED_TRACE(type);
    auto files = two_files();
    files.back().content_type = std::string(type);
    const auto ids = client.upload_images(std::move(files));
    ASSERT_FALSE(ids.has_value());
    EXPECT_EQ(ids.error(), ApiError::platform_error());
  }
  EXPECT_EQ(transport.request_count(), 0u);
}

// The handler half runs before any request: a bad element anywhere means nothing is sent.
TEST(UploadImageTool, BadElementSendsNothing) {
  const TempDir dir;
  const std::string valid = path_text(dir.write("ok.png", "x"));
  FakeTransport transport;
  const RestClient client(transport, std::string(BASE_URL), std::string("tok"));
  const auto result = find_tool("upload_image")->handler(client, paths(Json::array({valid, 5})));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), ApiError::invalid_args("path must be string"));
  EXPECT_EQ(transport.request_count(), 0u);
}

}  // namespace
}  // namespace kestrova
