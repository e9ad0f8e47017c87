// Shared by the tests that run root programs: a temporary root prefix, refused unless the test
// runs in the private mount namespace private-namespace.sh makes, and a temporary HOME.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "shared/install/HelperPaths.h"

namespace corvane_test {

// True only inside a mount namespace of its own with tmpfs over every folder a root program of
// ours writes: each is the last mount on its folder, a tmpfs, and propagates nowhere.
inline bool inPrivateNamespace() {
  std::error_code error;
  const auto own = std::filesystem::read_symlink("/proc/self/ns/mnt", error);
  std::error_code firstError;
  const auto first = std::filesystem::read_symlink("/proc/1/ns/mnt", firstError);
  if (error || (!firstError && own == first)) return false;
  std::ifstream mountinfo("/proc/self/mountinfo");
  std::map<std::string, std::string> last;  // mount point -> its line
  for (std::string line; std::getline(mountinfo, line);) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    fields >> id >> parent >> device >> root >> point;
    last[point] = line;
  }
  for (const char* folder : {"/etc/systemd/system", "/usr/local", "/opt", "/run"}) {
    const auto found = last.find(folder);
    if (found == last.end()) return false;
    const std::string& line = found->second;
    const auto separator = line.find(" - ");
    if (separator == std::string::npos || line.compare(separator + 3, 6, "tmpfs ") != 0) return false;
    if (line.substr(0, separator).find("shared:") != std::string::npos) return false;
    struct statfs fs {};
    if (::statfs(folder, &fs) != 0 || fs.f_type != 0x01021994 /* tmpfs */) return false;
  }
  return true;
}

class RootPrefixTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::getenv("CORVANE_NO_PRIVATE_NAMESPACE") != nullptr) {
      GTEST_SKIP() << "no private mount namespace can be made here (needs root); root programs are not run";
    }
    ASSERT_EQ(::geteuid(), 0u) << "these tests run root programs and need root";
    ASSERT_TRUE(inPrivateNamespace()) << "run through helper/tests/private-namespace.sh";
    char folder[] = "/tmp/cvh.XXXXXX";  // short: the socket path under it has at most 107 bytes
    ASSERT_NE(::mkdtemp(folder), nullptr);
    prefix_ = folder;
    // Never let an empty or root prefix through: every path below hangs off it.
    ASSERT_FALSE(prefix_.empty());
    ASSERT_NE(std::filesystem::path(prefix_).lexically_normal(), "/");
    ASSERT_EQ(prefix_.rfind("/tmp/cvh.", 0), 0u);
    ::chmod(prefix_.c_str(), 0755);
    home_ = prefix_ + "-home";
    std::filesystem::create_directories(home_);
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("XDG_STATE_HOME", (home_ + "/state").c_str(), 1);
  }
  void TearDown() override {
    std::error_code ignored;
    if (prefix_.rfind("/tmp/cvh.", 0) == 0) {
      std::filesystem::remove_all(prefix_, ignored);
      std::filesystem::remove_all(home_, ignored);
    }
  }
  // A path below the prefix; `path` must be absolute (never std::filesystem's `/`, which would
  // drop the prefix before an absolute path).
  std::string under(const std::string& path) const { return prefix_ + path; }

  std::string prefix_;
  std::string home_;
};

// A root prefix in which the helper runs. The helper (and the remover it starts) outlive the
// programs that start them: as the subreaper, this process collects them, and teardown kills a
// helper still running, found by the prefix's own pid file (never the machine's).
class HelperRootTest : public RootPrefixTest {
 protected:
  void SetUp() override {
    RootPrefixTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    paths_.prefix = prefix_;
  }
  void TearDown() override {
    if (!paths_.prefix.empty()) {
      if (const pid_t pid = helperPid(); pid > 0) ::kill(pid, SIGKILL);
      while (::waitpid(-1, nullptr, WNOHANG) > 0) {
      }
    }
    RootPrefixTest::TearDown();
  }
  // The helper's pid from the prefix's pid file, or -1.
  pid_t helperPid() const {
    std::ifstream file(paths_.pidFile());
    pid_t pid = -1;
    return file >> pid ? pid : -1;
  }

  shared::HelperPaths paths_;
};

// A client started by hand, with pipes: stdin to end a `hold`, stdout to read its lines.
struct RunningClient {
  pid_t pid = -1;
  int input = -1;
  FILE* output = nullptr;

  // `user`, when given, is the uid (and gid) the client runs as.
  static RunningClient start(const std::vector<std::string>& argv, bool traced = false, uid_t user = 0) {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    std::vector<char*> pointers;
    for (const auto& argument : argv) pointers.push_back(const_cast<char*>(argument.c_str()));
    pointers.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      if (traced) ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
      if (user != 0 && (::setgroups(0, nullptr) != 0 || ::setgid(user) != 0 || ::setuid(user) != 0)) ::_exit(126);
      ::execv(pointers[0], pointers.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    RunningClient client{pid, in[1], ::fdopen(out[0], "r")};
    // Unbuffered: a line already read ahead would hide from the poll in line().
    if (client.output) ::setvbuf(client.output, nullptr, _IONBF, 0);
    if (traced) client.traceUntilExit();
    return client;
  }
  // Its next line; "" at its end, or when none comes within `timeoutMs` (20 s unless given).
  std::string line(int timeoutMs = 20000) {
    char buffer[256];
    if (!output) return "";
    pollfd ready{::fileno(output), POLLIN, 0};
    if (::poll(&ready, 1, timeoutMs) != 1 || !std::fgets(buffer, sizeof buffer, output)) return "";
    std::string text(buffer);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }
  // As its tracer: let it run through every stop, then read its one line.
  void traceUntilExit() {
    int status = 0;
    while (::waitpid(pid, &status, 0) == pid && WIFSTOPPED(status)) {
      const int signal = WSTOPSIG(status) == SIGTRAP ? 0 : WSTOPSIG(status);
      ::ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(signal)));
    }
    pid = -1;
  }
  void finish() {
    if (input >= 0) ::close(input);
    input = -1;
    if (pid > 0) ::waitpid(pid, nullptr, 0);
    pid = -1;
    if (output) std::fclose(output);
    output = nullptr;
  }
};

}  // namespace corvane_test
