// Streamed request bodies: their size, and the reader that hands their bytes to the transport.
#include <kestrova/streamed_body.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>

namespace kestrova {
namespace {

constexpr std::size_t READ_CHUNK = 64 * 1024;

// Whether the open file is still the one seen, unchanged.
bool is_unchanged(int fd, const FileIdentity& seen) noexcept {
  const std::optional<FileIdentity> now = file_identity(fd);
  return now && *now == seen;
}

// The file of `content`, open, when the path still names the file seen and it is unchanged. The
// path is looked at before it is opened, so that nothing else (a FIFO, a device, a file of the
// kernel's) is ever opened in its place, and the descriptor again, so that no swap in between counts.
std::optional<int> open_unchanged(const FileContent& content) noexcept {
  struct stat before {};
  if (::stat(content.path.c_str(), &before) != 0 || !S_ISREG(before.st_mode) ||
      static_cast<std::uint64_t>(before.st_dev) != content.identity.device ||
      static_cast<std::uint64_t>(before.st_ino) != content.identity.inode)
    return std::nullopt;
  const int fd = ::open(content.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  if (!is_unchanged(fd, content.identity)) {
    ::close(fd);
    return std::nullopt;
  }
  return fd;
}

// Fills `out` from `offset` of the file; false when the file ends early or cannot be read.
bool read_at(int fd, std::uint64_t offset, std::span<char> out) noexcept {
  std::size_t filled = 0;
  while (filled < out.size()) {
    const ssize_t n = ::pread(fd, out.data() + filled, out.size() - filled, static_cast<off_t>(offset + filled));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    filled += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

OpenFile::~OpenFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<FileIdentity> file_identity(int fd) noexcept {
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size < 0) return std::nullopt;
  return FileIdentity{static_cast<std::uint64_t>(status.st_dev),
                      static_cast<std::uint64_t>(status.st_ino),
                      static_cast<std::uint64_t>(status.st_size),
                      status.st_mtim.tv_sec,
                      status.st_mtim.tv_nsec,
                      status.st_ctim.tv_sec,
                      status.st_ctim.tv_nsec};
}

std::uint64_t piece_size(const BodyPiece& piece) {
  if (const auto* text = std::get_if<std::string>(&piece)) return text->size();
  const auto* content = std::get_if<FileContent>(&piece);
  return content != nullptr ? content->identity.size : 0;
}

std::uint64_t body_size(const StreamedBody& body) {
  std::uint64_t size = 0;
  for (const BodyPiece& piece : body.pieces) size += piece_size(piece);
  return size;
}

bool BodyReader::seek(std::uint64_t offset) noexcept {
  piece_ = 0;
  offset_ = 0;
  file_.reset();
  for (; piece_ < body_->pieces.size(); ++piece_) {
    const std::uint64_t size = piece_size(body_->pieces[piece_]);
    if (offset < size) break;
    offset -= size;
  }
  offset_ = offset;
  return piece_ < body_->pieces.size() || offset == 0;
}

std::optional<std::size_t> BodyReader::read(std::span<char> out) noexcept {
  while (piece_ < body_->pieces.size()) {
    const BodyPiece& piece = body_->pieces[piece_];
    const auto* content = std::get_if<FileContent>(&piece);
    if (content != nullptr && !file_) {
      const std::optional<int> fd = open_unchanged(*content);
      if (!fd) return std::nullopt;
      file_.emplace(*fd);
    }
    const std::uint64_t left = piece_size(piece) - offset_;
    if (left == 0) {
      ++piece_;
      offset_ = 0;
      file_.reset();
      continue;
    }
    if (out.empty()) return 0;
    const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(left, out.size()));
    if (content == nullptr) {
      const std::string& text = *std::get_if<std::string>(&piece);
      std::copy_n(text.data() + offset_, count, out.data());
    } else {
      if (!read_at(file_->fd(), offset_, out.first(count))) return std::nullopt;
      // The last bytes of a file go out only if it is still the file seen, unchanged.
      if (count == left && !is_unchanged(file_->fd(), content->identity)) return std::nullopt;
    }
    offset_ += count;
    return count;
  }
  return 0;
}

std::optional<std::string> read_whole(const StreamedBody& body) {
  std::string whole;
  BodyReader reader(body);
  std::string chunk(READ_CHUNK, '\0');
  for (;;) {
    const std::optional<std::size_t> n = reader.read(chunk);
    if (!n) return std::nullopt;
    if (*n == 0) return whole;
    whole.append(chunk.data(), *n);
  }
}

}  // namespace kestrova
