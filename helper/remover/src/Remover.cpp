/*
 * Turns the paths and the systemd flag into a complete list of commands, then runs that list in
 * order and folds the exit statuses into one result. The pid file is read while the list is built,
 * so deleting it later cannot affect the choice to signal. Programs and process lookups go through
 * functions in the environment, which tests can replace.
 */
#include "helper/remover/Remover.h"

#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "shared/Process.h"

namespace helper::remover {
namespace {

}  // namespace

// Nothing is quoted, so an argument holding a space reads like two; the runner gets the vector
// itself and is not affected.
std::string Command::line() const {
  std::string text = executable;
  for (const auto& argument : arguments) text += " " + argument;
  return text;
}

std::vector<Command> removalCommands(const RemoverEnvironment& environment) {
  const auto& paths = environment.paths;
  std::vector<Command> commands;
  if (environment.systemd) {
    // The socket goes first: while it still listens, a new connection could start the service
    // again.
    commands.push_back({"/bin/systemctl", {"stop", std::string(shared::kSocketUnitName)}});
    commands.push_back({"/bin/systemctl", {"stop", std::string(shared::kServiceUnitName)}});
  } else if (auto pid = shared::readPidFile(paths.pidFile());
             pid && environment.executableOf && environment.executableOf(*pid) == paths.helperProgram()) {
    commands.push_back({"/bin/kill", {"-TERM", std::to_string(*pid)}});
  }
  // With -f a file that is already missing is no failure, so a removal can be repeated.
  commands.push_back({"/bin/rm", {"-f", paths.socketUnit()}});
  commands.push_back({"/bin/rm", {"-f", paths.serviceUnit()}});
  commands.push_back({"/bin/rm", {"-f", paths.helperProgram()}});
  if (environment.systemd) {
    // Comes after the unit files are deleted, since an earlier reload would read them again.
    commands.push_back({"/bin/systemctl", {"daemon-reload"}});
  } else {
    commands.push_back({"/bin/rm", {"-f", paths.pidFile()}});
    commands.push_back({"/bin/rm", {"-f", paths.socket()}});
  }
  return commands;
}

bool removeInstallerHelper(const RemoverEnvironment& environment) {
  auto log = [&](shared::InstallLogType type, const std::string& text) {
    if (environment.log) environment.log(type, text);
  };
  log(shared::InstallLogType::standard, "Removing installer privileged helper");
  bool success = true;
  for (const auto& command : removalCommands(environment)) {
    const std::string line = command.line();
    log(shared::InstallLogType::debug, "Running: " + line);
    const auto [status, output, error] = environment.run(command.executable, command.arguments);
    if (status != 0) {
      success = false;
      log(shared::InstallLogType::error, "Command failed: " + line + ": " + error);
    }
  }
  log(shared::InstallLogType::standard, std::string("Finished ") + (success ? "successfully" : "with errors"));
  return success;
}

RemoverEnvironment liveRemoverEnvironment(std::string rootPrefix, shared::InstallLog log) {
  RemoverEnvironment environment;
  // Must come before the move below takes the prefix. A negative sd_booted() result, an error,
  // counts as no systemd.
  environment.systemd = rootPrefix.empty() && ::sd_booted() > 0;
  environment.paths.prefix = std::move(rootPrefix);
  environment.log = std::move(log);
  environment.run = [](const std::string& executable, const std::vector<std::string>& arguments) {
    return shared::runProcess(executable, arguments);
  };
  environment.executableOf = [](pid_t pid) {
    std::error_code error;
    auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
    return error ? std::string() : target.string();
  };
  return environment;
}

}  // namespace helper::remover
