#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>

#include "halvex/probes/Process.h"

namespace halvex {
namespace {

std::set<std::string> openDescriptors() {
  std::set<std::string> fds;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    fds.insert(entry.path().filename().string());
  }
  // Drop the descriptor the listing itself used; it is closed again by now.
  std::erase_if(fds, [](const std::string& fd) { return ::fcntl(std::stoi(fd), F_GETFD) < 0; });
  return fds;
}

// Many runs at once: each gets exactly its own output, and no child sees a pipe that another
// thread's run made at the same moment (a leaked write end would also keep that run from ever
// seeing the end of its stream).
TEST(ProcessConcurrencyTest, ConcurrentRunsKeepTheirPipesToThemselves) {
  const std::set<std::string> inherited = openDescriptors();

  constexpr int kThreads = 8;
  constexpr int kRuns = 12;
  std::vector<std::string> failures[kThreads];
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &inherited, &failures] {
      for (int run = 0; run < kRuns; ++run) {
        const std::string tag = std::to_string(t) + ":" + std::to_string(run);
        // The shell lists its own descriptors (the trailing "true" keeps it from handing its
        // process over to ls, and no redirection makes it save a descriptor of its own).
        const auto result = Process::execute(
            "/bin/sh", std::vector<std::string>{"-c", "echo " + tag + " >&2; ls /proc/$$/fd; true"});
        if (result.terminationStatus != 0 || result.standardError != tag + "\n") {
          failures[t].push_back("run " + tag + " gave " + result.standardError);
          continue;
        }
        const std::string& listed = result.standardOutput;
        std::size_t start = 0;
        while (start < listed.size()) {
          const std::size_t end = listed.find('\n', start);
          const std::string fd = listed.substr(start, end - start);
          start = end == std::string::npos ? listed.size() : end + 1;
          if (fd != "0" && fd != "1" && fd != "2" && !inherited.contains(fd)) {
            failures[t].push_back("run " + tag + " inherited descriptor " + fd);
          }
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& list : failures) {
    for (const auto& failure : list) ADD_FAILURE() << failure;
  }
}

}  // namespace
}  // namespace halvex
