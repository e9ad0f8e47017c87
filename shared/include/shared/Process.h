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

// Starts the executable at `path` (used as given) with the argument list, if any, and returns at
// once without waiting for it; the process is reaped when it ends. Never fails to its caller: a
// program that cannot be started is ignored.
void launchProcess(const std::string& path, const std::optional<std::vector<std::string>>& arguments = std::nullopt);

}  // namespace shared
