#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace shared {

// Runs the tool at `launchPath` (used as given: no search, no shell) with the argument list, if
// any, and blocks until it has ended. Returns its exit status, standard output and standard error
// as UTF-8 texts (bad sequences become U+FFFD). A tool that cannot be started gives -1, no output
// and the reason in the standard-error place. Never throws.
std::tuple<std::int32_t, std::string, std::string> runProcess(
    const std::string& launchPath, const std::optional<std::vector<std::string>>& arguments = std::nullopt);

}  // namespace shared
