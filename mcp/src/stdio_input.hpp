// Standard input for the stdio server: it ends at the end of input, or as soon as SIGINT or
// SIGTERM arrives, so that a signal ends the server the way the end of its input does.
#pragma once

#include <istream>
#include <memory>

namespace kestrova::mcp {

/// Reads `fd` as a stream that also ends when SIGINT or SIGTERM arrives: what the input holds by
/// then is still read, nothing after it is waited for. Construct it before any
/// thread starts: it blocks both signals in the calling thread, which every thread started later
/// inherits, and takes them through a signal descriptor instead. A server that waits for these
/// signals itself (serve_http) still gets them, as long as this stream is not read.
class StoppableInput {
 public:
  explicit StoppableInput(int fd);
  ~StoppableInput();
  StoppableInput(const StoppableInput&) = delete;
  StoppableInput& operator=(const StoppableInput&) = delete;

  [[nodiscard]] std::istream& stream() { return stream_; }

 private:
  class Buffer;
  std::unique_ptr<Buffer> buffer_;
  std::istream stream_;
};

}  // namespace kestrova::mcp
