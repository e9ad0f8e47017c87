/*
 * Answers posture questions by asking a ProbeHost for files, directory listings and policy checks.
 * Two adapters wrap the host as the callbacks that the device library expects, and the memory and
 * network readings go through them. Enrolment answers combine the host's policy result with
 * specific error codes. Property lists end up as loose dictionaries, empty when there is nothing
 * to parse, which is the form the record builders take.
 */
#include "app/posture/PostureReaders.h"

#include <algorithm>

#include "platform/device/Groups.h"
#include "platform/device/MemInfo.h"
#include "platform/foundation/PropertyList.h"
#include "shared/AdministratorGroups.h"

namespace app::posture {
namespace {

using halvex::ProbeHost;

// A property-list value in the record's loose form. Values the property-list reader does not
// keep (dates, data, arrays, dictionaries) become the null marker.
halvex::LooseValue looseValue(const platform::foundation::PlistValue& value) {
  if (const auto* text = std::get_if<std::string>(&value)) return halvex::LooseValue(*text);
  if (const auto* number = std::get_if<platform::foundation::PlistNumber>(&value)) {
    // The visit passes on the number in the type it was parsed to, so an integer isn't turned into
    // a floating-point value on the way.
    return std::visit([](auto n) { return halvex::LooseValue(n); }, number->value);
  }
  return halvex::LooseValue(nullptr);
}

halvex::LooseDictionary parsedPropertyList(std::string_view bytes) {
  halvex::LooseDictionary out;
  // Bytes that don't parse to a dictionary, such as a list whose top level is an array, leave the
  // result empty.
  if (const auto dictionary = platform::foundation::parsePlistDictionary(bytes)) {
    for (const auto& [key, value] : *dictionary) out.emplace(key, looseValue(value));
  }
  return out;
}

}  // namespace

// The returned reader holds the host by reference, so it must not be kept longer than the host.
platform::device::FileReader fileReaderOf(const ProbeHost& host) {
  return [&host](const std::string& path) -> std::expected<std::string, platform::device::DeviceError> {
    auto contents = host.readFile(path);
    // Only the text of the host's error survives, because the device library has its own error
    // type.
    if (!contents) return std::unexpected(platform::device::DeviceError{contents.error().text()});
    return std::move(*contents);
  };
}

// Holds the host by reference, with the same lifetime rule as fileReaderOf.
platform::device::DirectoryLister directoryListerOf(const ProbeHost& host) {
  return [&host](const std::string& path) -> std::expected<std::vector<std::string>, platform::device::DeviceError> {
    auto names = host.listDirectory(path);
    if (!names) return std::unexpected(platform::device::DeviceError{names.error().text()});
    return std::move(*names);
  };
}

MemoryStats currentMemoryStats(const ProbeHost& host) {
  // The total is asked of the running machine, while the free amount is read from the host's
  // files. A host rooted in an empty directory therefore gives a real total and 0 free bytes.
  return MemoryStats{platform::device::physicalMemoryBytes(), platform::device::freeMemoryBytes(fileReaderOf(host))};
}

NetworkMonitor& NetworkMonitor::shared() {
  // Created once, thread-safely, and never released.
  static NetworkMonitor* const monitor = new NetworkMonitor();
  // As the object is never destroyed, code that runs during static destruction can still use it.
  return *monitor;
}

platform::device::NetworkPath NetworkMonitor::currentPath(const ProbeHost& host) const {
  // The path is read anew on each call; nothing is kept between calls.
  return platform::device::readNetworkPath(fileReaderOf(host), directoryListerOf(host));
}

NetworkType::Status networkStatus(const platform::device::NetworkPath& path) {
  using platform::device::InterfaceKind;
  // The order is a ranking: a satisfied path that uses both wifi and ethernet reports wifi. An
  // unsatisfied path is offline whatever interfaces it has.
  if (!path.satisfied()) return NetworkType::Status::offline;
  if (path.uses(InterfaceKind::wifi)) return NetworkType::Status::wifi;
  if (path.uses(InterfaceKind::cellular)) return NetworkType::Status::cellular;
  if (path.uses(InterfaceKind::ethernet)) return NetworkType::Status::ethernet;
  if (path.uses(InterfaceKind::loopback)) return NetworkType::Status::loopback;
  return NetworkType::Status::unknown;
}

namespace {

// Whether the answer carries the policy check's own error with `code`.
bool hasErrorCode(const ProbeHost::PolicyAnswer& answer, int code) {
  // Both optionals are checked before the code is read, so an answer without an error, or an error
  // without a code, matches nothing.
  return answer.error && answer.error->code && *answer.error->code == code;
}

// These follow the LAError codes of the LocalAuthentication framework and are compared with the
// code in the host's answer.
constexpr int kPasscodeNotSet = -5;
constexpr int kBiometryNotEnrolled = -7;
constexpr int kWatchNotAvailable = -11;

bool biometryEnrolled(const ProbeHost& host, ProbeHost::LABiometryType type) {
  const auto answer = host.canEvaluatePolicy(ProbeHost::LAPolicy::deviceOwnerAuthenticationWithBiometrics);
  // Only the not-enrolled code settles the answer here. After any other result the host's biometry
  // type decides, so a host with one type is enrolled for face or touch, not both.
  if (hasErrorCode(answer, kBiometryNotEnrolled)) return false;
  return host.biometryType() == type;
}

}  // namespace

bool isPasswordEnrolled(const ProbeHost& host) {
  const auto answer = host.canEvaluatePolicy(ProbeHost::LAPolicy::deviceOwnerAuthentication);
  // Both conditions must hold: an answer that can be evaluated but carries the passcode code still
  // counts as not enrolled.
  return answer.canEvaluate && !hasErrorCode(answer, kPasscodeNotSet);
}

bool isFaceIDEnrolled(const ProbeHost& host) { return biometryEnrolled(host, ProbeHost::LABiometryType::faceID); }

bool isTouchIDEnrolled(const ProbeHost& host) { return biometryEnrolled(host, ProbeHost::LABiometryType::touchID); }

bool isWatchEnrolled(const ProbeHost& host) {
  const auto answer = host.canEvaluatePolicy(ProbeHost::LAPolicy::deviceOwnerAuthenticationWithWatch);
  return answer.canEvaluate && !hasErrorCode(answer, kWatchNotAvailable);
}

bool listsAdministratorGroup(std::string_view idOutput) {
  // Groups are compared as whole names after splitting, so "_lpadmin" doesn't count as "admin".
  // Empty output gives false.
  const auto groups = platform::device::splitGroupNames(idOutput);
  return std::any_of(groups.begin(), groups.end(), [](const std::string& group) { return shared::isAdministratorGroup(group); });
}

halvex::LooseDictionary readPropertyList(const ProbeHost& host, const std::string& path) {
  const auto bytes = host.readFile(path);
  // An unreadable file gives the same empty dictionary as one that doesn't parse, so callers can't
  // tell the two apart.
  if (!bytes) return {};
  return parsedPropertyList(*bytes);
}

halvex::LooseDictionary readFirstPropertyList(const ProbeHost& host, const std::vector<std::string>& paths) {
  // Every path is read; the first that exists is the one parsed.
  std::optional<std::string> first;
  for (const std::string& path : paths) {
    auto bytes = host.readFile(path);
    // The check on `first` keeps a later file from replacing an earlier one. If the kept file
    // doesn't parse, the result is empty; later paths are not tried.
    if (bytes && !first) first = std::move(*bytes);
  }
  return first ? parsedPropertyList(*first) : halvex::LooseDictionary{};
}

}  // namespace app::posture
