// The handler half of upload_image: checks "paths" and every named file, in order, for the upload
// to open and read while it is sent.
#include "image_files.hpp"

#include <kestrova/media_types.hpp>
#include <kestrova/utf8.hpp>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace kestrova {
namespace {

constexpr std::string_view MISSING_PATHS = "missing paths";
constexpr std::string_view PATH_NOT_STRING = "path must be string";
constexpr std::string_view IMAGE_NOT_FOUND = "Image not found: ";
constexpr std::string_view IMAGE_TOO_LARGE = "Image too large (over 64 MiB): ";
constexpr std::string_view IMAGE_UNREADABLE = "Image cannot be read (";
static_assert(MAX_REQUEST_BODY_BYTES == std::size_t{64} * 1024 * 1024, "the message names the limit");

// Not in <linux/magic.h>.
constexpr std::uint64_t CONFIGFS_MAGIC = 0x62656570;
constexpr std::uint64_t FUSECTL_SUPER_MAGIC = 0x65735543;
constexpr std::uint64_t MQUEUE_MAGIC = 0x19800202;

// File systems whose files are the kernel's view of processes, devices, security policy or
// settings, not stored data: /proc/self/environ holds the agent's token, for one. A link into
// them must not turn an agent's upload into a leak.
constexpr std::array<std::uint64_t, 30> PSEUDO_FILE_SYSTEMS = {
    PROC_SUPER_MAGIC,     SYSFS_MAGIC,          DEBUGFS_MAGIC,  TRACEFS_MAGIC,        SECURITYFS_MAGIC,
    SELINUX_MAGIC,        SMACK_MAGIC,          AAFS_MAGIC,     CGROUP_SUPER_MAGIC,   CGROUP2_SUPER_MAGIC,
    RDTGROUP_SUPER_MAGIC, BPF_FS_MAGIC,         PSTOREFS_MAGIC, EFIVARFS_MAGIC,       DEVPTS_SUPER_MAGIC,
    BINFMTFS_MAGIC,       BINDERFS_SUPER_MAGIC, NSFS_MAGIC,     OPENPROM_SUPER_MAGIC, USBDEVICE_SUPER_MAGIC,
    XENFS_SUPER_MAGIC,    PIPEFS_MAGIC,         SOCKFS_MAGIC,   ANON_INODE_FS_MAGIC,  DMA_BUF_MAGIC,
    DEVMEM_MAGIC,         SECRETMEM_MAGIC,      CONFIGFS_MAGIC, FUSECTL_SUPER_MAGIC,  MQUEUE_MAGIC,
};

std::string_view final_component(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool on_pseudo_file_system(int fd) {
  struct statfs file_system {};
  if (::fstatfs(fd, &file_system) != 0) return true;
  const auto magic = static_cast<std::uint64_t>(file_system.f_type) & 0xFFFFFFFFu;
  return std::ranges::find(PSEUDO_FILE_SYSTEMS, magic) != PSEUDO_FILE_SYSTEMS.end();
}

// Why a path gives no file to upload: nothing there (or nothing that is a regular file of stored
// data), a file too large, or a file there that cannot be opened, with the system's reason.
struct OpenFailure {
  enum class Kind { NotFound, TooLarge, Unreadable } kind;
  int error = 0;  ///< errno of an Unreadable one
};

// Opening fails because nothing is at the path: the path itself is the problem, not the file.
bool means_absent(int error) {
  return error == ENOENT || error == ENOTDIR || error == ELOOP || error == ENAMETOOLONG;
}

// The regular file at `path` (links followed), checked for the upload and closed again: the upload
// opens it anew when its part is sent, and sends it only if it is still the file seen here. Every
// decision is made on an open descriptor, so the path cannot change under it; the stat before
// opening only keeps FIFOs and devices from being opened at all, as opening one can block or wake
// a writer. Nothing of the file is read here.
std::expected<FileContent, OpenFailure> open_image(const std::string& path) {
  const auto not_found = std::unexpected(OpenFailure{OpenFailure::Kind::NotFound});
  // A NUL would cut the path short and name another file.
  if (path.find('\0') != std::string::npos) return not_found;
  struct stat before {};
  if (::stat(path.c_str(), &before) != 0) {
    if (means_absent(errno)) return not_found;
    return std::unexpected(OpenFailure{OpenFailure::Kind::Unreadable, errno});
  }
  if (!S_ISREG(before.st_mode)) return not_found;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    if (means_absent(errno)) return not_found;
    return std::unexpected(OpenFailure{OpenFailure::Kind::Unreadable, errno});
  }
  const OpenFile file(fd);
  const std::optional<FileIdentity> identity = file_identity(fd);
  if (!identity || on_pseudo_file_system(fd)) return not_found;
  if (identity->size > MAX_REQUEST_BODY_BYTES) return std::unexpected(OpenFailure{OpenFailure::Kind::TooLarge});
  return FileContent{path, *identity};
}

// The detail of a refused path: "Image not found: ", the size limit, or the reason the file there
// could not be opened ("Image cannot be read (Permission denied): "), then the path.
std::string refusal_detail(const OpenFailure& failure, const std::string& path) {
  switch (failure.kind) {
    case OpenFailure::Kind::NotFound: return std::string(IMAGE_NOT_FOUND) + path;
    case OpenFailure::Kind::TooLarge: return std::string(IMAGE_TOO_LARGE) + path;
    case OpenFailure::Kind::Unreadable:
      return std::string(IMAGE_UNREADABLE) + std::generic_category().message(failure.error) + "): " + path;
  }
  return std::string(IMAGE_NOT_FOUND) + path;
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
    std::expected<FileContent, OpenFailure> content = open_image(path);
    if (!content) return std::unexpected(ApiError::invalid_args(refusal_detail(content.error(), path)));
    const std::string_view name = final_component(path);
    files.push_back(ImageFile{to_valid_utf8(name), std::move(*content), std::string(media_type_for(name))});
  }
  return files;
}

}  // namespace kestrova
