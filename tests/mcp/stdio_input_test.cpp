// Standard input that a stop signal ends: what was written before the signal is still read, then
// the stream ends as at the end of input.
#include "stdio_input.hpp"

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace kestrova::mcp {
namespace {

// The lines a reader thread got from a StoppableInput over a pipe, once `signo` was sent to that
// thread after `before` was written.
std::vector<std::string> lines_until_signal(int signo, const std::string& before) {
  std::array<int, 2> pipe_fds{};
  EXPECT_EQ(::pipe(pipe_fds.data()), 0);
  std::vector<std::string> lines;
  std::promise<void> made;
  // The signal goes to the reading thread alone, which blocks it from the moment the input is
  // made: no other thread of the test program can take it.
  std::thread reader([&] {
    StoppableInput input(pipe_fds[0]);
    made.set_value();
    std::string line;
    while (std::getline(input.stream(), line)) lines.push_back(line);
  });
  made.get_future().wait();
  EXPECT_EQ(::write(pipe_fds[1], before.data(), before.size()), static_cast<ssize_t>(before.size()));
  EXPECT_EQ(pthread_kill(reader.native_handle(), signo), 0);
  reader.join();
  ::close(pipe_fds[1]);  // the write end stays open until then: only the signal can end the stream
  ::close(pipe_fds[0]);
  return lines;
}

TEST(StoppableInput, SigtermAndSigintEndTheInputAfterWhatWasWrittenBeforeThem) {
  for (const int signo : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signo);
    EXPECT_EQ(lines_until_signal(signo, "one\ntwo\nthree"), (std::vector<std::string>{"one", "two", "three"}));
  }
}

}  // namespace
}  // namespace kestrova::mcp
