// corvane-bless <installer bundle> [--root-prefix <folder>]: run as root (through pkexec) by the
// installer to put the privileged helper in place. Trusts only the key the build embeds.
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <filesystem>

#include "installer/bless/Bless.h"
#include "platform/codesign/BuildKey.h"
#include "shared/install/RootLog.h"

int main(int argc, char** argv) {
  auto log = shared::makeRootLog("com.corvane.installer", "bless.log");
  // Each failing path of `main` returns through this, so the process ends with status 1 and the
  // logged reason carries one prefix. The installer side's tests expect that same prefix in what
  // it reports.
  auto fail = [&](const std::string& reason) {
    log(shared::InstallLogType::error, "Bless helper failed: " + reason);
    return 1;
  };
  if (::geteuid() != 0) return fail("corvane-bless must run as root");
  auto arguments = shared::parseRootProgramArguments(argc, argv);
  if (!arguments) return fail(arguments.error());
  if (arguments->positional.size() != 1) return fail("usage: corvane-bless <installer bundle> [--root-prefix <folder>]");

  installer::bless::BlessEnvironment environment;
  environment.paths.prefix = arguments->rootPrefix;
  // A root prefix turns systemd off, so an install below a folder never drives the running
  // system's units. `sd_booted` gives a negative number on error, which counts here as no systemd.
  environment.systemd = arguments->rootPrefix.empty() && ::sd_booted() > 0;
  environment.log = log;
  environment.trustedPublicKeyPem = std::string(platform::codesign::buildPublicKeyPem());
  environment.executableOf = [](pid_t pid) {
    std::error_code error;
    // The overload taking an error code does not throw: a process that has ended gives an empty
    // string instead.
    auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
    return error ? std::string() : target.string();
  };
  auto installed = installer::bless::installHelper(arguments->positional.front(), environment);
  if (!installed) return fail(installed.error());
  return 0;
}
