#pragma once

// Runs a piece of a test against a real journald of its own: a child process enters a private
// mount namespace, lays a fresh tmpfs over /run (and /var/log/journal when it exists), starts
// systemd-journald there and runs the body. Entries the body sends reach that journald only, and
// the journal it reads holds only them. Needs root (CI runs as root); elsewhere the test is
// skipped with the reason.

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

extern char** environ;

namespace corvane_test {

struct JournalRun {
  bool ran = false;       // false: no private journald could be started here (see `message`)
  std::string message;    // the body's failure, or why it did not run; empty on success
};

inline const char* journaldProgram() {
  for (const char* path : {"/usr/lib/systemd/systemd-journald", "/lib/systemd/systemd-journald"})
    if (::access(path, X_OK) == 0) return path;
  return nullptr;
}

// `body` returns "" on success or a description of what went wrong.
inline JournalRun withPrivateJournal(const std::function<std::string()>& body) {
  if (::geteuid() != 0) return {false, "needs root for a private mount namespace"};
  const char* journald = journaldProgram();
  if (!journald) return {false, "systemd-journald is not installed"};

  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return {false, "pipe failed"};
  pid_t child = ::fork();
  if (child < 0) return {false, "fork failed"};
  if (child == 0) {
    ::close(pipeFds[0]);
    auto finish = [&](char status, const std::string& text) {
      std::string out = status + text;
      [[maybe_unused]] auto written = ::write(pipeFds[1], out.data(), out.size());
      ::_exit(0);
    };
    if (::unshare(CLONE_NEWNS) != 0) finish('S', "unshare(CLONE_NEWNS) failed");
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) finish('S', "cannot make / private");
    if (::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) finish('S', "cannot mount a tmpfs on /run");
    std::error_code error;
    if (std::filesystem::is_directory("/var/log/journal", error) &&
        ::mount("tmpfs", "/var/log/journal", "tmpfs", 0, "mode=0755") != 0)
      finish('S', "cannot mount a tmpfs on /var/log/journal");
    std::filesystem::create_directories("/run/systemd/journal", error);
    std::filesystem::create_directories("/run/log/journal", error);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    char* argv[] = {const_cast<char*>(journald), nullptr};
    pid_t daemon = 0;
    int spawned = ::posix_spawn(&daemon, journald, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) finish('S', "cannot start systemd-journald");
    bool up = false;
    for (int i = 0; i < 500 && !up; ++i) {
      up = std::filesystem::exists("/run/systemd/journal/socket", error);
      if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!up) {
      ::kill(daemon, SIGKILL);
      ::waitpid(daemon, nullptr, 0);
      finish('S', "systemd-journald did not open its socket");
    }
    std::string failure = body();
    ::kill(daemon, SIGTERM);
    ::waitpid(daemon, nullptr, 0);
    finish(failure.empty() ? 'O' : 'F', failure);
  }
  ::close(pipeFds[1]);
  std::string out;
  char buffer[512];
  ssize_t n;
  while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (out.empty()) return {true, "the child ended without a report"};
  if (out[0] == 'S') return {false, out.substr(1)};
  return {true, out.substr(1)};
}

// Polls `ready` every 10 ms for up to 5 s: journald stores entries shortly after it gets them.
inline bool eventually(const std::function<bool()>& ready) {
  for (int i = 0; i < 500; ++i) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return ready();
}

}  // namespace corvane_test
