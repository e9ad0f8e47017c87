// The defaults of the probe host's authentication and volume calls, read from the closest Linux
// sources through the host's own reads and tool runs.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "enclave/Enclave.h"
#include "halvex/Utf8.h"
#include "halvex/probes/Host.h"
#include "platform/device/LocalAuthentication.h"
#include "platform/device/MountTable.h"

namespace halvex {
namespace {

namespace host_device = platform::device;

host_device::FileReader fileReaderOf(const ProbeHost& host) {
  return [&host](const std::string& path) -> std::expected<std::string, host_device::DeviceError> {
    auto contents = host.readFile(path);
    if (!contents) return std::unexpected(host_device::DeviceError{contents.error().text()});
    return std::move(*contents);
  };
}

// Lists folders through the host, so a fixture's tree is seen instead of the machine's. The host
// is held by reference and must outlive the lister.
host_device::DirectoryLister listerOf(const ProbeHost& host) {
  return [&host](const std::string& path) -> std::expected<std::vector<std::string>, host_device::DeviceError> {
    auto names = host.listDirectory(path);
    if (!names) return std::unexpected(host_device::DeviceError{names.error().text()});
    return std::move(*names);
  };
}

// Nothing means the mount table could not be read, which callers keep apart from a table that
// yields no volumes.
std::optional<std::vector<host_device::MountEntry>> mountedVolumes(const ProbeHost& host) {
  const auto table = host.readFile(std::string(host_device::kMountInfoPath));
  if (!table) return std::nullopt;
  return host_device::volumeMounts(host_device::parseMountInfo(*table));
}

// The kind says which member carries the fact; the boolean and the number are only fillers here.
ProbeHost::VolumeFact textFact(std::string text) {
  return ProbeHost::VolumeFact{ProbeHost::VolumeFact::Kind::text, ToValidUtf8(text), false, 0};
}

ProbeHost::VolumeFact booleanFact(bool value) {
  return ProbeHost::VolumeFact{ProbeHost::VolumeFact::Kind::boolean, {}, value, 0};
}

// The label the mounted file system reports for itself; nothing when it keeps none or cannot say.
std::optional<std::string> fileSystemLabel(const std::string& mountPoint) {
  // O_DIRECTORY makes the open fail on anything but a folder, and O_CLOEXEC keeps the descriptor
  // out of tools started meanwhile by other threads.
  const int fd = ::open(mountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  // One byte more than the longest label, all zero, so the text stays terminated even when the
  // label fills FSLABEL_MAX.
  char label[FSLABEL_MAX + 1] = {};
  const int status = ::ioctl(fd, FS_IOC_GETFSLABEL, label);
  ::close(fd);
  // A file system that does not support the request fails here and is treated like one with an
  // empty label.
  if (status != 0 || label[0] == '\0') return std::nullopt;
  return std::string(label, ::strnlen(label, FSLABEL_MAX));
}

}  // namespace

namespace {

host_device::ToolRun toolRunOf(const ProbeHost& host) {
  return [&host](const std::string& path, const std::vector<std::string>& arguments) {
    const ProcessResult result = host.run(path, arguments);
    return host_device::ToolOutput{result.terminationStatus, result.standardOutput, result.standardError};
  };
}

// The bus's address comes from the environment, or else it listens on a well-known socket.
bool systemBusPresent(const ProbeHost& host) {
  // The variable is read from this process's own environment whichever host is asked, while the
  // sockets are looked up through the host. One hit is enough, and later sockets are then not
  // checked.
  bool systemBus = std::getenv("DBUS_SYSTEM_BUS_ADDRESS") != nullptr;
  for (const std::string_view socket : host_device::kSystemBusSocketPaths) {
    systemBus = systemBus || host.fileExists(std::string(socket));
  }
  return systemBus;
}

}  // namespace

ProbeHost::LABiometryType ProbeHost::biometryType() const {
  // The cast carries the number across, so both enums must keep the same values; renumbering one
  // alone would change the answer without a compile error.
  return static_cast<LABiometryType>(host_device::biometryType(toolRunOf(*this), systemBusPresent(*this)));
}

ProbeHost::PolicyAnswer ProbeHost::canEvaluatePolicy(LAPolicy policy) const {
  const host_device::PolicyAnswer answer =
      host_device::canEvaluatePolicy(static_cast<host_device::LAPolicy>(policy), toolRunOf(*this), systemBusPresent(*this));
  PolicyAnswer out{answer.canEvaluate, std::nullopt};
  // The error is filled in only when the device layer gave one, so its absence is passed on as it
  // is.
  if (answer.error) out.error = PolicyError{answer.error->code, ToValidUtf8(answer.error->localizedDescription)};
  return out;
}

std::expected<bool, std::string> ProbeHost::isSecureEnclaveAvailable() const {
  // This asks the enclave library directly and not the host's files or tools, so a fixture root
  // has no influence on the answer. A failure is reduced to its description.
  auto available = enclave::Enclave::isSecureEnclaveAvailable();
  if (!available) return std::unexpected(available.error().localizedDescription());
  return *available;
}

std::optional<std::vector<std::string>> ProbeHost::mountedVolumeURLs() const {
  const auto volumes = mountedVolumes(*this);
  if (!volumes) return std::nullopt;
  std::vector<std::string> urls;
  // Despite the name, these are mount points from the mount table, the same field that
  // diskDescription compares with its argument.
  for (const auto& volume : *volumes) urls.push_back(ToValidUtf8(volume.mountPoint));
  return urls;
}

std::optional<ProbeHost::DiskDescription> ProbeHost::diskDescription(const std::string& volumeURL) const {
  const auto volumes = mountedVolumes(*this);
  if (!volumes) return std::nullopt;
  // The comparison is exact: "/home/" does not find a volume mounted at "/home".
  const auto volume = std::find_if(volumes->begin(), volumes->end(),
                                   [&](const host_device::MountEntry& entry) { return entry.mountPoint == volumeURL; });
  if (volume == volumes->end()) return std::nullopt;
  const auto facts = host_device::blockDeviceFacts(*volume, fileReaderOf(*this), listerOf(*this));
  DiskDescription description;
  // A key is added only when its fact is known, so a missing key means unknown, while a stored
  // false is a definite no.
  if (facts.label) description.emplace("DAVolumeName", textFact(*facts.label));
  if (facts.encrypted) description.emplace("DAMediaEncrypted", booleanFact(*facts.encrypted));
  if (facts.removable) description.emplace("DAMediaRemovable", booleanFact(*facts.removable));
  return description;
}

std::optional<ProbeHost::VolumeFact> ProbeHost::volumeResourceValue(const std::string& volumeURL,
                                                                    std::string_view key) const {
  // Only the machine's own file system has live mount points to ask.
  const auto* rooted = dynamic_cast<const RootedHost*>(this);
  // The cast gives null for a host that is not a RootedHost. A host rooted in a fixture stops here
  // too, so the running machine's labels do not mix with fixture data.
  if (rooted == nullptr || rooted->root() != "/") return std::nullopt;
  if (key == "NSURLVolumeNameKey") {
    if (auto label = fileSystemLabel(volumeURL)) return textFact(std::move(*label));
  }
  return std::nullopt;
}

std::optional<ProcessResult> ProbeHost::toolAnsweredInProcess(
    const std::string& launchPath, const std::optional<std::vector<std::string>>& arguments) const {
  // Only the single argument "status" matches. Absent arguments or an extra one give nothing, and
  // LiveHost::run then goes to the real runner.
  if (launchPath != "/usr/bin/fdesetup" || arguments != std::vector<std::string>{"status"}) return std::nullopt;
  const auto encrypted = host_device::rootOnDmCrypt(fileReaderOf(*this), listerOf(*this));
  if (!encrypted) {
    // Status 1 says the tool ran and failed; -1 would read as a tool that could not be started.
    return ProcessResult(1, "", "Cannot tell whether the root file system is encrypted.\n");
  }
  return ProcessResult(0, *encrypted ? "FileVault is On.\n" : "FileVault is Off.\n", "");
}

}  // namespace halvex
