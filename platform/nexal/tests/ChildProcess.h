#pragma once
// A program started with pipes on its standard input, output and error, for tests that drive
// nexalctl as a user would (one side of a transfer waiting while the other runs).

#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <string>
#include <vector>

namespace platform::nexal::testing {

struct ChildProcess {
  pid_t pid = -1;
  int in = -1;
  int out = -1;
  int err = -1;
};

struct ChildResult {
  int status = -1;  // the exit status, or -1 when the program did not exit
  std::string out;
  std::string err;
};

// Starts `arguments[0]` with `arguments` and exactly `environment`; pid -1 when it could not start.
inline ChildProcess startChild(std::vector<std::string> arguments, std::vector<std::string> environment) {
  std::array<int, 2> in{}, out{}, err{};
  if (::pipe(in.data()) != 0 || ::pipe(out.data()) != 0 || ::pipe(err.data()) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) posix_spawn_file_actions_addclose(&actions, fd);
  std::vector<char*> argv, envp;
  for (auto& argument : arguments) argv.push_back(argument.data());
  for (auto& entry : environment) envp.push_back(entry.data());
  argv.push_back(nullptr);
  envp.push_back(nullptr);
  ChildProcess process;
  if (posix_spawn(&process.pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) process.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  process.in = in[1];
  process.out = out[0];
  process.err = err[0];
  return process;
}

// One line of the program's output, without its newline; what came before the time-out or the
// end of the output otherwise.
inline std::string readChildLine(const ChildProcess& process, int timeoutMs = 30'000) {
  std::string line;
  char c = 0;
  while (true) {
    pollfd fd{process.out, POLLIN, 0};
    if (::poll(&fd, 1, timeoutMs) != 1 || ::read(process.out, &c, 1) != 1 || c == '\n') return line;
    line.push_back(c);
  }
}

// Closes the program's input, reads the rest of its output and error, and waits for it.
inline ChildResult finishChild(ChildProcess& process) {
  ::close(process.in);
  const auto readAll = [](int fd) {
    std::string text;
    std::array<char, 4096> buffer{};
    ssize_t n = 0;
    while ((n = ::read(fd, buffer.data(), buffer.size())) > 0) text.append(buffer.data(), static_cast<std::size_t>(n));
    ::close(fd);
    return text;
  };
  ChildResult result;
  result.out = readAll(process.out);
  result.err = readAll(process.err);
  int status = 0;
  ::waitpid(process.pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace platform::nexal::testing
