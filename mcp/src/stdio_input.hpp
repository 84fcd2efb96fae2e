// Standard input for the stdio server: it ends at the end of input, or as soon as a stop signal
// arrives, so that a signal ends the server the way the end of its input does.
#pragma once

#include <kestrova/stop_signals.hpp>

#include <istream>
#include <memory>

namespace kestrova::mcp {

/// When `fd` (standard input) is not open, opens /dev/null in its place, so that the input reads as
/// ended at once and no descriptor the program opens later takes its number and is read as input.
/// Call it first, before anything opens a descriptor.
void hold_closed_input(int fd);

/// Reads `fd` as a stream that also ends when `signals` asks to stop: from then on nothing more is
/// read, not even lines the input already holds, however much a host keeps writing. The stream
/// hands out one line at a time, so the line being handled when the signal comes is the last.
class StoppableInput {
 public:
  /// `signals` must outlive this stream.
  StoppableInput(int fd, const httpd::StopSignals& signals);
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
