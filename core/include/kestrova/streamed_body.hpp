// A request body sent piece by piece: bytes at hand, and the content of open files read while the
// request is sent, so that a large upload never has to sit in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace kestrova {

/// A file descriptor opened for reading, closed with its last owner.
class OpenFile {
 public:
  explicit OpenFile(int fd) noexcept : fd_(fd) {}
  ~OpenFile();
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  [[nodiscard]] int fd() const noexcept { return fd_; }

 private:
  int fd_;
};

/// The content of an open regular file: its first `size` bytes, which must still be all it holds
/// when they are read.
struct FileContent {
  std::shared_ptr<const OpenFile> file;
  std::uint64_t size = 0;
};

/// One piece of a streamed body: bytes at hand, or a file's content.
using BodyPiece = std::variant<std::string, FileContent>;

/// A request body made of pieces sent one after the other.
struct StreamedBody {
  std::vector<BodyPiece> pieces;
};

/// How many bytes a piece, or a whole body, sends: what its Content-Length announces.
[[nodiscard]] std::uint64_t piece_size(const BodyPiece& piece);
[[nodiscard]] std::uint64_t body_size(const StreamedBody& body);

/// Reads a streamed body piece after piece, from the start or from any offset. A file is read at
/// its own offsets, never through the descriptor's shared position, so the same body may be read
/// again (a redirect that repeats the request) or by several readers. Each file is checked when
/// its reading starts and again before its last bytes are handed out: one that is no longer a
/// regular file of exactly its size fails the read, so a body of the announced length never holds
/// a file that changed size meanwhile. Does not throw.
class BodyReader {
 public:
  /// `body` must outlive the reader.
  explicit BodyReader(const StreamedBody& body) noexcept : body_(&body) {}

  /// Moves to `offset` bytes from the start; false beyond the end.
  [[nodiscard]] bool seek(std::uint64_t offset) noexcept;

  /// Fills the front of `out` with the next bytes: how many (0 at the end of the body, or for an
  /// empty `out`), or nothing when a file changed or could not be read.
  [[nodiscard]] std::optional<std::size_t> read(std::span<char> out) noexcept;

 private:
  const StreamedBody* body_;
  std::size_t piece_ = 0;     ///< the piece being read
  std::uint64_t offset_ = 0;  ///< bytes of that piece already read
  bool checked_ = false;      ///< the piece, when a file, passed its check on entry
};

/// The whole body as one text, read as the transport reads it; nothing when a file changed. For
/// small bodies and for checks.
[[nodiscard]] std::optional<std::string> read_whole(const StreamedBody& body);

}  // namespace kestrova
