// Standard input that a stop signal ends: from the signal on nothing more is read, not even what
// the input already holds; an input that is not open reads as ended.
#include "stdio_input.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <string>
#include <vector>

namespace kestrova::mcp {
namespace {

// Waits (bounded) until the signal thread has taken the signal.
bool stop_seen(const httpd::StopSignals& signals) {
  pollfd watched{signals.stop_descriptor(), POLLIN, 0};
  return ::poll(&watched, 1, 20'000) == 1 && signals.stop_requested();
}

TEST(StoppableInput, AfterSigtermOrSigintNothingMoreIsReadEvenWhatTheInputHolds) {
  for (const int signo : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signo);
    const httpd::StopSignals signals;
    std::array<int, 2> pipe_fds{};
    ASSERT_EQ(::pipe(pipe_fds.data()), 0);
    const std::string written = "one\ntwo\nthree\n";
    ASSERT_EQ(::write(pipe_fds[1], written.data(), written.size()), static_cast<ssize_t>(written.size()));
    StoppableInput input(pipe_fds[0], signals);
    std::vector<std::string> lines;
    std::string line;
    ASSERT_TRUE(std::getline(input.stream(), line));
    lines.push_back(line);
    ASSERT_EQ(std::raise(signo), 0);
    ASSERT_TRUE(stop_seen(signals));
    while (std::getline(input.stream(), line)) lines.push_back(line);
    EXPECT_EQ(lines, std::vector<std::string>{"one"});
    ::close(pipe_fds[1]);
    ::close(pipe_fds[0]);
  }
}

TEST(StoppableInput, WithoutASignalEveryLineIsReadToTheEnd) {
  const httpd::StopSignals signals;
  std::array<int, 2> pipe_fds{};
  ASSERT_EQ(::pipe(pipe_fds.data()), 0);
  const std::string written = "one\ntwo\nthree";
  ASSERT_EQ(::write(pipe_fds[1], written.data(), written.size()), static_cast<ssize_t>(written.size()));
  ::close(pipe_fds[1]);
  StoppableInput input(pipe_fds[0], signals);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(input.stream(), line)) lines.push_back(line);
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "three"}));
  ::close(pipe_fds[0]);
}

// A descriptor number that is not open gets /dev/null: it reads as ended, and nothing else the
// program opens later can take its number.
TEST(StoppableInput, AnInputThatIsNotOpenReadsAsEnded) {
  constexpr int UNUSED = 987;
  ASSERT_EQ(::fcntl(UNUSED, F_GETFD), -1);
  hold_closed_input(UNUSED);
  ASSERT_NE(::fcntl(UNUSED, F_GETFD), -1);
  const httpd::StopSignals signals;
  StoppableInput input(UNUSED, signals);
  std::string line;
  EXPECT_FALSE(std::getline(input.stream(), line));
  ::close(UNUSED);
}

}  // namespace
}  // namespace kestrova::mcp
