// The version displayer of the update check.
#include "app/services/Version.h"
#include "shared/Config.h"

namespace app::services {

// An empty function falls back to the configured build number, looked up anew at each call.
VersionDisplay::VersionDisplay(std::function<std::string()> buildNumber)
    : buildNumber_(buildNumber ? std::move(buildNumber)
                               : [] { return shared::configValue(shared::ConfigKey::XCCONFIG_APP_BUILD_NUMBER); }) {}

void VersionDisplay::formatVersion(std::string& first, std::string& second) const {
  std::string* chosen = Version::isValid(first) ? &first : Version::isValid(second) ? &second : nullptr;
  if (!chosen) return;
  *chosen += " (" + buildNumber_() + ")";
}

}  // namespace app::services
