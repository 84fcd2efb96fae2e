// Streamed request bodies: their size, and the reader that hands their bytes to the transport.
#include <kestrova/streamed_body.hpp>

#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>

namespace kestrova {
namespace {

constexpr std::size_t READ_CHUNK = 64 * 1024;

// Whether the descriptor is still a regular file of exactly `size` bytes.
bool holds_exactly(const FileContent& content) noexcept {
  struct stat now {};
  return content.file && ::fstat(content.file->fd(), &now) == 0 && S_ISREG(now.st_mode) && now.st_size >= 0 &&
         static_cast<std::uint64_t>(now.st_size) == content.size;
}

// Fills `out` from `offset` of the file; false when the file ends early or cannot be read.
bool read_at(const FileContent& content, std::uint64_t offset, std::span<char> out) noexcept {
  std::size_t filled = 0;
  while (filled < out.size()) {
    const ssize_t n =
        ::pread(content.file->fd(), out.data() + filled, out.size() - filled, static_cast<off_t>(offset + filled));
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

std::uint64_t piece_size(const BodyPiece& piece) {
  if (const auto* text = std::get_if<std::string>(&piece)) return text->size();
  const auto* content = std::get_if<FileContent>(&piece);
  return content != nullptr ? content->size : 0;
}

std::uint64_t body_size(const StreamedBody& body) {
  std::uint64_t size = 0;
  for (const BodyPiece& piece : body.pieces) size += piece_size(piece);
  return size;
}

bool BodyReader::seek(std::uint64_t offset) noexcept {
  piece_ = 0;
  offset_ = 0;
  checked_ = false;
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
    if (content != nullptr && !checked_) {
      if (!holds_exactly(*content)) return std::nullopt;
      checked_ = true;
    }
    const std::uint64_t left = piece_size(piece) - offset_;
    if (left == 0) {
      ++piece_;
      offset_ = 0;
      checked_ = false;
      continue;
    }
    if (out.empty()) return 0;
    const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(left, out.size()));
    if (content == nullptr) {
      const std::string& text = *std::get_if<std::string>(&piece);
      std::copy_n(text.data() + offset_, count, out.data());
    } else {
      if (!read_at(*content, offset_, out.first(count))) return std::nullopt;
      // The last bytes of a file go out only if it still has exactly its size.
      if (count == left && !holds_exactly(*content)) return std::nullopt;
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
