// com.corvane.InstallerHelper: started by systemd (socket activation) or by corvane-bless with
// its listening socket as fd 3. Trusts only the key the build embeds.
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <string>
#include <system_error>

#include "helper/daemon/PrivilegedHelper.h"
#include "platform/codesign/BuildKey.h"
#include "shared/install/RootLog.h"

namespace {

// Deletes the pid file corvane-bless wrote for this process (and no other's).
void removeOwnPidFile(const std::string& path) {
  if (shared::readPidFile(path) == ::getpid()) ::unlink(path.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  auto log = shared::makeRootLog("com.corvane.InstallerHelper", "helper.log");
  auto arguments = shared::parseRootProgramArguments(argc, argv);
  if (!arguments) {
    log(shared::InstallLogType::error, "Installer helper failed: " + arguments.error());
    return 2;
  }
  if (::sd_listen_fds(1) != 1) {
    log(shared::InstallLogType::error, "Installer helper failed: expected one listening socket");
    return 1;
  }
  helper::daemon::HelperEnvironment environment;
  environment.log = log;
  environment.paths.prefix = arguments->rootPrefix;
  environment.trustedPublicKeyPem = std::string(platform::codesign::buildPublicKeyPem());
  environment.appBundleName = CORVANE_APP_BUNDLE_NAME;
  environment.appIdentifier = CORVANE_APP_IDENTIFIER;
  int status = 0;
  try {
    helper::daemon::PrivilegedHelper helper(environment);
    status = helper.run(SD_LISTEN_FDS_START);
  } catch (const std::system_error& error) {
    // No thread to check clients with could be started.
    log(shared::InstallLogType::error, std::string("Installer helper failed: ") + error.what());
    status = 1;
  }
  removeOwnPidFile(environment.paths.pidFile());
  return status;
}
