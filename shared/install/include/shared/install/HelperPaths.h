// Where blessing puts the privileged helper, and the root-prefix rule of the root programs.
//
// Every root path hangs off one prefix, empty in production. A test runs the root programs with
// a prefix of its own inside a private mount namespace, so nothing outside it is touched.
#pragma once

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shared {

struct HelperPaths {
  std::string prefix;  // "" or an absolute folder without a trailing "/"

  std::string helperFolder() const { return prefix + "/usr/local/libexec/corvane"; }
  std::string helperProgram() const { return helperFolder() + "/com.corvane.InstallerHelper"; }
  std::string unitFolder() const { return prefix + "/etc/systemd/system"; }
  std::string socketUnit() const { return unitFolder() + "/com.corvane.InstallerHelper.socket"; }
  std::string serviceUnit() const { return unitFolder() + "/com.corvane.InstallerHelper.service"; }
  std::string runFolder() const { return prefix + "/run/corvane"; }
  std::string socket() const { return runFolder() + "/com.corvane.InstallerHelper.sock"; }
  std::string pidFile() const { return runFolder() + "/com.corvane.InstallerHelper.pid"; }
  // Where "/Applications" lands: the apps installed for all users.
  std::string applicationsFolder() const { return prefix + "/opt/corvane"; }
  // Where the installed app's desktop entry, icon and activation file go for all users.
  std::string dataFolder() const { return prefix + "/usr/local/share"; }
};

inline constexpr std::string_view kSocketUnitName = "com.corvane.InstallerHelper.socket";
inline constexpr std::string_view kServiceUnitName = "com.corvane.InstallerHelper.service";
// Where the installer bundle carries its root pieces.
inline constexpr std::string_view kRemoverBundlePath = "/Contents/Resources/com.corvane.RemoveInstallerHelper";
inline constexpr std::string_view kHelperBundlePath = "/Contents/Helpers/com.corvane.InstallerHelper";
inline constexpr std::string_view kBlessBundlePath = "/Contents/Helpers/corvane-bless";

// The pid a pid file names (a number above 1, alone on its line), or nothing.
std::optional<pid_t> readPidFile(const std::string& path);

// The command line of a root program: `--root-prefix <folder>` anywhere, the rest positional.
struct RootProgramArguments {
  std::string rootPrefix;  // checked (see checkRootPrefix), "" when not given
  std::vector<std::string> positional;
};

// Checks a prefix a root program was given. Accepted only when this process runs as root, was
// not started through pkexec (no PKEXEC_UID in the environment), and the prefix is an absolute,
// existing folder other than "/", reached without links, owned by root and writable by nobody
// else. Gives the prefix without trailing "/", or the reason it was refused.
std::expected<std::string, std::string> checkRootPrefix(std::string_view prefix);

// Splits argv (argv[0] excluded) and checks the prefix, before the program writes anything.
std::expected<RootProgramArguments, std::string> parseRootProgramArguments(int argc, const char* const* argv);

}  // namespace shared
