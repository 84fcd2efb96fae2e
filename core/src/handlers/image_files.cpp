// The handler half of upload_image: checks "paths" and reads every named file whole, in order.
#include "image_files.hpp"

#include <kestrova/media_types.hpp>
#include <kestrova/utf8.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrova {
namespace {

constexpr std::string_view MISSING_PATHS = "missing paths";
constexpr std::string_view PATH_NOT_STRING = "path must be string";
constexpr std::string_view IMAGE_NOT_FOUND = "Image not found: ";
constexpr std::string_view IMAGE_TOO_LARGE = "Image too large (over 64 MiB): ";
static_assert(MAX_IMAGE_FILE_BYTES == std::size_t{64} * 1024 * 1024, "the message names the limit");
constexpr std::size_t READ_CHUNK = 64 * 1024;

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_;
};

std::string_view final_component(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

enum class ReadFailure { NotFound, TooLarge };

// The whole content of the regular file at `path`, or why there is none: no regular file, not
// readable, or larger than the limit. The type is checked with stat before opening, so a FIFO or a
// device is never opened and cannot block us; the descriptor is checked again in case the path
// changed in between. The size is checked before anything is reserved, so a huge (or sparse) file
// costs nothing.
std::expected<std::string, ReadFailure> read_regular_file(const std::string& path) {
  const auto not_found = std::unexpected(ReadFailure::NotFound);
  // A NUL would cut the path short and name another file.
  if (path.find('\0') != std::string::npos) return not_found;
  struct stat before {};
  if (::stat(path.c_str(), &before) != 0 || !S_ISREG(before.st_mode)) return not_found;
  const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (file.get() < 0) return not_found;
  struct stat opened {};
  if (::fstat(file.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) return not_found;
  if (opened.st_size < 0 || static_cast<std::uintmax_t>(opened.st_size) > MAX_IMAGE_FILE_BYTES) {
    return std::unexpected(ReadFailure::TooLarge);
  }

  // The size is only a hint: read to the end, whatever it is by then, up to the limit.
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(opened.st_size) + 1);
  std::size_t filled = 0;
  for (;;) {
    if (bytes.size() == filled) bytes.resize(std::max(bytes.capacity(), filled + READ_CHUNK));
    const ssize_t n = ::read(file.get(), bytes.data() + filled, bytes.size() - filled);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return not_found;
    }
    filled += static_cast<std::size_t>(n);
    // The file grew while we read it.
    if (filled > MAX_IMAGE_FILE_BYTES) return std::unexpected(ReadFailure::TooLarge);
  }
  bytes.resize(filled);
  return bytes;
}

}  // namespace

Result<std::vector<ImageFile>> load_image_files(const Json& args) {
  const auto paths = args.is_object() ? args.find("paths") : args.end();
  if (paths == args.end() || !paths->is_array()) return std::unexpected(ApiError::invalid_args(MISSING_PATHS));

  std::vector<ImageFile> files;
  files.reserve(paths->size());
  for (const Json& element : *paths) {
    if (!element.is_string()) return std::unexpected(ApiError::invalid_args(PATH_NOT_STRING));
    const std::string& path = element.get_ref<const std::string&>();
    std::expected<std::string, ReadFailure> bytes = read_regular_file(path);
    if (!bytes) {
      const std::string_view reason = bytes.error() == ReadFailure::TooLarge ? IMAGE_TOO_LARGE : IMAGE_NOT_FOUND;
      return std::unexpected(ApiError::invalid_args(std::string(reason) + path));
    }
    const std::string_view name = final_component(path);
    files.push_back(ImageFile{to_valid_utf8(name), std::move(*bytes), std::string(media_type_for(name))});
  }
  return files;
}

}  // namespace kestrova
