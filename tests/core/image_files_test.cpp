// Loading the files an upload names: the refusals with their messages, the contents, names and
// media types of the files checked, and the size limit.
#include "handlers/image_files.hpp"
#include "test_values.hpp"

#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kestrova {
namespace {

using test::TempDir;

// Creates real files, links and a pipe in a temporary directory, passes their paths to
// load_image_files in the argument object built here, and checks the refusal or the files
// returned. Loading and reading are separate steps: loading checks a file and keeps a handle to
// its content, and content_of reads it later, so a test can change the disk in between. Two tests
// also lower the descriptor limit of the whole process for the length of one load.
Json paths(Json elements) {
  return Json{{"paths", std::move(elements)}};
}

TEST(LoadImageFiles, RefusesBadPathsWithTheirMessages) {
  const TempDir dir;
  const std::string valid = test::path_text(dir.write("ok.png", "png bytes"));
  const std::string folder = test::path_text(dir.path() / "folder.png");
  std::filesystem::create_directory(folder);
  const std::string fifo = test::path_text(dir.path() / "pipe.png");
  // Opening a pipe for reading normally blocks until a writer comes, and none does here, so a
  // loader that opened it that way would hang the test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string missing = test::path_text(dir.path() / "missing.png");
  const std::string dangling = test::path_text(dir.path() / "dangling.png");
  std::filesystem::create_symlink(missing, dangling);
  const std::string unreadable = test::path_text(dir.write("secret.png", "x"));
  std::filesystem::permissions(unreadable, std::filesystem::perms::none);
  // Up to the NUL this is the path of a file that exists. A loader that handed it on as a C string
  // would open ok.png, so the whole text has to be refused.
  const std::string with_nul = valid + test::bytes_of("\0.jpg");
  // Sparse: they cost no disk, and a reader that trusted their size would reserve all of it.
  const std::string huge = test::path_text(dir.write("huge.png", ""));
  std::filesystem::resize_file(huge, std::uintmax_t{1} << 40);
  const std::string just_over = test::path_text(dir.write("just_over.png", ""));
  // One byte past the limit, the counterpart of the test below that accepts a file of exactly the
  // limit.
  std::filesystem::resize_file(just_over, MAX_REQUEST_BODY_BYTES + 1);
  // Files of the kernel's, not of a disk: the first would send the agent's own token.
  const std::string environment_link = test::path_text(dir.path() / "env.png");
  std::filesystem::create_symlink("/proc/self/environ", environment_link);

  struct Case {
    std::string name;
    Json args;
    std::string message;
  };
  // Several rows put a valid file first to show that one bad element refuses the whole call.
  // Elements are checked one by one: with a missing file followed by the number 5, the missing
  // file is reported, not the wrong type. Messages repeat the path exactly as given, without
  // normalising it.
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
      {"trailing slash after a file", paths(Json::array({valid + "/"})),
       "Invalid arguments: Image not found: " + valid + "/"},
      {"NUL inside the path", paths(Json::array({with_nul})), "Invalid arguments: Image not found: " + with_nul},
      {"first failure wins", paths(Json::array({missing, 5})), "Invalid arguments: Image not found: " + missing},
      {"sparse file of one TiB", paths(Json::array({valid, huge})),
       "Invalid arguments: Image too large (over 64 MiB): " + huge},
      {"one byte over the limit", paths(Json::array({just_over})),
       "Invalid arguments: Image too large (over 64 MiB): " + just_over},
      {"link to the process environment", paths(Json::array({valid, environment_link})),
       "Invalid arguments: Image not found: " + environment_link},
      {"procfs file", paths(Json::array({"/proc/self/status"})),
       "Invalid arguments: Image not found: /proc/self/status"},
      {"procfs file of size zero named by its path", paths(Json::array({"/proc/self/cmdline"})),
       "Invalid arguments: Image not found: /proc/self/cmdline"},
      {"sysfs file", paths(Json::array({"/sys/kernel/uevent_seqnum"})),
       "Invalid arguments: Image not found: /sys/kernel/uevent_seqnum"},
      // Root reads any file whatever its mode, so this row only means something for other users.
      {"unreadable file", paths(Json::array({unreadable})),
       "Invalid arguments: Image cannot be read (Permission denied): " + unreadable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.name == "unreadable file" && ::geteuid() == 0) continue;
    // Where this file does not exist, the row would pass as an ordinary missing file and prove
    // nothing about sysfs.
    if (c.name == "sysfs file" && !std::filesystem::exists("/sys/kernel/uevent_seqnum")) continue;
    const auto files = load_image_files(c.args);
    ASSERT_FALSE(files.has_value());
    // Every refusal has the same kind, so the message is what tells the causes apart.
    EXPECT_EQ(files.error(), ApiError(ErrorKind::InvalidArgs, c.message));
  }
}

// What the upload will send of a file: its content, read as the transport reads it.
std::optional<std::string> content_of(const ImageFile& file) {
  // The content is wrapped as a body of a single piece. The result is empty when the content can
  // no longer be read, which differs from the empty text an empty file gives.
  return read_whole(StreamedBody{{file.content}});
}

TEST(LoadImageFiles, OpensFilesInOrder) {
  const TempDir dir;
  // Holds a NUL, line breaks, a byte that is not UTF-8 and text that looks like a multipart
  // boundary: all of it must come through byte for byte.
  const std::string binary = test::bytes_of("\x89PNG\r\n\x1a\n\0\xff--\r\n--boundary\r\n");
  // 3145735 bytes. The extra 7 keep the size from being a multiple of any usual buffer size, so
  // the last read is a short one.
  const std::string big(3 * 1024 * 1024 + 7, 'z');
  const std::string first = test::path_text(dir.write("Photo.PNG", binary));
  const std::string empty = test::path_text(dir.write("b.jpg", ""));
  const std::string large = test::path_text(dir.write("big.webp", big));
  const std::string link = test::path_text(dir.path() / "link.gif");
  std::filesystem::create_symlink(first, link);

  // The first file is named twice and must come back twice: duplicates are kept, and the order is
  // that of the argument.
  const auto files = load_image_files(paths(Json::array({first, empty, large, link, first})));
  ASSERT_TRUE(files.has_value()) << files.error().message();
  // The expected contents are held as plain strings, the other alternative of the same variant,
  // which is why the comparison below takes them out with std::get.
  const std::vector<ImageFile> expected = {
      {"Photo.PNG", binary, "image/png"}, {"b.jpg", "", "image/jpeg"}, {"big.webp", big, "image/webp"},
      {"link.gif", binary, "image/gif"},  // a link is followed; its own name and extension count
      {"Photo.PNG", binary, "image/png"},
  };
  // Stops here on a wrong count, since the loop indexes the result by the expected size.
  ASSERT_EQ(files->size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ((*files)[i].file_name, expected[i].file_name);
    EXPECT_TRUE(std::holds_alternative<FileContent>((*files)[i].content)) << "the file is read while it is sent";
    EXPECT_EQ(content_of((*files)[i]), std::get<std::string>(expected[i].content));
    EXPECT_EQ((*files)[i].content_type, expected[i].content_type);
  }
}

// The file checked is the only one ever read: a file renamed away after the check is not followed,
// and whatever is put at its path is never read.
TEST(LoadImageFiles, TheFileCheckedIsTheFileSent) {
  const TempDir dir;
  const std::string photo = test::path_text(dir.write("photo.png", "checked"));
  const auto files = load_image_files(paths(Json::array({photo})));
  ASSERT_TRUE(files.has_value()) << files.error().message();
  // The rename has to come first, because a symlink cannot be created at a path that is still
  // taken.
  std::filesystem::rename(photo, dir.path() / "moved.png");
  std::filesystem::create_symlink("/proc/self/environ", photo);
  // Neither the checked text nor the environment may come back. Reading fails because the path now
  // leads to another file than the one checked.
  EXPECT_EQ(content_of(files->front()), std::nullopt);
}

// Lowers the process's descriptor limit to the descriptors open now and `spare` more, so that an
// open past them fails with "Too many open files", and restores it when it goes.
class DescriptorLimit {
 public:
  // dup returns the lowest free descriptor, and the limit is one more than the highest number
  // allowed. With 0 to 4 open it returns 5: a limit of 5 leaves no room for another open, and a
  // spare of 1 allows descriptor 5 alone. Descriptor 0 has to be open for this.
  explicit DescriptorLimit(rlim_t spare) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    const int lowest_free = ::dup(0);
    ::close(lowest_free);
    rlimit lowered = saved_;
    // Only the soft limit is lowered. The hard limit stays, so the destructor can raise the soft
    // one again without privileges.
    lowered.rlim_cur = static_cast<rlim_t>(lowest_free) + spare;
    ::setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  // A copy would restore the limit a second time, possibly while another object still needs it
  // lowered.
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;

 private:
  rlimit saved_{};
};

// A file that is there but cannot be opened says why; it is not reported missing.
TEST(LoadImageFiles, AFileThatCannotBeOpenedSaysWhy) {
  const TempDir dir;
  const std::string photo = test::path_text(dir.write("photo.png", "png bytes"));
  // Declared outside the block so that the result outlives the limit. The error it starts with is
  // a placeholder, as the type needs a value.
  Result<std::vector<ImageFile>> files = std::unexpected(ApiError::platform_error());
  {
    // With nothing to spare, the first open fails. The block ends before the checks, so the test
    // framework has its descriptors back when it reports.
    const DescriptorLimit limit(0);
    files = load_image_files(paths(Json::array({photo})));
  }
  ASSERT_FALSE(files.has_value());
  EXPECT_EQ(files.error(), ApiError::invalid_args("Image cannot be read (Too many open files): " + photo));
}

// Every file is checked and closed again: a call names more files than the process may hold open.
TEST(LoadImageFiles, ChecksEachFileWithOneDescriptorAtATime) {
  const TempDir dir;
  const std::string photo = test::path_text(dir.write("photo.png", "png bytes"));
  Json names = Json::array();
  // One file named 100 times is enough, since each mention is opened on its own.
  for (int i = 0; i < 100; ++i) names.push_back(photo);
  Result<std::vector<ImageFile>> files = std::unexpected(ApiError::platform_error());
  {
    // One spare descriptor: if the first file were still open when the second is checked, that
    // second open would fail.
    const DescriptorLimit limit(1);
    files = load_image_files(paths(names));
  }
  ASSERT_TRUE(files.has_value()) << files.error().message();
  EXPECT_EQ(files->size(), names.size());
}

// A file on tmpfs holds stored data like any disk's: only the kernel's own file systems are refused.
TEST(LoadImageFiles, OpensAFileOnTmpfs) {
  if (!std::filesystem::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm here";
  const TempDir dir;
  // Borrows the name of the temporary directory to avoid clashes in the shared /dev/shm. The file
  // lies outside that directory, so the test has to remove it itself.
  const std::filesystem::path file = std::filesystem::path("/dev/shm") / dir.path().filename().concat(".png");
  // The temporary stream is destroyed at the end of this statement, so the text is flushed and the
  // file closed before loading.
  std::ofstream(file, std::ios::binary) << "in memory";
  const auto files = load_image_files(paths(Json::array({file.string()})));
  // Read before the file is removed, because loading keeps no copy of the content.
  const std::optional<std::string> content = files ? content_of(files->front()) : std::nullopt;
  // Comes ahead of the assertions, since a failed ASSERT would return and leave the file behind.
  std::filesystem::remove(file);
  ASSERT_TRUE(files.has_value()) << files.error().message();
  EXPECT_EQ(content, "in memory");
}

TEST(LoadImageFiles, OpensAFileOfExactlyTheLimitWithoutReadingIt) {
  const TempDir dir;
  const std::string at_limit = test::path_text(dir.write("at_limit.png", ""));
  // Grown without writing data, so the 64 MiB take up no disk space.
  std::filesystem::resize_file(at_limit, MAX_REQUEST_BODY_BYTES);
  const auto files = load_image_files(paths(Json::array({at_limit})));
  ASSERT_TRUE(files.has_value()) << files.error().message();
  ASSERT_EQ(files->size(), 1u);
  // The size is known from the check alone; the content is not read here.
  EXPECT_EQ(piece_size(files->front().content), MAX_REQUEST_BODY_BYTES);
}

TEST(LoadImageFiles, EmptyArrayGivesNoFiles) {
  // An empty array is a valid argument and differs from a missing one, which is refused.
  const auto files = load_image_files(paths(Json::array()));
  ASSERT_TRUE(files.has_value());
  EXPECT_TRUE(files->empty());
}

TEST(LoadImageFiles, FileNameReplacesEachMaximalInvalidSubpartWithOneReplacementCharacter) {
  struct Case {
    std::string_view name;
    // The bytes of the name on disk, which need not be valid UTF-8.
    std::string raw;
    std::string file_name;
    std::string_view content_type;
  };
  const std::string fffd = "\xEF\xBF\xBD";
  // A sequence that starts well and breaks off counts once, so E2 82 gives one mark. A byte that
  // cannot continue what precedes it starts anew: C0 never begins a valid sequence, so C0 AF gives
  // two, and 80 may not follow E0, so E0 80 AF gives three. In the mixed row F1 80 80, E1 80 and
  // C2 give three marks. Its literal is split because the letters after the escapes are hex digits
  // and would be taken into them.
  const std::vector<Case> cases = {
      {"valid non-ASCII kept", "caf\xC3\xA9 \xF0\x9F\x93\xB7.png", "caf\xC3\xA9 \xF0\x9F\x93\xB7.png", "image/png"},
      {"lone invalid byte", "\xFF.png", fffd + ".png", "image/png"},
      {"truncated three-byte sequence is one", "a\xE2\x82.png", "a" + fffd + ".png", "image/png"},
      {"truncated four-byte sequence is one", "a\xF0\x9F\x93.jpg", "a" + fffd + ".jpg", "image/jpeg"},
      {"overlong two-byte form is two", "\xC0\xAF.gif", fffd + fffd + ".gif", "image/gif"},
      {"overlong three-byte form is three", "\xE0\x80\xAF.gif", fffd + fffd + fffd + ".gif", "image/gif"},
      {"surrogate is three", "\xED\xA0\x80.gif", fffd + fffd + fffd + ".gif", "image/gif"},
      {"above U+10FFFF is four", "\xF4\x90\x80\x80.gif", fffd + fffd + fffd + fffd + ".gif", "image/gif"},
      {"Unicode's mixed example",
       "a\xF1\x80\x80\xE1\x80\xC2"
       "b\x80"
       "c\x80\xBF"
       "d",
       "a" + fffd + fffd + fffd + "b" + fffd + "c" + fffd + fffd + "d", "application/octet-stream"},
      {"invalid extension is no extension", "photo.\xFF", "photo." + fffd, "application/octet-stream"},
  };
  const TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = test::path_text(dir.write(c.raw, "x"));
    // The file is opened by its raw bytes; replacement applies to the reported name alone,
    // otherwise these files would not be found.
    const auto files = load_image_files(paths(Json::array({path})));
    ASSERT_TRUE(files.has_value()) << files.error().message();
    ASSERT_EQ(files->size(), 1u);
    EXPECT_EQ(files->front().file_name, c.file_name);
    EXPECT_EQ(files->front().content_type, c.content_type);
  }
}

}  // namespace
}  // namespace kestrova
