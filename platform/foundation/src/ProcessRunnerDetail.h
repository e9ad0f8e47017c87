#pragma once

#include "platform/foundation/ProcessRunner.h"

namespace platform::foundation::detail {

// How the runner learns that the child has ended: a pidfd where the kernel offers one, else a
// short poll of waitpid. Both are reachable here so that tests run the fallback too.
enum class ExitWatch { pidfdWhereAvailable, waitpidPoll };

ProcessOutput runBytes(const std::string& launchPath, const std::optional<std::vector<std::string>>& arguments,
                       const ProcessOptions& options, ExitWatch watch);

}  // namespace platform::foundation::detail
