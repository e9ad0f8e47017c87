#include "platform/foundation/ProcessRunner.h"
#include "platform/foundation/UniqueFd.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <expected>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/foundation/Utf8.h"
#include "ProcessRunnerDetail.h"

extern char** environ;

namespace platform::foundation {
namespace {

using Clock = std::chrono::steady_clock;

// While no pidfd can be had (an old kernel or a sandbox that forbids the call), how often the
// runner asks whether the child has ended.
constexpr int kExitPollMilliseconds = 5;

using Fd = UniqueFd;

struct Pipe {
  Fd read;
  Fd write;
};

std::string launchError(const std::string& launchPath, int error) {
  return "The tool \"" + launchPath + "\" couldn't be launched: " + std::strerror(error);
}

// A pipe whose both ends close on exec, so that a child started at the same moment by another
// thread never inherits it (an inherited write end would keep our reader from ever seeing the
// end of the stream). The ends are kept above the standard descriptors so that wiring them onto
// 1 and 2 in the child is always a real dup2, which clears close-on-exec on the copy. The
// reading end does not block: after the child has ended, the runner takes what is buffered and
// stops.
std::expected<Pipe, int> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
  Pipe pipe{Fd(fds[0]), Fd(fds[1])};
  for (Fd* end : {&pipe.read, &pipe.write}) {
    if (end->get() <= STDERR_FILENO) {
      const int moved = ::fcntl(end->get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
      if (moved < 0) return std::unexpected(errno);
      end->reset(moved);
    }
  }
  if (::fcntl(pipe.read.get(), F_SETFL, O_NONBLOCK) != 0) return std::unexpected(errno);
  return pipe;
}

std::vector<char*> argumentVector(const std::string& launchPath,
                                  const std::optional<std::vector<std::string>>& arguments) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(launchPath.c_str()));
  if (arguments) {
    for (const std::string& argument : *arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  }
  argv.push_back(nullptr);
  return argv;
}

int statusOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return WTERMSIG(status);
  return -1;
}

// Waits for the child to end, however often a signal interrupts the wait.
int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return statusOf(status);
}

// The child's status when it has ended, without waiting.
std::optional<int> reapIfEnded(pid_t pid) {
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid, &status, WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got == 0) return std::nullopt;
  if (got < 0) return -1;  // not ours to wait for any more: nothing more will come
  return statusOf(status);
}

// A descriptor that becomes readable when the child ends, where the kernel offers one.
Fd openPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return Fd(static_cast<int>(fd));
  }
#else
  (void)pid;
#endif
  return Fd();
}

// Appends what the stream holds right now; false once the stream has reached its end (or
// failed), so that it is not polled again.
bool readAvailable(int fd, std::string& sink) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      sink.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;  // end of file, or a broken stream
  }
}

// Reads exactly what the stream held when the child ended. Everything the child wrote is in the
// pipe by then; a process it left behind may keep writing, so the runner takes no more than was
// there, rather than waiting or reading for ever.
void readBuffered(int fd, std::string& sink) {
  int available = 0;
  if (::ioctl(fd, FIONREAD, &available) != 0 || available <= 0) return;
  const std::size_t start = sink.size();
  sink.resize(start + static_cast<std::size_t>(available));
  std::size_t got = 0;
  while (got < static_cast<std::size_t>(available)) {
    const ssize_t n = ::read(fd, sink.data() + start + got, static_cast<std::size_t>(available) - got);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  sink.resize(start + got);
}

// Reads both streams while the child runs, whichever fills first (so a tool that writes much to
// one stream while we wait on the other never blocks), until the child has ended or the
// deadline has passed. Returns the child's status, or nothing when the deadline passed first.
std::optional<int> drainUntilExit(pid_t pid, int outFd, int errFd, std::string& out, std::string& err,
                                  std::optional<Clock::time_point> deadline, detail::ExitWatch watch) {
  const Fd pidfd = watch == detail::ExitWatch::pidfdWhereAvailable ? openPidfd(pid) : Fd();
  pollfd fds[3] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}, {pidfd.get(), POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  for (;;) {
    int timeout = -1;
    if (pidfd.get() < 0) timeout = kExitPollMilliseconds;
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      timeout = timeout < 0 ? static_cast<int>(std::min<long long>(left, 1 << 30))
                            : std::min(timeout, static_cast<int>(std::min<long long>(left, 1 << 30)));
    }
    // Streams at their end are no longer polled (a negative descriptor is skipped); with both
    // at their end and no pidfd, the wait below is a plain sleep until the next check.
    const int ready = ::poll(fds, 3, timeout);
    if (ready < 0 && errno != EINTR) {
      // Polling itself failed: nothing more can be read, so wait for the child as it is.
      if (!deadline) return reap(pid);
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      if (!readAvailable(fds[i].fd, *sinks[i])) fds[i].fd = -1;
    }
    if (pidfd.get() >= 0 && fds[2].revents == 0) continue;
    if (auto status = reapIfEnded(pid)) {
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd >= 0) readBuffered(fds[i].fd, *sinks[i]);
      }
      return status;
    }
  }
}

}  // namespace

ProcessOutput detail::runBytes(const std::string& launchPath,
                               const std::optional<std::vector<std::string>>& arguments,
                               const ProcessOptions& options, ExitWatch watch) {
  std::optional<Clock::time_point> deadline;
  if (options.deadline) deadline = Clock::now() + *options.deadline;

  auto out = makePipe();
  if (!out) return {-1, "", launchError(launchPath, out.error())};
  auto err = makePipe();
  if (!err) return {-1, "", launchError(launchPath, err.error())};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out->write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err->write.get(), STDERR_FILENO);

  std::vector<char*> argv = argumentVector(launchPath, arguments);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, launchPath.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return {-1, "", launchError(launchPath, spawned)};

  // Only the child (and whatever it starts) holds the write ends now.
  out->write.reset();
  err->write.reset();

  ProcessOutput result;
  const auto status = drainUntilExit(pid, out->read.get(), err->read.get(), result.standardOutput,
                                     result.standardError, deadline, watch);
  if (!status) {
    // Past the deadline: the child has not been reaped, so its pid is still its own.
    ::kill(pid, SIGKILL);
    reap(pid);
    result.terminationStatus = -1;
    result.standardError = "timed out";
    return result;
  }
  result.terminationStatus = *status;
  return result;
}

ProcessOutput ProcessRunner::runBytes(const std::string& launchPath,
                                      const std::optional<std::vector<std::string>>& arguments,
                                      const ProcessOptions& options) {
  return detail::runBytes(launchPath, arguments, options, detail::ExitWatch::pidfdWhereAvailable);
}

ProcessOutput ProcessRunner::run(const std::string& launchPath,
                                 const std::optional<std::vector<std::string>>& arguments,
                                 const ProcessOptions& options) {
  ProcessOutput raw = runBytes(launchPath, arguments, options);
  // Decoded once, at the end: a character split across two reads stays whole, and any bad
  // sequence becomes U+FFFD instead of costing the text around it.
  return {raw.terminationStatus, toValidUtf8(raw.standardOutput), toValidUtf8(raw.standardError)};
}

void ProcessRunner::startDetached(const std::string& launchPath,
                                  const std::optional<std::vector<std::string>>& arguments) {
  std::vector<char*> argv = argumentVector(launchPath, arguments);
  pid_t pid = 0;
  if (::posix_spawn(&pid, launchPath.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return;
  // The tool runs on by itself; a waiter of its own collects its status when it ends, so it never
  // stays a zombie and nobody has to ignore SIGCHLD (which would break every other wait in the
  // program).
  try {
    std::thread([pid] { reap(pid); }).detach();
  } catch (...) {
    // No thread to spare: the child is left for the process's end; nothing is reported.
  }
}

}  // namespace platform::foundation
