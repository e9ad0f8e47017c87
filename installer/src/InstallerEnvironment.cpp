/*
 * Carries out the installer's effects: the administrator check, the two installations and
 * quitting. The operations are plain functions that reach the machine only through the
 * `InstallerSystem` they are given, so fakes can take its place. `makeInstallerEnvironment` wraps
 * them in effects that share ownership of that system, and the `live` functions at the end supply
 * the real pieces. An all-users install blesses the helper, sends it the bundle to install and
 * then asks it to remove itself. A current-user install copies the bundle itself and adds the
 * desktop entry before the copy counts as done.
 */
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include <QCoreApplication>
#include <QMetaObject>

#include "installer/Installer.h"
#include "installer/InstallerEnvironment.h"
#include "installer/InstallerLog.h"
#include "installer/PrivilegedHelperClient.h"
#include "installer/bless/Bless.h"
#include "platform/foundation/InfoDictionary.h"
#include "shared/AdministratorGroups.h"
#include "shared/Process.h"
#include "shared/install/AppBundle.h"
#include "shared/install/DesktopEntry.h"
#include "platform/foundation/PropertyList.h"

namespace installer {

using architecture::Effect;
using architecture::Never;
using architecture::Scheduler;
using platform::log::LogType;

// `id -Gn` prints the user's group names separated by spaces, and each is tested until one
// matches: "ann users" is tried as "ann", then "users". A failed run of `id` counts as not an
// administrator.
bool checkIsUserAdmin(const InstallerSystem& system) {
  const auto [status, output, error] = system.runProcess("/usr/bin/id", std::vector<std::string>{"-Gn", system.userName()});
  bool isAdmin = false;
  if (status == 0) {
    std::istringstream groups(output);
    for (std::string group; groups >> group;) {
      if (shared::isAdministratorGroup(group)) {
        isAdmin = true;
        break;
      }
    }
  }
  log(LogType::standard, std::string("User ") + (isAdmin ? "is" : "is not") + " an admin");
  return isAdmin;
}

std::string sourceBundlePath(const InstallerSystem& system) {
  return system.bundlePath() + "/Contents/Resources/" + system.appBundleName();
}

// When blessing fails, the helper is never contacted and `completion` gets false at once.
// Otherwise the only call to it is in the callback given to `installApp`.
void installForAllUsers(const InstallerSystem& system, std::function<void(bool)> completion) {
  log(LogType::standard, "Installing full version");
  if (!system.blessHelper()) {
    log(LogType::error, "Failed to install helper");
    completion(false);
    return;
  }
  const std::string source = sourceBundlePath(system);
  log(LogType::debug, "Installer app bundle path: " + source);
  // The helper stays installed after a failed copy; it is removed only once the copy succeeded,
  // and before the result is passed on.
  std::weak_ptr<HelperClient> client = system.helperClient;
  // The weak pointer keeps the callback from owning the client it is handed to. If the client is
  // gone by the time of the answer, the removal is skipped and the result still passed on. The
  // bundle path is captured by value, so the callback does not need `system`.
  system.helperClient->installApp(
      source, [client, installerBundle = system.bundlePath(), completion = std::move(completion)](bool succeeded) {
        if (succeeded) {
          if (auto held = client.lock()) held->removeHelper(installerBundle);
        }
        completion(succeeded);
      });
}

void installForCurrentUser(const InstallerSystem& system, std::function<void(bool)> completion) {
  log(LogType::standard, "Installing lite version");
  const std::string source = sourceBundlePath(system);
  log(LogType::debug, "Installer app bundle path: " + source);
  const std::string destination = (std::filesystem::path(system.homeDirectory()) / "Applications").string();
  // An app the desktop cannot find or start is not installed as the user expects it: a menu
  // entry that could not be written fails the install (and says why in the log), which then
  // leaves the user the app they had, or none.
  const bool installed = system.copyAppBundle(source, destination, [&system](const std::string& installedBundle, bool locked) {
    // An unset `addToDesktop` counts as success, so a system without a desktop step can still
    // install.
    if (!system.addToDesktop || system.addToDesktop(installedBundle, locked)) return true;
    log(LogType::error, "Failed to add the app to the desktop");
    return false;
  });
  completion(installed);
}

// Each lambda holds the shared pointer, so the system lives as long as an effect can still run.
// The administrator check has no scheduler step of its own: it waits for `id` and answers within
// the call. The installations can take long, so they leave the main queue and only their results
// return to it. `quit` never calls its callback, as its `Never` type demands.
InstallerEnvironment makeInstallerEnvironment(std::shared_ptr<const InstallerSystem> system) {
  const auto& global = Scheduler::global();
  const auto& main = Scheduler::main();
  const auto now = Scheduler::When::immediately();
  InstallerEnvironment environment{
      .isUserAdmin = Effect<bool>::named({}, "isUserAdmin(_:run:)",
                                         [system](const Effect<bool>::Callback& callback) { callback(checkIsUserAdmin(*system)); }),
      .installForAllUsers =
          Effect<bool>::named({}, "installForAllUsers(_:run:)",
                              [system](const Effect<bool>::Callback& callback) { installForAllUsers(*system, callback); })
              .observe(global, now)
              .receive(main, now),
      .installForCurrentUser =
          Effect<bool>::named({}, "installForCurrentUser(_:run:)",
                              [system](const Effect<bool>::Callback& callback) { installForCurrentUser(*system, callback); })
              .observe(global, now)
              .receive(main, now),
      .quit = Effect<Never>::named({}, "quit(_:run:)", [system](const Effect<Never>::Callback&) { system->terminate(); }),
  };
  return environment;
}

namespace {

std::string loginName() {
  const passwd* entry = ::getpwuid(::getuid());
  return entry != nullptr && entry->pw_name != nullptr ? entry->pw_name : "";
}

// `HOME` wins over the password database, and an empty `HOME` is treated like an unset one. The
// result is empty when neither source knows the folder.
std::string homeFolder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  const passwd* entry = ::getpwuid(::getuid());
  return entry != nullptr && entry->pw_dir != nullptr ? entry->pw_dir : "";
}

platform::log::LogType logType(shared::InstallLogType type) {
  switch (type) {
    case shared::InstallLogType::info: return LogType::info;
    case shared::InstallLogType::debug: return LogType::debug;
    case shared::InstallLogType::error: return LogType::error;
    // Leaves the switch for the final return, which also covers a value outside the enumeration.
    // Without a default case, compilers can warn when a new log type is not handled.
    case shared::InstallLogType::standard: break;
  }
  return LogType::standard;
}

}  // namespace

std::shared_ptr<const InstallerSystem> InstallerSystem::live() {
  auto system = std::make_shared<InstallerSystem>();
  system->runProcess = [](const std::string& path, const std::optional<std::vector<std::string>>& arguments) {
    return shared::runProcess(path, arguments);
  };
  system->userName = loginName;
  system->bundlePath = [] { return platform::foundation::InfoDictionary::mainBundlePath().parent_path().parent_path().string(); };
  // Captures a copy of the `bundlePath` function and not `system`: a shared pointer stored inside
  // the object it owns would keep that object alive for ever.
  system->blessHelper = [bundlePath = system->bundlePath] {
    installer::bless::BlessOptions options;
    options.log = [](shared::InstallLogType type, const std::string& line) { log(logType(type), line); };
    options.asRoot = ::geteuid() == 0;
#ifdef CORVANE_TEST_HOOKS
    // Test builds install below a root prefix; corvane-bless accepts one only from root.
    if (const char* prefix = std::getenv("CORVANE_ROOT_PREFIX"); prefix != nullptr && options.asRoot) options.rootPrefix = prefix;
#endif
    return installer::bless::blessHelper(bundlePath(), options);
  };
  system->helperClient = PrivilegedHelperClient::shared();
  system->copyAppBundle = [](const std::string& source, const std::string& destination,
                             const std::function<bool(const std::string&, bool)>& finish) {
    shared::CopyAppBundleOptions options;
    options.log = [](shared::InstallLogType type, const std::string& line) { log(logType(type), line); };
    // Passes on the desktop step from `installForCurrentUser`, whose answer decides whether the
    // new copy stays.
    options.finishInstall = finish;
    return shared::copyAppBundle(source, destination, options);
  };
  system->homeDirectory = homeFolder;
  system->addToDesktop = [](const std::string& installedBundle, bool locked) {
    // The identifier comes from the copy just checked against its signature.
    const auto info = platform::foundation::readPlistDictionary(installedBundle + "/Contents/Info.plist");
    std::string identifier;
    // The first key that holds a non-empty text wins: with "a" under the first and "b" under the
    // second, the identifier is "a". A missing, empty or non-text first value falls through to
    // `CFBundleIdentifier`.
    for (const char* key : {"XCCONFIG_PRODUCT_BUNDLE_IDENTIFIER_MACOS", "CFBundleIdentifier"}) {
      if (const auto found = info.find(key); found != info.end() && identifier.empty()) {
        if (const auto* text = std::get_if<std::string>(&found->second)) identifier = *text;
      }
    }
    const std::string data = shared::userDataFolder();
    if (identifier.empty() || data.empty()) {
      log(LogType::error, "No desktop entry: the app's identifier or the user's data folder is unknown");
      // False here fails the whole current-user install, through the finish step given to
      // `copyAppBundle`.
      return false;
    }
    return shared::installDesktopIntegration(
        {identifier, installedBundle}, data, [](shared::InstallLogType type, const std::string& line) { log(logType(type), line); },
        {}, locked);
  };
  system->appBundleName = [] { return configValue(ConfigKey::XCCONFIG_INSTALLER_APP_BUNDLE); };
  system->terminate = [] {
    if (auto* application = QCoreApplication::instance()) {
      // The queued call runs in the application object's thread once its event loop gets to it, so
      // `terminate` returns first and may be called from another thread. Without an application
      // object nothing happens.
      QMetaObject::invokeMethod(application, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
    }
  };
  return system;
}

const InstallerEnvironment& InstallerEnvironment::live() {
  // A function-local static is initialized once even when several threads arrive together, so all
  // callers share one system and one helper client.
  static const InstallerEnvironment environment = makeInstallerEnvironment(InstallerSystem::live());
  return environment;
}

}  // namespace installer
