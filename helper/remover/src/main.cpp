// com.corvane.RemoveInstallerHelper: run as root by the privileged helper (from a sealed copy),
// or by hand after a failed install. Exits 0 whatever its commands did.
#include "helper/remover/Remover.h"
#include "shared/install/RootLog.h"

int main(int argc, char** argv) {
  auto log = shared::makeRootLog("com.corvane.RemoveInstallerHelper", "remover.log");
  auto arguments = shared::parseRootProgramArguments(argc, argv);
  if (!arguments) {
    log(shared::InstallLogType::error, "Remove installer helper failed: " + arguments.error());
    return 2;
  }
  helper::remover::removeInstallerHelper(helper::remover::liveRemoverEnvironment(arguments->rootPrefix, log));
  return 0;
}
