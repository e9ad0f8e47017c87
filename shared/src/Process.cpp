/*
 * Runs a program through the platform's process runner and returns its termination status,
 * standard output and standard error, in that order.
 */
#include "shared/Process.h"

#include "platform/foundation/ProcessRunner.h"

namespace shared {

std::tuple<std::int32_t, std::string, std::string> runProcess(
    const std::string& launchPath, const std::optional<std::vector<std::string>>& arguments) {
  auto output = platform::foundation::ProcessRunner::run(launchPath, arguments);
  return {output.terminationStatus, std::move(output.standardOutput), std::move(output.standardError)};
}

}  // namespace shared
