#include "halvex/probes/Process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <expected>
#include <string>
#include <utility>
#include <vector>
#include <thread>

#include "halvex/Utf8.h"

extern char** environ;

namespace halvex {
namespace {

// A file descriptor closed when it goes out of scope.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    reset(std::exchange(other.fd_, -1));
    return *this;
  }
  ~Fd() { reset(); }

  int get() const noexcept { return fd_; }
  void reset(int fd = -1) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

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
// 1 and 2 in the child is always a real dup2, which clears close-on-exec on the copy.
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

// Waits for the child to end, however often a signal interrupts the wait.
int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return WTERMSIG(status);
  return -1;
}

// Reads both streams until each reports end of file, whichever fills first, so a tool that
// writes much to one stream while we wait on the other never blocks.
void drain(int outFd, int errFd, std::string& out, std::string& err) {
  pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  int open = 2;
  char buffer[65536];
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        fds[i].fd = -1;  // end of file (or a broken pipe): this stream is done
        --open;
      }
    }
  }
}

}  // namespace

ProcessResult Process::execute(const std::string& launchPath,
                               const std::optional<std::vector<std::string>>& arguments) {
  auto out = makePipe();
  if (!out) return ProcessResult(-1, "", launchError(launchPath, out.error()));
  auto err = makePipe();
  if (!err) return ProcessResult(-1, "", launchError(launchPath, err.error()));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out->write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err->write.get(), STDERR_FILENO);

  std::vector<char*> argv = argumentVector(launchPath, arguments);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, launchPath.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return ProcessResult(-1, "", launchError(launchPath, spawned));

  // Only the child holds the write ends now; once it (and anything it started) is done, the
  // reads below see the end of both streams.
  out->write.reset();
  err->write.reset();

  std::string rawOut, rawErr;
  drain(out->read.get(), err->read.get(), rawOut, rawErr);
  const int status = reap(pid);

  // Decoded once, at the end: a character split across two reads stays whole, and any bad
  // sequence becomes U+FFFD instead of costing the text around it.
  return ProcessResult(status, ToValidUtf8(rawOut), ToValidUtf8(rawErr));
}

void Process::executeWithoutWait(const std::string& launchPath,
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

}  // namespace halvex
