#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvex {

// The record of one finished tool run.
struct ProcessResult {
  // The tool's exit status once it has ended (the signal number when a signal ended it), or -1
  // when the tool could not be started.
  std::int32_t terminationStatus = -1;
  // Everything the tool wrote to standard output, decoded as UTF-8 once the tool has ended; bad
  // byte sequences become U+FFFD.
  std::string standardOutput;
  // Everything the tool wrote to standard error, decoded the same way; when the tool could not
  // be started, the reason it could not.
  std::string standardError;

  ProcessResult() = default;
  ProcessResult(std::int32_t status, std::string output, std::string error)
      : terminationStatus(status), standardOutput(std::move(output)), standardError(std::move(error)) {}

  bool succeeded() const noexcept { return terminationStatus == 0; }

  friend bool operator==(const ProcessResult&, const ProcessResult&) = default;
};

// Starts command-line tools. Both operations take the executable's path (no search along PATH)
// and an optional argument list; the tool inherits the caller's standard input, environment and
// working directory.
struct Process {
  // Runs the tool, reads its standard output and standard error to the end while it runs, and
  // waits for it to end. Never throws: a tool that cannot be started gives status -1 and the
  // reason as standard error.
  static ProcessResult execute(const std::string& launchPath,
                               const std::optional<std::vector<std::string>>& arguments = std::nullopt);

  // Starts the tool and returns at once, reporting nothing. The tool shares the caller's standard
  // streams; a thread of its own waits for it to end, so it never lingers as a zombie.
  static void executeWithoutWait(const std::string& launchPath,
                                 const std::optional<std::vector<std::string>>& arguments = std::nullopt);
};

// A text cut into lines at the seven line-break characters (LF, VT, FF, CR, NEL, LS, PS). One
// trailing break (a final CR LF counting as one) is dropped first; every other break ends a line.
// Never empty: the empty text gives one empty line.
std::vector<std::string> lines(std::string_view text);

// The first and the last element of lines(text).
std::string firstLine(std::string_view text);
std::string lastLine(std::string_view text);

}  // namespace halvex
