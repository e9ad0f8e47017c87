// Takes the privileged helper off the system: stops it, deletes its units and its program (and,
// without systemd, its pid file and socket). Removes what blessing installed, nothing more.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "shared/install/CodeSignature.h"
#include "shared/install/HelperPaths.h"

namespace helper::remover {

struct Command {
  std::string executable;
  std::vector<std::string> arguments;
  // The executable, a space, and the arguments joined by single spaces.
  std::string line() const;
  friend bool operator==(const Command&, const Command&) = default;
};

// Runs one command to its end: exit status (-1 when it could not start), output, error text.
using CommandRunner =
    std::function<std::tuple<std::int32_t, std::string, std::string>(const std::string&, const std::vector<std::string>&)>;

struct RemoverEnvironment {
  shared::HelperPaths paths;
  // Whether systemd runs the helper; never with a prefix.
  bool systemd = false;
  CommandRunner run;
  shared::InstallLog log;
  // The target of /proc/<pid>/exe, "" when unreadable.
  std::function<std::string(pid_t)> executableOf;
};

// The commands, in order. Without systemd the helper is sent SIGTERM only when the pid file
// names a process whose executable is the installed helper, so a stale file never kills another
// process.
std::vector<Command> removalCommands(const RemoverEnvironment& environment);

// Logs "Removing installer privileged helper", runs each command (logging "Running: " before it
// and "Command failed: <line>: <error>" after a failure, going on in any case), then "Finished
// successfully" or "Finished with errors". Returns whether every command succeeded.
bool removeInstallerHelper(const RemoverEnvironment& environment);

// The live environment: shared::runProcess, the target of /proc/<pid>/exe, and systemd when it
// is PID 1 and no prefix is given.
RemoverEnvironment liveRemoverEnvironment(std::string rootPrefix, shared::InstallLog log);

}  // namespace helper::remover
