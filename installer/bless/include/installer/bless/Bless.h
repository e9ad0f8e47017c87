// Blessing: putting the privileged helper com.corvane.InstallerHelper in place with the user's
// authorization, and starting its socket.
//
// The installer calls `blessHelper`, which runs `corvane-bless <installer bundle>` as root
// through pkexec (directly when already root). corvane-bless (`installHelper`) copies the helper
// out of the installer bundle into a root-only staging folder, checks that copy's signature, and
// installs it with its systemd socket and service units; without systemd it binds the socket
// itself and starts the helper with it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "shared/install/CodeSignature.h"
#include "shared/install/HelperPaths.h"

namespace installer::bless {

// Runs a tool to its end: exit status (-1 when it could not start), output, error text.
using CommandRunner =
    std::function<std::tuple<std::int32_t, std::string, std::string>(const std::string&, const std::vector<std::string>&)>;

struct BlessOptions {
  shared::InstallLog log;
  CommandRunner run;       // shared::runProcess when empty
  bool asRoot = false;     // run corvane-bless directly instead of through pkexec
  std::string rootPrefix;  // passed on as --root-prefix (root callers only)
};

// Obtains root through pkexec and blesses the helper carried by `installerBundle`. True on
// success. Logs "Authorization failed: <status>" when pkexec reports the request refused or
// dismissed (126, 127), else "Bless helper failed: <reason>", at the error level.
bool blessHelper(const std::string& installerBundle, const BlessOptions& options);
// The same, as the running installer: pkexec unless this process is root.
bool blessHelper(const std::string& installerBundle);

// The units corvane-bless writes, whole.
std::string socketUnitText(const shared::HelperPaths& paths);
std::string serviceUnitText(const shared::HelperPaths& paths);

struct BlessEnvironment {
  shared::HelperPaths paths;
  bool systemd = false;  // systemd is PID 1 and no prefix was given
  CommandRunner run;     // shared::runProcess when empty
  shared::InstallLog log;
  std::string trustedPublicKeyPem;
  // The target of /proc/<pid>/exe, "" when unreadable (to recognise an earlier helper).
  std::function<std::string(pid_t)> executableOf;
};

// What corvane-bless does as root. Without systemd the helper is started detached with the
// listening socket as fd 3 (LISTEN_FDS=1), and its pid written to the pid file; an earlier
// helper named by that file is stopped first. The error is the reason, for "Bless helper failed: ".
std::expected<void, std::string> installHelper(const std::string& installerBundle, const BlessEnvironment& environment);

}  // namespace installer::bless
