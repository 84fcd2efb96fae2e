// Child processes for the whole-program tests: posix_spawn with pipes, poll-driven reads.
#include "process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>

// Starts a program with posix_spawn, its standard streams on three pipes and its environment
// derived from the test's own. One poll loop, pump(), drains stdout and stderr together into two
// buffers, from which read_line() takes lines and wait() leaves the rest. wait() drains first,
// then reaps the child and stores the decoded status; once that is set, signal() and the
// destructor leave the pid alone, since the kernel may have given it to another process.
// run_process() chains these steps for a one-shot run.
extern char** environ;

namespace kestrova::test {
namespace {

using Clock = std::chrono::steady_clock;

bool dropped_by_default(std::string_view name) {
  static constexpr std::string_view DROPPED[] = {
      "TARVENNA_AGENT_TOKEN", "TARVENNA_BASE_URL", "http_proxy", "HTTP_PROXY", "https_proxy",
      "HTTPS_PROXY",          "all_proxy",         "ALL_PROXY",  "no_proxy",   "NO_PROXY"};
  return std::find(std::begin(DROPPED), std::end(DROPPED), name) != std::end(DROPPED);
}

// The map gives each name one entry and lets later steps win: inherited values, then `set`, then
// `unset`. A dropped variable comes back when `set` names it, and a name in both `set` and `unset`
// ends up absent.
std::vector<std::string> build_env(const ChildEnv& env) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    // Splits at the first '=', so "A=b=c" becomes name "A" with value "b=c".
    const std::string name(entry.substr(0, eq));
    if (dropped_by_default(name)) continue;
    vars[name] = std::string(entry.substr(eq + 1));
  }
  for (const auto& [name, value] : env.set) vars[name] = value;
  for (const auto& name : env.unset) vars.erase(name);
  std::vector<std::string> out;
  out.reserve(vars.size());
  for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() {
    // Close-on-exec keeps the parent's pipe ends out of the child. With a copy of the write end of
    // its own stdin, the child would never see end of input. The dup2 copies on 0, 1 and 2 don't
    // inherit the flag, so they survive the exec.
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  }
};

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  // The -1 makes a second call do nothing, and it is what write() and pump() test to see whether a
  // stream is still open.
  fd = -1;
}

int decode_status(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  // Death by SIGKILL (9) gives 137, the number a shell would report.
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

}  // namespace

Child::Child(const std::string& program, const std::vector<std::string>& args, const ChildEnv& env) {
  Pipe in, out, err;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in.fds[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out.fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err.fds[1], 2);

  std::vector<std::string> argv_strings{program};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_strings) argv.push_back(a.data());
  // posix_spawn expects a null-terminated array. The pointers lead into argv_strings, which must
  // stay unchanged until the spawn has returned; the same holds for envp and env_strings.
  argv.push_back(nullptr);
  std::vector<std::string> env_strings = build_env(env);
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);

  // The test process ignores SIGPIPE (see test_main.cpp); its children start with the default,
  // as they would from a shell.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &pipe_signal);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

  const int rc = posix_spawn(&pid_, program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in.fds[0]);
  ::close(out.fds[1]);
  ::close(err.fds[1]);
  // The child's ends are closed in the parent by now. A write end of stdout or stderr kept here
  // would stop pump() from ever seeing end of stream.
  in_fd_ = in.fds[1];
  out_fd_ = out.fds[0];
  err_fd_ = err.fds[0];
  // posix_spawn returns the error number instead of setting errno. The destructor doesn't run for
  // a constructor that throws, so the pipe ends are closed here.
  if (rc != 0) {
    close_fd(in_fd_);
    close_fd(out_fd_);
    close_fd(err_fd_);
    throw std::runtime_error("cannot start " + program + ": " + std::strerror(rc));
  }
}

Child::~Child() {
  close_fd(in_fd_);
  // Without a status the child has not been reaped. SIGKILL cannot be caught, so the blocking
  // waitpid comes to an end, and it leaves no zombie behind.
  if (!status_) {
    ::kill(pid_, SIGKILL);
    int raw = 0;
    ::waitpid(pid_, &raw, 0);
  }
  close_fd(out_fd_);
  close_fd(err_fd_);
}

void Child::write(std::string_view data) {
  while (!data.empty() && in_fd_ >= 0) {
    const ssize_t n = ::write(in_fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Any other error, such as EPIPE after the child closed its stdin, drops the rest of the
      // data silently.
      return;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

void Child::close_input() {
  close_fd(in_fd_);
}

void Child::signal(int signo) {
  if (!status_) ::kill(pid_, signo);
}

// Reads whatever the child writes on stdout and stderr until a full line is buffered (when
// `want_line`), both streams ended, or the limit passed.
void Child::pump(std::chrono::milliseconds limit, bool want_line) {
  // A fixed deadline makes `limit` cover the whole call, however many small reads it takes.
  const auto deadline = Clock::now() + limit;
  while (out_fd_ >= 0 || err_fd_ >= 0) {
    if (want_line && out_buffer_.find('\n') != std::string::npos) return;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return;
    // poll() ignores negative descriptors and reports no events for them, so a stream that has
    // ended can keep its slot.
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    const int ready = ::poll(fds, 2, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return;
    char buf[65536];
    for (int i = 0; i < 2; ++i) {
      // A hangup may come without POLLIN. It still needs the read, whose result of 0 closes the
      // descriptor; skipping it would make the loop spin.
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? out_buffer_ : err_buffer_).append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close_fd(i == 0 ? out_fd_ : err_fd_);
      }
    }
  }
}

std::optional<std::string> Child::read_line(std::chrono::milliseconds limit) {
  pump(limit, true);
  const auto nl = out_buffer_.find('\n');
  // An unfinished last line is not returned; it stays in the buffer and shows up in
  // rest_of_output().
  if (nl == std::string::npos) return std::nullopt;
  std::string line = out_buffer_.substr(0, nl);
  out_buffer_.erase(0, nl + 1);
  return line;
}

int Child::wait(std::chrono::seconds limit) {
  if (status_) return *status_;
  pump(std::chrono::duration_cast<std::chrono::milliseconds>(limit), false);
  int raw = 0;
  pid_t done = ::waitpid(pid_, &raw, WNOHANG);
  if (done == 0) {
    ::kill(pid_, SIGKILL);
    done = ::waitpid(pid_, &raw, 0);
  }
  // `raw` means something only when waitpid returned this pid. The stored status answers later
  // calls without reaping twice.
  status_ = done == pid_ ? decode_status(raw) : -1;
  return *status_;
}

ProcessResult run_process(const std::string& program, const std::vector<std::string>& args, const ChildEnv& env,
                          std::string_view input, std::chrono::seconds limit) {
  Child child(program, args, env);
  child.write(input);
  // A program that reads its input to the end would otherwise keep running until the limit.
  child.close_input();
  ProcessResult result;
  result.status = child.wait(limit);
  result.out = child.rest_of_output();
  result.err = child.error_output();
  return result;
}

}  // namespace kestrova::test
