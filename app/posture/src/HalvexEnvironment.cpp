/*
 * Builds the record of posture operations as labelled effects, either live ones that query the
 * machine or fake ones that return fixed values. Building a record reads nothing, because each
 * probe sits inside a callable that runs when its effect runs. Live probes go mainly through the
 * host's files, commands and policy checks, and hand on plain raw values that the reducer's
 * converters later turn into record types. The two network operations share the process's one
 * monitor. A live record keeps a pointer to its host, so the host has to outlive the record and
 * its effects.
 */
#include "app/posture/HalvexEnvironment.h"

#include <pwd.h>
#include <unistd.h>

#include "app/posture/PostureReaders.h"
#include "halvex/probes/DetectedApps.h"
#include "halvex/probes/HardwareIdentifiers.h"
#include "halvex/probes/OperatingSystem.h"
#include "halvex/probes/Process.h"
#include "halvex/probes/Volumes.h"
#include "platform/device/PowerSupply.h"
#include "platform/device/SmbConf.h"

namespace app::posture {
namespace {

using halvex::ProbeHost;

// An effect labelled with the field's name that emits `read()` once per run.
template <class T, class Read>
architecture::Effect<T> reading(std::string_view function, Read read) {
  // The callable is moved into the effect and called inside the run, so running the same effect
  // again reads the machine afresh instead of repeating an earlier value.
  return architecture::Effect<T>::named({}, function, [read = std::move(read)](const auto& callback) { callback(read()); });
}

// The login name of the user this process runs as; "" when the user database has no entry.
std::string currentUserName() {
  // The lookup uses the effective user id, so a process running under another identity reports
  // that identity's name. The entry points to storage that a later lookup may overwrite, which is
  // why the name is copied into a string before returning.
  const passwd* entry = ::getpwuid(::geteuid());
  return entry && entry->pw_name ? std::string(entry->pw_name) : std::string();
}

// Asks the system tool for the assessment status and answers true for one exact first line of
// output. A non-zero exit, empty output or any other wording all read as false, so false can also
// mean that the status could not be determined.
bool gatekeeperEnabled(const ProbeHost& host) {
  const auto result = host.run("/usr/sbin/spctl", std::vector<std::string>{"--status"});
  if (result.terminationStatus != 0) return false;
  const auto lines = halvex::lines(result.standardOutput);
  // The emptiness test has to come first, since front() on an empty list is undefined.
  return !lines.empty() && lines.front() == "assessments enabled";
}

// Has the id tool print the group names of the given user and leaves the matching to
// listsAdministratorGroup. If the command fails, for example because the name is unknown, the user
// counts as not being an administrator.
bool userIsAdministrator(const ProbeHost& host, const std::string& name) {
  const auto result = host.run("/usr/bin/id", std::vector<std::string>{"-Gn", name});
  return result.terminationStatus == 0 && listsAdministratorGroup(result.standardOutput);
}

VersionInfo versionInfo(const ProbeHost& host) {
  const auto version = host.operatingSystemVersion();
  // The first three values share one type, so their order has to follow VersionInfo; a swap would
  // still compile. A build that cannot be read becomes an empty string instead of failing the
  // whole operation.
  return {version.majorVersion, version.minorVersion, version.patchVersion,
          halvex::ProcessInfo::build(host).value_or("")};
}

// Produces one entry for each mounted volume, in the order the host lists them.
std::vector<DiskInfo> disks(const ProbeHost& host) {
  std::vector<DiskInfo> out;
  const auto urls = host.mountedVolumeURLs();
  // A host that cannot list its volumes gives the same empty result as a host with none, so
  // callers cannot tell the two apart.
  if (!urls) return out;
  for (const std::string& url : *urls) {
    const halvex::Volume volume(url, host);
    // Each description value is optional on its own. A volume lacking one, such as a name, is
    // still listed with that slot empty.
    out.emplace_back(volume.descriptionValueFor<std::string>(halvex::DiskDescriptionKey::name),
                     volume.descriptionValueFor<bool>(halvex::DiskDescriptionKey::isEncrypted),
                     volume.descriptionValueFor<bool>(halvex::DiskDescriptionKey::isRemovable));
  }
  return out;
}

// The watch is asked about only on systems of version 10.15.0 or later.
bool watchSupported(const ProbeHost& host) {
  const auto v = host.operatingSystemVersion();
  // Tuples compare from left to right, so a later part counts only when the earlier ones are
  // equal: 10.14.6 fails because 14 is below 15, while 11.0.0 passes on its major version alone.
  return std::tuple(v.majorVersion, v.minorVersion, v.patchVersion) >= std::tuple(10, 15, 0);
}

// Runs the policy checks one after another and packs them by position. All four results are bools,
// so the order in the return must match AuthenticationMethods, as the compiler would not notice a
// swap.
AuthenticationMethods enrolledMethods(const ProbeHost& host) {
  const bool password = isPasswordEnrolled(host);
  const bool face = isFaceIDEnrolled(host);
  const bool fingerprint = isTouchIDEnrolled(host);
  // The short circuit keeps the watch check from being made on systems that are too old for it;
  // they report false.
  const bool watch = watchSupported(host) && isWatchEnrolled(host);
  return {password, face, fingerprint, watch};
}

// Reads the power supply through the host's file and directory access and reduces it to a charging
// flag and a percentage.
BatteryInfo battery(const ProbeHost& host) {
  const auto description = platform::device::readBattery(fileReaderOf(host), directoryListerOf(host));
  // Without a battery description both values stay empty, which keeps "no reading" distinct from a
  // battery that is not charging or stands at zero.
  if (!description) return {std::nullopt, std::nullopt};
  // A missing current capacity is counted as 0, whereas the maximum capacity is passed on as it
  // was read, leaving its handling to batteryPercentage.
  return {description->isCharging,
          platform::device::batteryPercentage(description->currentCapacity.value_or(0), description->maxCapacity)};
}

}  // namespace

HalvexEnvironment HalvexEnvironment::live(const ProbeHost& host) {
  // The effects copy this pointer, not the host, so they may be copied freely but none may run
  // after the host is gone.
  const ProbeHost* h = &host;
  using FileVault = std::optional<halvex::Halvex_v2::Hardware::FileVaultStatus>;
  // Designated initializers must follow the declaration order of the members, so a new operation
  // goes at the same place here, in fake() and in the struct. The user name and the administrator
  // check each look up the current user for themselves, so neither depends on the other having
  // run.
  return HalvexEnvironment{
      .getFirewallInfo = reading<halvex::LooseDictionary>("getFirewallInfo(_:run:)",
                                                          [h] { return readPropertyList(*h, kFirewallPlistPath); }),
      .getXProtectInfo = reading<halvex::LooseDictionary>("getXProtectInfo(_:run:)",
                                                          [h] { return readPropertyList(*h, kXProtectPlistPath); }),
      .getMRTInfo = reading<halvex::LooseDictionary>(
          "getMRTInfo(_:run:)",
          [h] { return readFirstPropertyList(*h, std::vector<std::string>(std::begin(kMRTPlistPaths), std::end(kMRTPlistPaths))); }),
      .isGateKeeperEnabled = reading<bool>("isGateKeeperEnabled(_:run:)", [h] { return gatekeeperEnabled(*h); }),
      .getVersionInfo = reading<VersionInfo>("getVersionInfo(_:run:)", [h] { return versionInfo(*h); }),
      .getUsername = reading<std::string>("getUsername(_:run:)", [] { return currentUserName(); }),
      .isUserAdmin = reading<bool>("isUserAdmin(_:run:)", [h] { return userIsAdministrator(*h, currentUserName()); }),
      .isFileVaultOn = reading<FileVault>("isFileVaultOn(_:run:)",
                                          [h]() -> FileVault {
                                            // A status that cannot be determined becomes the
                                            // explicit unknown value, so the optional emitted here
                                            // is always filled.
                                            return halvex::getFileVaultStatus(*h).value_or(
                                                halvex::Halvex_v2::Hardware::FileVaultStatus::unknown);
                                          }),
      .getDisks = reading<std::vector<DiskInfo>>("getDisks(_:run:)", [h] { return disks(*h); }),
      .getModel = reading<std::string>("getModel(_:run:)", [h] { return halvex::model(*h); }),
      .getEnrolledAuthenticationMethods = reading<AuthenticationMethods>("getEnrolledAuthenticationMethods(_:run:)",
                                                                         [h] { return enrolledMethods(*h); }),
      .getEnabledBiometrics = reading<BiometricsInfo>("getEnabledBiometrics(_:run:)",
                                                      [h] {
                                                        // These are the same two checks that enrolledMethods
                                                        // makes, but asked again here, because each
                                                        // operation runs independently. The face result
                                                        // comes first, as BiometricsInfo expects.
                                                        const bool face = isFaceIDEnrolled(*h);
                                                        return BiometricsInfo{face, isTouchIDEnrolled(*h)};
                                                      }),
      .isSecureEnclaveAvailable = reading<bool>("isSecureEnclaveAvailable(_:run:)",
                                                [h] {
                                                  const auto available = h->isSecureEnclaveAvailable();
                                                  // The host may give no answer at all; that is
                                                  // reported as false, the same as a definite no.
                                                  return available && *available;
                                                }),
      .getBatteryInformation = reading<BatteryInfo>("getBatteryInformation(_:run:)", [h] { return battery(*h); }),
      .startNetworkTypeUpdates = architecture::Effect<architecture::Never>::named(
          {}, "startNetworkTypeUpdates(_:run:)", [](const auto&) { (void)NetworkMonitor::shared(); }),
      .getNetworkType = reading<NetworkType::Status>(
          "getNetworkType(_:run:)", [h] { return networkStatus(NetworkMonitor::shared().currentPath(*h)); }),
      .getMemoryInformation = reading<MemoryStats>("getMemoryInformation(_:run:)", [h] { return currentMemoryStats(*h); }),
      .getHostName = reading<std::string>("getHostName(_:run:)", [h] { return h->hostName(); }),
      .getDomainName = reading<std::optional<std::string>>(
          "getDomainName(_:run:)", [h] { return platform::device::readWorkgroup(fileReaderOf(*h)); }),
      .getDetectedApps = reading<std::vector<halvex::DetectedApp>>("getDetectedApps(_:run:)",
                                                                   [h] { return halvex::detectApps(*h); }),
      .getHardwareUUID = reading<std::optional<std::string>>("getHardwareUUID(_:run:)",
                                                             [h] { return halvex::fetchHardwareUUID(*h); }),
      .getHardwareSerialNum = reading<std::optional<std::string>>("getHardwareSerialNum(_:run:)",
                                                                  [h] { return halvex::fetchHardwareSerialNumber(*h); }),
  };
}

const HalvexEnvironment& HalvexEnvironment::live() {
  // The static local is initialised once, even when several threads arrive together, and later
  // calls return the same record. Its effects go on using the host from liveHost(), which
  // therefore has to last as long as they can run.
  static const HalvexEnvironment record = live(halvex::liveHost());
  return record;
}

// Gives the same operations under the same labels as the live record, but with constant results
// that touch neither the host nor the network monitor.
HalvexEnvironment HalvexEnvironment::fake() {
  using FileVault = std::optional<halvex::Halvex_v2::Hardware::FileVaultStatus>;
  // The values are neutral: empty lists and texts, false flags, zero versions and memory, an
  // unknown FileVault status and an offline network. Starting network updates does nothing and
  // emits nothing.
  return HalvexEnvironment{
      .getFirewallInfo = reading<halvex::LooseDictionary>("getFirewallInfo(_:run:)", [] { return halvex::LooseDictionary{}; }),
      .getXProtectInfo = reading<halvex::LooseDictionary>("getXProtectInfo(_:run:)", [] { return halvex::LooseDictionary{}; }),
      .getMRTInfo = reading<halvex::LooseDictionary>("getMRTInfo(_:run:)", [] { return halvex::LooseDictionary{}; }),
      .isGateKeeperEnabled = reading<bool>("isGateKeeperEnabled(_:run:)", [] { return false; }),
      .getVersionInfo = reading<VersionInfo>("getVersionInfo(_:run:)", [] { return VersionInfo{0, 0, 0, ""}; }),
      .getUsername = reading<std::string>("getUsername(_:run:)", [] { return std::string(); }),
      .isUserAdmin = reading<bool>("isUserAdmin(_:run:)", [] { return false; }),
      .isFileVaultOn = reading<FileVault>("isFileVaultOn(_:run:)",
                                          [] { return FileVault(halvex::Halvex_v2::Hardware::FileVaultStatus::unknown); }),
      .getDisks = reading<std::vector<DiskInfo>>("getDisks(_:run:)", [] { return std::vector<DiskInfo>{}; }),
      .getModel = reading<std::string>("getModel(_:run:)", [] { return std::string(); }),
      .getEnrolledAuthenticationMethods = reading<AuthenticationMethods>(
          "getEnrolledAuthenticationMethods(_:run:)", [] { return AuthenticationMethods{false, false, false, false}; }),
      .getEnabledBiometrics = reading<BiometricsInfo>("getEnabledBiometrics(_:run:)", [] { return BiometricsInfo{false, false}; }),
      .isSecureEnclaveAvailable = reading<bool>("isSecureEnclaveAvailable(_:run:)", [] { return false; }),
      .getBatteryInformation = reading<BatteryInfo>("getBatteryInformation(_:run:)",
                                                    [] { return BatteryInfo{std::nullopt, std::nullopt}; }),
      .startNetworkTypeUpdates =
          architecture::Effect<architecture::Never>::named({}, "startNetworkTypeUpdates(_:run:)", [](const auto&) {}),
      .getNetworkType = reading<NetworkType::Status>("getNetworkType(_:run:)", [] { return NetworkType::Status::offline; }),
      .getMemoryInformation = reading<MemoryStats>("getMemoryInformation(_:run:)", [] { return MemoryStats{}; }),
      .getHostName = reading<std::string>("getHostName(_:run:)", [] { return std::string(); }),
      .getDomainName = reading<std::optional<std::string>>("getDomainName(_:run:)", [] { return std::optional<std::string>(); }),
      .getDetectedApps = reading<std::vector<halvex::DetectedApp>>("getDetectedApps(_:run:)",
                                                                   [] { return std::vector<halvex::DetectedApp>{}; }),
      .getHardwareUUID = reading<std::optional<std::string>>("getHardwareUUID(_:run:)", [] { return std::optional<std::string>(); }),
      .getHardwareSerialNum = reading<std::optional<std::string>>("getHardwareSerialNum(_:run:)",
                                                                  [] { return std::optional<std::string>(); }),
  };
}

}  // namespace app::posture
