#include <string>

#include "installer/InstallerLog.h"

namespace installer {

// The blessing program is not part of this build yet: the all-users road reports the failure
// the way a refused blessing does.
bool blessHelperFor(const std::string& installerBundle) {
  log(platform::log::LogType::error, "Bless helper failed: no blessing program in " + installerBundle);
  return false;
}

}  // namespace installer
