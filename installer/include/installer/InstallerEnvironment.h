// The installer's reach into the system: the administrator check, the two installations and
// quitting, each an effect of the store's architecture.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "architecture/Effect.h"
#include "architecture/Never.h"

namespace installer {

class HelperClient;

struct InstallerEnvironment {
  architecture::Effect<bool> isUserAdmin;
  architecture::Effect<bool> installForAllUsers;
  architecture::Effect<bool> installForCurrentUser;
  architecture::Effect<architecture::Never> quit;

  // The program's environment over the machine, built once on first use.
  static const InstallerEnvironment& live();
};

// What the operations use. The live system runs the real tools; tests pass fakes.
struct InstallerSystem {
  using RunProcess = std::function<std::tuple<std::int32_t, std::string, std::string>(
      const std::string&, const std::optional<std::vector<std::string>>&)>;

  RunProcess runProcess;
  // The login name of the user running the installer.
  std::function<std::string()> userName;
  // Puts the privileged helper in place with the user's authorization; true when it runs.
  std::function<bool()> blessHelper;
  // The connection to the privileged helper.
  std::shared_ptr<HelperClient> helperClient;
  // Copies a signed app bundle into a folder, replacing an earlier copy once `finish` (given the
  // installed bundle's path, and whether the install holds the folder's lock) has succeeded; when
  // it fails, the earlier copy comes back, or the new one goes. True when the new copy is in place.
  std::function<bool(const std::string& source, const std::string& destinationFolder,
                     const std::function<bool(const std::string& installedBundle, bool locked)>& finish)>
      copyAppBundle;
  // The installer's own bundle folder.
  std::function<std::string()> bundlePath;
  // The current user's home folder.
  std::function<std::string()> homeDirectory;
  // Makes the app installed at this path start from the user's applications menu and from the
  // session bus (desktop entry, icon, activation file); true when all are in place. While the
  // install holds its folder's lock (`locked`), it first removes what an interrupted install left.
  std::function<bool(const std::string& installedBundle, bool locked)> addToDesktop;
  // The file name of the app bundle the installer carries in its Resources.
  std::function<std::string()> appBundleName;
  // Asks the application to end.
  std::function<void()> terminate;

  // The machine's own pieces.
  static std::shared_ptr<const InstallerSystem> live();
};

// The environment over `system`: every field a named effect; the two installations start on the
// global queue and deliver on the main queue.
InstallerEnvironment makeInstallerEnvironment(std::shared_ptr<const InstallerSystem> system);

// The operations themselves, each calling `completion` exactly once.
bool checkIsUserAdmin(const InstallerSystem& system);
void installForAllUsers(const InstallerSystem& system, std::function<void(bool)> completion);
void installForCurrentUser(const InstallerSystem& system, std::function<void(bool)> completion);

// `<bundle>/Contents/Resources/<app bundle name>`: the app the installer carries.
std::string sourceBundlePath(const InstallerSystem& system);

}  // namespace installer
