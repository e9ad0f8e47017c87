/*
 * Gives the probes their view of a machine: tool runs go through a runner, and file reads through
 * a host that resolves paths under a root directory. The DMI and OS version answers in the base
 * class are built on the host's own readFile, so a host rooted in a fixture directory changes them
 * too. RootedHost::readFile returns bytes as stored, while readText, directory names and tool
 * output are made valid UTF-8. LiveHost is the same host rooted at "/", with its own run and
 * hostName.
 */
#include "halvex/probes/Host.h"

#include <algorithm>
#include <system_error>

#include "halvex/Utf8.h"
#include "platform/device/Dmi.h"
#include "platform/device/Files.h"
#include "platform/device/HostName.h"
#include "platform/device/OsRelease.h"

namespace halvex {
namespace {

// The host's own reads, in the form the device layer takes.
platform::device::FileReader readerOf(const ProbeHost& host) {
  // The lambda holds the host by reference, so the reader must not outlive it; the callers here
  // pass it straight into one device-layer call.
  return [&host](const std::string& path) -> std::expected<std::string, platform::device::DeviceError> {
    auto contents = host.readFile(path);
    if (!contents) return std::unexpected(platform::device::DeviceError{contents.error().text()});
    return std::move(*contents);
  };
}

// A device-layer error about `real`, told in terms of the path the probe asked for, not of where
// a test keeps its fixture.
HalvexError asProbePathError(const platform::device::DeviceError& error, const std::filesystem::path& real,
                             const std::string& probePath) {
  // With the root "/tmp/fx", "/tmp/fx/etc/os-release" in the message becomes "/etc/os-release".
  // Only the first occurrence is replaced, and a message without the path is kept as it is.
  std::string message = error.message;
  if (const auto at = message.find(real.string()); at != std::string::npos) {
    message.replace(at, real.string().size(), probePath);
  }
  // Converting comes after the replacement because the search compares raw path bytes, which the
  // conversion could alter.
  return HalvexError::description(ToValidUtf8(message));
}

HalvexError notAbsolute(std::string_view kind, const std::string& path) {
  return HalvexError::description("The " + std::string(kind) + " \"" + ToValidUtf8(path) +
                                  "\" couldn't be read: not an absolute path");
}

ProcessResult validated(ProcessResult result) {
  result.standardOutput = ToValidUtf8(result.standardOutput);
  result.standardError = ToValidUtf8(result.standardError);
  return result;
}

}  // namespace

// ---- Tool runners ----

ProcessResult LiveToolRunner::run(const std::string& launchPath,
                                  const std::optional<std::vector<std::string>>& arguments) const {
  return Process::execute(launchPath, arguments);
}

void FakeToolRunner::record(std::string launchPath, std::optional<std::vector<std::string>> arguments,
                            ProcessResult result) {
  std::lock_guard lock(mutex_);
  recordings_.emplace_back(Call{std::move(launchPath), std::move(arguments)}, std::move(result));
}

ProcessResult FakeToolRunner::run(const std::string& launchPath,
                                  const std::optional<std::vector<std::string>>& arguments) const {
  std::lock_guard lock(mutex_);
  Call call{launchPath, arguments};
  // Logged before the lookup, so calls() also shows runs that had no recording.
  calls_.push_back(call);
  // The search starts at the oldest recording, so a second recording for an equal call is never
  // reached.
  const auto found = std::find_if(recordings_.begin(), recordings_.end(),
                                  [&](const auto& recording) { return recording.first == call; });
  if (found == recordings_.end()) {
    // Status -1 stands for a tool that could not be started; Software::isGatekeeperEnabled skips
    // such a result.
    return ProcessResult(-1, "", "The tool \"" + launchPath + "\" couldn't be launched: No such file or directory");
  }
  return found->second;
}

std::vector<FakeToolRunner::Call> FakeToolRunner::calls() const {
  std::lock_guard lock(mutex_);
  // The copy is made while the lock is still held, so the caller can read it while other threads
  // go on running tools.
  return calls_;
}

// ---- ProbeHost: the platform calls, read from the Linux sources ----

std::expected<std::string, HalvexError> ProbeHost::readText(const std::string& path) const {
  auto bytes = readFile(path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return ToValidUtf8(*bytes);
}

std::optional<std::string> ProbeHost::platformExpertProperty(std::string_view key) const {
  platform::device::DmiField field;
  // These spellings must match the key constants in HardwareIdentifierValue.h; a key that differs
  // gets nothing, which callers see as a failed read.
  if (key == "IOPlatformUUID") {
    field = platform::device::DmiField::productUuid;
  } else if (key == "IOPlatformSerialNumber") {
    field = platform::device::DmiField::productSerial;
  } else {
    return std::nullopt;
  }
  auto value = platform::device::readDmi(field, readerOf(*this));
  if (!value) return std::nullopt;
  return ToValidUtf8(*value);
}

std::optional<std::string> ProbeHost::sysctlString(std::string_view name) const {
  // The DMI product name stands in for this one name. Sysctl::valueFor turns a missing answer into
  // an empty string, while deviceTypeSection reports it as an error.
  if (name != "hw.model") return std::nullopt;
  auto value = platform::device::readDmi(platform::device::DmiField::productName, readerOf(*this));
  if (!value) return std::nullopt;
  return ToValidUtf8(*value);
}

OperatingSystemVersion ProbeHost::operatingSystemVersion() const {
  const auto version = platform::device::readOsVersion(readerOf(*this));
  return OperatingSystemVersion{version.major, version.minor, version.patch};
}

std::string ProbeHost::operatingSystemVersionString() const {
  return ToValidUtf8(platform::device::versionString(platform::device::readOsVersion(readerOf(*this))));
}

// ---- RootedHost ----

RootedHost::RootedHost(std::filesystem::path root, std::shared_ptr<const ToolRunner> runner,
                       std::string hostName)
    : root_(std::move(root)), runner_(std::move(runner)), hostName_(std::move(hostName)) {}

std::optional<std::filesystem::path> RootedHost::mapped(const std::string& path) const {
  const std::filesystem::path probePath = std::filesystem::path(path).lexically_normal();
  // Only absolute paths name something; normalising an absolute path drops every ".." that
  // would climb above "/", so the result stays inside the root.
  if (!probePath.is_absolute()) return std::nullopt;
  // The leading slash has to go first: joining an absolute path with "/" would discard root_. With
  // the root "/tmp/fx", "/etc/../etc/hosts" becomes "/tmp/fx/etc/hosts".
  return root_ / probePath.relative_path();
}

std::expected<std::string, HalvexError> RootedHost::readFile(const std::string& path) const {
  const auto real = mapped(path);
  if (!real) return std::unexpected(notAbsolute("file", path));
  auto contents = platform::device::readFile(*real);
  if (!contents) return std::unexpected(asProbePathError(contents.error(), *real, path));
  return std::move(*contents);
}

bool RootedHost::fileExists(const std::string& path) const {
  const auto real = mapped(path);
  if (!real) return false;
  // With an error code the check does not throw, and a path whose status cannot be determined
  // counts as absent.
  std::error_code ec;
  return std::filesystem::exists(*real, ec) && !ec;
}

std::expected<std::vector<std::string>, HalvexError> RootedHost::listDirectory(const std::string& path) const {
  const auto real = mapped(path);
  if (!real) return std::unexpected(notAbsolute("folder", path));
  auto names = platform::device::listDirectory(*real);
  if (!names) return std::unexpected(asProbePathError(names.error(), *real, path));
  for (std::string& name : *names) name = ToValidUtf8(name);
  return std::move(*names);
}

ProcessResult RootedHost::run(const std::string& launchPath,
                              const std::optional<std::vector<std::string>>& arguments) const {
  return validated(runner_->run(launchPath, arguments));
}

std::string RootedHost::hostName() const { return hostName_; }

// ---- LiveHost ----

LiveHost::LiveHost() : RootedHost("/", std::make_shared<LiveToolRunner>(), "") {}

ProcessResult LiveHost::run(const std::string& launchPath,
                            const std::optional<std::vector<std::string>>& arguments) const {
  // Tools that Linux lacks but the probes ask for are answered in process here, before the
  // real runner is asked.
  if (auto answer = toolAnsweredInProcess(launchPath, arguments)) return validated(std::move(*answer));
  return RootedHost::run(launchPath, arguments);
}

std::string LiveHost::hostName() const {
  auto name = platform::device::hostName();
  // A name that cannot be read becomes an empty string, so callers cannot tell it from an empty
  // name.
  return name ? ToValidUtf8(*name) : std::string();
}

const ProbeHost& liveHost() {
  // Built on the first call, once even when several threads arrive together, and shared by all
  // callers afterwards.
  static const LiveHost host;
  return host;
}

}  // namespace halvex
