#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform::foundation {

// The record of one finished tool run.
struct ProcessOutput {
  // The tool's exit status once it has ended (the signal number when a signal ended it), or -1
  // when the tool could not be started or ran past its deadline.
  std::int32_t terminationStatus = -1;
  // What the tool wrote to standard output and standard error. As raw bytes from `runBytes`;
  // decoded once as UTF-8 (bad sequences become U+FFFD) from `run`.
  std::string standardOutput;
  // When the tool could not be started, the reason it could not; past its deadline, "timed out".
  std::string standardError;

  friend bool operator==(const ProcessOutput&, const ProcessOutput&) = default;
};

struct ProcessOptions {
  // How long the tool may run. Past it the tool is killed and reaped, and the run gives -1 and
  // "timed out". No deadline by default.
  std::optional<std::chrono::milliseconds> deadline;
};

// Starts command-line tools. Every operation takes the executable's path (no search along PATH,
// no shell) and an optional argument list; the tool inherits the caller's standard input,
// environment and working directory. Safe to call from any number of threads at once.
struct ProcessRunner {
  // Runs the tool to its end, reading both of its output streams while it runs, and returns what
  // it wrote as it wrote it. Once the tool itself has ended, whatever is buffered in the pipes is
  // read and the run returns, even when a process the tool started still holds a pipe open. Never
  // throws: a tool that cannot be started gives -1 and the reason as standard error.
  static ProcessOutput runBytes(const std::string& launchPath,
                                const std::optional<std::vector<std::string>>& arguments = std::nullopt,
                                const ProcessOptions& options = {});

  // The same, with both outputs decoded as UTF-8 once the tool has ended.
  static ProcessOutput run(const std::string& launchPath,
                           const std::optional<std::vector<std::string>>& arguments = std::nullopt,
                           const ProcessOptions& options = {});

  // Starts the tool and returns at once, reporting nothing. The tool shares the caller's standard
  // streams; a thread of its own waits for it to end, so it never lingers as a zombie.
  static void startDetached(const std::string& launchPath,
                            const std::optional<std::vector<std::string>>& arguments = std::nullopt);
};

}  // namespace platform::foundation
