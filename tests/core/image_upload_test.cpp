// Image upload: the multipart body, the answer's ids and the upload request.
#include <kestrova/image_upload.hpp>
#include <kestrova/rest_client.hpp>
#include <kestrova/tool_def.hpp>

#include "handlers/image_files.hpp"
#include "test_values.hpp"

#include "fake_transport.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <cstdint>
#include <ctime>
#include <expected>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrova {
namespace {

using test::FakeTransport;
using test::TempDir;

// The clients here are built on a FakeTransport, so this address only matters as text:
// PostsTheFormAndReturnsTheIds expects the request's URL to be exactly it with "/v1/images"
// appended.
constexpr std::string_view BASE_URL = "http://127.0.0.1:9/api";
// Lower-case hex only, 4 * 16 digits and 3 hyphens, 67 characters in all. The pattern has no
// capture group of its own, so a test that puts it in parentheses finds the whole boundary in
// match[1].
constexpr std::string_view BOUNDARY_PATTERN = "[0-9a-f]{16}-[0-9a-f]{16}-[0-9a-f]{16}-[0-9a-f]{16}";

// A text that does not parse is reported with EXPECT rather than ASSERT, as ASSERT cannot be used
// in a function that returns a value. The null value returned then lets the rest of the table be
// built.
Json parsed(std::string_view text) {
  auto value = read_json(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? std::move(*value) : Json();
}

// The doubled braces make an object with one member, the argument shape that both load_image_files
// and the upload_image handler take.
Json upload_paths(Json elements) {
  return Json{{"paths", std::move(elements)}};
}

Result<std::vector<ImageFile>> load_files(Json elements) {
  return load_image_files(upload_paths(std::move(elements)));
}

// ---------------------------------------------------------------------------------------------
// multipart_body, random_boundary

// Control characters of a name would end its header line: they go percent-encoded, as browsers
// send them, while '"' and '\' keep their backslash and '%' goes as it is.
TEST(MultipartBody, WritesOnePartNamedFilesPerFileWithEscapedNames) {
  // The first content holds a NUL, hence bytes_of, since a plain C string would end there. It also
  // holds "--b--", the closing delimiter's own text, which must pass through untouched. The second
  // file is empty but still gets a whole part.
  const std::vector<ImageFile> files = {
      {"say \"hi\" \\ caf\xC3\xA9.png", test::bytes_of("\x89PNG\r\n\0--b--\r\n"), "image/png"},
      {"line\r\nX-Injected: yes\r\n\r\nBODY\t100%\x7F.jpg", "", "image/jpeg"},
  };
  // In the second name CR becomes %0D, LF %0A, tab %09 and DEL %7F. Its own '%' stays bare, so
  // "100%" followed by DEL reads "100%%7F". The line break after each content belongs to the
  // framing, which is why the empty file shows two in a row: one ends the headers, one ends the
  // content.
  const std::string expected =
      "--b\r\n"
      "Content-Disposition: form-data; name=\"files\"; filename=\"say \\\"hi\\\" \\\\ caf\xC3\xA9.png\"\r\n"
      "Content-Type: image/png\r\n"
      "\r\n" +
      test::bytes_of("\x89PNG\r\n\0--b--\r\n") +
      "\r\n"
      "--b\r\n"
      "Content-Disposition: form-data; name=\"files\"; filename=\"line%0D%0AX-Injected: "
      "yes%0D%0A%0D%0ABODY%09100%%7F.jpg\"\r\n"
      "Content-Type: image/jpeg\r\n"
      "\r\n"
      "\r\n"
      "--b--\r\n";
  const StreamedBody body = multipart_body(files, "b");
  EXPECT_EQ(read_whole(body), expected);
  // The size is worked out apart from the reading, so it must count framing and file contents
  // exactly as read_whole delivers them.
  EXPECT_EQ(body_size(body), expected.size());
}

TEST(MultipartBody, NoFilesGiveAnEmptyBody) {
  const StreamedBody body = multipart_body({}, "b");
  // With no files not even the closing "--b--" is written. NoFilesSendAnEmptyForm relies on this
  // when it expects a size of 0.
  EXPECT_TRUE(body.pieces.empty());
  EXPECT_EQ(read_whole(body), "");
}

// A file's content is read when the body is, from the file the upload checked: never held whole,
// and never once it changed in any way, even back to its size.
TEST(MultipartBody, ReadsFilesWhileItIsReadAndRefusesOnesThatChanged) {
  const TempDir dir;
  const std::string png = test::path_text(dir.write("a.png", test::bytes_of("\x89PNG\0")));
  const std::string jpg = test::path_text(dir.write("b.jpg", "jpeg bytes"));
  // An old modification time, so that any write is seen at once, whatever the clock's grain.
  const timespec long_ago[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
  // This has to come before load_files, because the body is later held against the file as it was
  // when loaded. The array gives access time first, then modification time. Only b.jpg needs it,
  // being the one file rewritten below.
  ASSERT_EQ(::utimensat(AT_FDCWD, jpg.c_str(), long_ago, 0), 0);
  auto files = load_files(Json::array({png, jpg}));
  ASSERT_TRUE(files.has_value()) << files.error().message();
  // One body serves every check below. It is never rebuilt, so each later read meets the file
  // state recorded at load time.
  const StreamedBody body = multipart_body(*files, "b");
  const std::string expected =
      "--b\r\nContent-Disposition: form-data; name=\"files\"; filename=\"a.png\"\r\nContent-Type: image/png\r\n\r\n" +
      test::bytes_of("\x89PNG\0") +
      "\r\n--b\r\nContent-Disposition: form-data; name=\"files\"; filename=\"b.jpg\"\r\nContent-Type: "
      "image/jpeg\r\n\r\njpeg bytes\r\n--b--\r\n";
  EXPECT_EQ(read_whole(body), expected);
  EXPECT_EQ(read_whole(body), expected) << "a body reads again from the start";
  EXPECT_EQ(body_size(body), expected.size());

  struct Case {
    std::string_view name;
    std::string bytes;
  };
  // The rows run in order on the same file, each overwriting the last. "JPEG BYTES" has the same
  // 10 bytes of length as "jpeg bytes", so a check of the size alone would let that row through.
  const Case changes[] = {
      {"grown", "jpeg bytes and more"}, {"shrunk", "jpeg"}, {"emptied", ""}, {"back to its size", "JPEG BYTES"}};
  for (const Case& c : changes) {
    SCOPED_TRACE(c.name);
    dir.write("b.jpg", c.bytes);
    // A changed file makes the whole read fail, with no partial form handed out.
    EXPECT_EQ(read_whole(body), std::nullopt);
  }
  // Removing first makes the write create a new file instead of rewriting the old one. Name, size
  // and bytes then all agree with what was loaded, so the refusal must rest on something else
  // about the file.
  std::filesystem::remove(jpg);
  dir.write("b.jpg", "jpeg bytes");
  EXPECT_EQ(read_whole(body), std::nullopt) << "another file of the same name and bytes";
}

TEST(RandomBoundary, IsFourHexGroupsAndChangesEveryTime) {
  const std::regex pattern{std::string(BOUNDARY_PATTERN)};
  // If no boundary could be made, value_or gives an empty string, which fails the pattern check
  // below instead of being dereferenced.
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
  // In the mixed row only "a1" and "b2" survive: 7 and null are not strings, {"url":"x"} has no
  // id, "c3" and null are not objects, and the object inside the nested array is not searched for.
  // An answer of the wrong shape gives an empty list, not an error, so the caller has to decide
  // what an empty list means.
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
  // Declared before client because members are initialised in order and client is constructed from
  // it. GoogleTest builds a new fixture for each test, so the request counts start from zero.
  FakeTransport transport;
  RestClient client{transport, std::string(BASE_URL), std::string("tok")};

  // Each call builds a new list, so a test can give one to the client and use an equal one for the
  // expected body. The NUL, the line break and the quoted name go through the same escaping and
  // framing as in the MultipartBody tests.
  static std::vector<ImageFile> two_files() {
    return {{"a.png", test::bytes_of("A\0\r\n"), "image/png"}, {"b \"q\".jpg", "BB", "image/jpeg"}};
  }
};

TEST_F(UploadImages, PostsTheFormAndReturnsTheIds) {
  // The answer is set before the call that consumes it. Its second element has a numeric id and is
  // dropped, so three elements give two ids and the upload still succeeds.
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
  // std::smatch keeps iterators into request.content_type, so that string must outlive match. It
  // does, as request refers into the local vector requests.
  std::smatch match;
  const std::regex type_pattern("multipart/form-data; boundary=(" + std::string(BOUNDARY_PATTERN) + ")");
  ASSERT_TRUE(std::regex_match(request.content_type, match, type_pattern)) << request.content_type;
  EXPECT_FALSE(request.body.has_value());
  ASSERT_TRUE(request.streamed_body.has_value());
  // The boundary is random, so the expected form is rebuilt with the one captured from the content
  // type. This also proves that header and body use the same boundary.
  EXPECT_EQ(read_whole(*request.streamed_body), read_whole(multipart_body(two_files(), match[1].str())));
}

// An empty list of ids counts as success here because nothing was sent. After two files the same
// answer is Delivery::Unknown, as MapsFailures shows.
TEST_F(UploadImages, NoFilesSendAnEmptyForm) {
  transport.answer(200, R"({"images":[]})");
  const auto ids = client.upload_images({});
  ASSERT_TRUE(ids.has_value()) << ids.error().message();
  EXPECT_TRUE(ids->empty());
  const std::vector<HttpRequest> requests = transport.requests();
  ASSERT_EQ(requests.size(), 1u);
  ASSERT_TRUE(requests.front().streamed_body.has_value());
  EXPECT_EQ(body_size(*requests.front().streamed_body), 0u);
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
  // A success whose body cannot be read leaves stored images the agent never learnt of.
  const ApiError unknown = ApiError::platform_error(Delivery::Unknown);
  // Status is judged before content: the 413 row carries a well-formed id that must be ignored. Of
  // the failures without an HTTP status, a failed connection is NotSent because no byte left,
  // while a 2xx answer without a usable id is Unknown, so a caller can tell whether sending again
  // might store images twice.
  const std::vector<Case> cases = {
      {"transport failure", std::unexpected(TransportFailure::Connect), ApiError::platform_error(Delivery::NotSent)},
      {"empty 2xx body", HttpResponse{200, {}, ""}, unknown},
      {"2xx body not JSON", HttpResponse{200, {}, "<html>"}, unknown},
      {"2xx body with trailing text", HttpResponse{200, {}, R"({"images":[]} x)"}, unknown},
      {"404 is an item not found", HttpResponse{404, {}, R"({"detail":"no"})"},
       ApiError(ErrorKind::ItemNotFound, "Item not found or delisted")},
      {"401", HttpResponse{401, {}, ""}, ApiError(ErrorKind::Unauthorized, "Agent token invalid or expired")},
      {"413 too large", HttpResponse{413, {}, R"({"images":[{"id":"a"}]})"}, ApiError::refused(Refusal{413, {}})},
      // Files went out and nothing says what became of them.
      {"2xx answer without images", HttpResponse{201, {}, R"({"ok":true})"}, unknown},
      {"2xx answer with no string id", HttpResponse{200, {}, R"({"images":[{"id":7},{"url":"x"}]})"}, unknown},
      {"2xx answer with an empty list", HttpResponse{200, {}, R"({"images":[]})"}, unknown},
      {"2xx answer that is an array", HttpResponse{200, {}, R"([{"id":"a"}])"}, unknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    transport.answer(c.answer);
    const auto ids = client.upload_images(two_files());
    ASSERT_FALSE(ids.has_value());
    EXPECT_EQ(ids.error(), c.error);
  }
}

// The types lack a half, carry a parameter, contain a blank or would break out of their header
// line. Each must be refused whole rather than cleaned up.
TEST_F(UploadImages, UnusableContentTypeSendsNothing) {
  for (const std::string_view type :
       {"", "image", "image/", "/png", "image/png; x=y", "image/png\r\nX: y", "im age/png"}) {
    SCOPED_TRACE(type);
    auto files = two_files();
    // The fault goes into the last file, so a valid first file must not have caused anything to be
    // sent already.
    files.back().content_type = std::string(type);
    const auto ids = client.upload_images(std::move(files));
    ASSERT_FALSE(ids.has_value());
    EXPECT_EQ(ids.error(), ApiError::platform_error(Delivery::NotSent));
  }
  // Checked once after the loop: not one of the types may have reached the transport.
  EXPECT_EQ(transport.request_count(), 0u);
}

// The whole form counts, not each file: files each within the limit are refused together, by
// their sizes alone, before any request.
TEST_F(UploadImages, RefusesAFormOverTheLimitBeforeAnyRequest) {
  const TempDir dir;
  std::vector<std::string> names;
  for (const char* name : {"a.png", "b.png"}) {
    const std::string path = test::path_text(dir.write(name, ""));
    // Growing an empty file sets its size without writing the content here. Two halves make up the
    // limit in content, so the framing alone takes the form over it.
    std::filesystem::resize_file(path, MAX_REQUEST_BODY_BYTES / 2);
    names.push_back(path);
  }
  auto files = load_files(Json::array({names[0], names[1]}));
  ASSERT_TRUE(files.has_value()) << files.error().message();
  const auto ids = client.upload_images(std::move(*files));
  ASSERT_FALSE(ids.has_value());
  EXPECT_EQ(ids.error(), ApiError::invalid_args("Upload too large (over 64 MiB in all): send fewer files at once"));
  EXPECT_EQ(transport.request_count(), 0u);

  // Just within: one file with room for the framing.
  const std::string one = test::path_text(dir.write("c.png", ""));
  // The framing of this one part comes to 237 bytes: 71 for the opening delimiter with its
  // 67-character boundary, 64 and 25 for the two headers, 2 for the blank line, 2 after the
  // content and 73 for the closing delimiter. That fits in the 400 left free.
  std::filesystem::resize_file(one, MAX_REQUEST_BODY_BYTES - 400);
  auto within = load_files(Json::array({one}));
  ASSERT_TRUE(within.has_value()) << within.error().message();
  transport.answer(201, R"({"images":[{"id":"c"}]})");
  const auto sent = client.upload_images(std::move(*within));
  ASSERT_TRUE(sent.has_value()) << sent.error().message();
  // A count of 1 covers both uploads, so it shows again that the refused one never got as far as
  // the transport.
  ASSERT_EQ(transport.request_count(), 1u);
  const std::vector<HttpRequest> requests = transport.requests();
  ASSERT_TRUE(requests.front().streamed_body.has_value());
  EXPECT_LE(body_size(*requests.front().streamed_body), MAX_REQUEST_BODY_BYTES);
}

// The handler half runs before any request: a bad element anywhere means nothing is sent.
TEST(UploadImageTool, BadElementSendsNothing) {
  const TempDir dir;
  const std::string valid = test::path_text(dir.write("ok.png", "x"));
  FakeTransport transport;
  const RestClient client(transport, std::string(BASE_URL), std::string("tok"));
  // The valid path comes first, so a handler that sent files one by one would already have sent it
  // before meeting the 5.
  const auto result = find_tool("upload_image")->handler(client, upload_paths(Json::array({valid, 5})));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), ApiError::invalid_args("path must be string"));
  EXPECT_EQ(transport.request_count(), 0u);
}

}  // namespace
}  // namespace kestrova
