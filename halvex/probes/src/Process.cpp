#include "halvex/probes/Process.h"

#include "platform/foundation/ProcessRunner.h"

namespace halvex {

// The runner itself is the platform layer's (both streams read while the tool runs, decoded
// once, the child always reaped); the library keeps its own names for it.
ProcessResult Process::execute(const std::string& launchPath,
                               const std::optional<std::vector<std::string>>& arguments) {
  auto output = platform::foundation::ProcessRunner::run(launchPath, arguments);
  return ProcessResult(output.terminationStatus, std::move(output.standardOutput),
                       std::move(output.standardError));
}

void Process::executeWithoutWait(const std::string& launchPath,
                                 const std::optional<std::vector<std::string>>& arguments) {
  platform::foundation::ProcessRunner::startDetached(launchPath, arguments);
}

}  // namespace halvex
