// A request body sent piece by piece: bytes at hand, and the content of files read while the
// request is sent, so that a large upload never has to sit in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace kestrova {

/// A file descriptor opened for reading, closed with its owner.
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

/// Which regular file a file is, and the state it was seen in: its device and inode, its size,
/// and the times of its last change of content (modification) and of any change (status change).
/// A file that is written to, even back to the same size and bytes, gets a new change time.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_sec = 0;
  std::int64_t modified_nsec = 0;
  std::int64_t changed_sec = 0;
  std::int64_t changed_nsec = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

/// The identity of the open file `fd`; nothing when it cannot be read or the file is no regular one.
[[nodiscard]] std::optional<FileIdentity> file_identity(int fd) noexcept;

/// The content of a regular file, opened by its path only while it is read: the file there must
/// still be the one seen, unchanged (`identity`), and its content is its `identity.size` bytes.
struct FileContent {
  std::string path;
  FileIdentity identity;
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

/// Reads a streamed body piece after piece, from the start or from any offset, so the same body may
/// be read again (a redirect that repeats the request) or by several readers. A file is opened by
/// its path when its piece is reached and closed when the piece is done, so a reader holds at most
/// one descriptor. It is checked before it is opened, once open, and again before its last bytes
/// are handed out: a file that is not the one seen (another file at the path, or the same one
/// written to, resized or gone) fails the read, so a body of the announced length never holds a
/// file that changed meanwhile. Does not throw.
class BodyReader {
 public:
  /// `body` must outlive the reader.
  explicit BodyReader(const StreamedBody& body) noexcept : body_(&body) {}
  BodyReader(const BodyReader&) = delete;
  BodyReader& operator=(const BodyReader&) = delete;

  /// Moves to `offset` bytes from the start; false beyond the end.
  [[nodiscard]] bool seek(std::uint64_t offset) noexcept;

  /// Fills the front of `out` with the next bytes: how many (0 at the end of the body, or for an
  /// empty `out`), or nothing when a file changed or could not be opened or read.
  [[nodiscard]] std::optional<std::size_t> read(std::span<char> out) noexcept;

 private:
  const StreamedBody* body_;
  std::size_t piece_ = 0;         ///< the piece being read
  std::uint64_t offset_ = 0;      ///< bytes of that piece already read
  std::optional<OpenFile> file_;  ///< the piece's file while the piece is read
};

/// The whole body as one text, read as the transport reads it; nothing when a file changed. For
/// small bodies and for checks.
[[nodiscard]] std::optional<std::string> read_whole(const StreamedBody& body);

}  // namespace kestrova
