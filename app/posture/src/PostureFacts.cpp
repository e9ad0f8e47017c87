/*
 * Converts the plain values gathered by the posture readers into the member types of the Halvex_v2
 * record. The builders touch no files or tools and don't depend on one another, so they can be
 * called in any order. Where the source has details without a field of their own, they travel as
 * loose properties in a Metadata stamped with the current MetadataClock time; elsewhere a default
 * Metadata is passed. Unknown input is either left out or turned into a fixed fallback, so a
 * failed reading still gives a valid member.
 */
#include "app/posture/PostureFacts.h"

#include "halvex/model/MetadataClock.h"

namespace app::posture {
namespace {

using halvex::Halvex_v2;
using OS = Halvex_v2::OS;
using Hardware = Halvex_v2::Hardware;

// The time is taken from MetadataClock, so a replaced clock, like the fixed one in the reducer
// tests, decides the stamp.
Halvex_v2::Metadata withProperties(const halvex::LooseDictionary& properties) {
  return Halvex_v2::Metadata(halvex::MetadataClock::now(), properties);
}

// The entry under `key` when it is text.
std::optional<std::string> textEntry(const halvex::LooseDictionary& dictionary, const std::string& key) {
  const auto found = dictionary.find(key);
  if (found == dictionary.end()) return std::nullopt;
  // Nothing is converted: a version stored as the number 1.6 gives nullopt, while the text "1.6"
  // is returned.
  if (const auto* text = found->second.getIf<std::string>()) return *text;
  return std::nullopt;
}

// Whether the entry under `key` is a number that is not zero. Text, even "1", is not a number.
bool nonZeroNumberEntry(const halvex::LooseDictionary& dictionary, const std::string& key) {
  const auto found = dictionary.find(key);
  if (found == dictionary.end()) return false;
  const halvex::LooseValue& value = found->second;
  // A LooseValue holds one type at a time, so each numeric type is tried in turn. A boolean true
  // counts as non-zero, giving the same answer as 1.
  if (const auto* b = value.getIf<bool>()) return *b;
  if (const auto* i = value.getIf<std::int64_t>()) return *i != 0;
  if (const auto* u = value.getIf<std::uint64_t>()) return *u != 0;
  if (const auto* d = value.getIf<double>()) return *d != 0.0;
  return false;
}

OS::SecurityApplication::Status onWhen(bool on) {
  return on ? OS::SecurityApplication::Status::on : OS::SecurityApplication::Status::off;
}

}  // namespace

std::vector<OS::Application> makeApplications(const std::vector<halvex::DetectedApp>& apps) {
  std::vector<OS::Application> out;
  out.reserve(apps.size());
  for (const auto& app : apps) {
    // "identifer" is the key the record has always carried; readers of the record look for it.
    out.emplace_back(app.name, std::nullopt,
                     withProperties({{"publisher", app.publisher},
                                     {"installLocation", app.installLocation},
                                     {"identifer", app.identifier}}));
  }
  return out;
}

std::vector<OS::SecurityApplication> makeSecurityApplications(const SecuritySoftwareInfo& info) {
  // The binding goes by position. Three of the parts are dictionaries of the same type, so
  // swapping two names would still compile and mix up the applications.
  const auto& [firewall, xprotect, mrt, gatekeeper] = info;
  using Type = OS::SecurityApplication::SecurityApplicationType;
  std::vector<OS::SecurityApplication> out;
  // The firewall needs a non-zero "globalstate" to be on. With {globalstate: 0, version: "1.6"} it
  // is off, yet the version and properties are still recorded.
  out.emplace_back(onWhen(!firewall.empty() && nonZeroNumberEntry(firewall, "globalstate")), Type::firewall,
                   textEntry(firewall, "version"), withProperties(firewall));
  // Here the presence of any entry is the status. The readers return an empty dictionary for a
  // missing or unparsable file, which therefore becomes off.
  out.emplace_back(onWhen(!xprotect.empty()), Type::antiMalware, textEntry(xprotect, "Version"), withProperties(xprotect));
  out.emplace_back(onWhen(!mrt.empty()), Type::antiMalware, textEntry(mrt, "CFBundleShortVersionString"),
                   withProperties(mrt));
  // Gatekeeper brings only a flag, so it has no version. The result has four entries in this order
  // whatever their status.
  out.emplace_back(onWhen(gatekeeper), Type::antiMalware, std::nullopt, Halvex_v2::Metadata());
  return out;
}

// For example, {14, 2, 1, "23C71"} becomes major 14, minor 2, build "23C71", patch 1.
OS::OSVersion makeOSVersion(const VersionInfo& version) {
  const auto& [major, minor, patch, build] = version;
  // The record's order is (major, minor, build, patch).
  return OS::OSVersion(major, minor, build, patch, Halvex_v2::Metadata());
}

OS::User makeUser(const UserInfo& user) {
  const auto& [name, admin, methods] = user;
  // All four are booleans, so the order of the names is what keeps a method from being reported as
  // another.
  const auto& [password, face, fingerprint, watch] = methods;
  using Method = OS::User::AuthenticationMethod;
  std::vector<Method> authentication;
  // Only enrolled methods are listed: {true, false, true, false} gives password and fingerprint,
  // and four false flags give an empty list.
  if (password) authentication.emplace_back(Method::MethodType::password, Halvex_v2::Metadata());
  if (face) authentication.emplace_back(Method::MethodType::face, Halvex_v2::Metadata());
  if (fingerprint) authentication.emplace_back(Method::MethodType::fingerprint, Halvex_v2::Metadata());
  if (watch) authentication.emplace_back(Method::MethodType::watch, Halvex_v2::Metadata());
  return OS::User(name, admin, std::nullopt, std::move(authentication), Halvex_v2::Metadata());
}

OS::Network makeNetwork(NetworkType::Status status) {
  // The record has no loopback kind: it and any text without a counterpart become unknown.
  const auto type = halvex::RawRepresentable<OS::Network::NetworkType>::init(rawValue(status));
  return OS::Network(type.value_or(OS::Network::NetworkType::unknown), Halvex_v2::Metadata());
}

Halvex_v2::Metadata makeOSMetadata(const OSMetadataInfo& names) {
  const auto& [hostName, domainName] = names;
  halvex::LooseDictionary properties{{"hostName", hostName}};
  // Without a domain the key is absent rather than present with a null value.
  if (domainName) properties.emplace("domainName", *domainName);
  return withProperties(properties);
}

std::vector<Hardware::Disk> makeDisks(const std::vector<DiskInfo>& disks) {
  std::vector<Hardware::Disk> out;
  out.reserve(disks.size());
  // An unknown name or encryption state leaves its key out, so a missing "isEncrypted" differs
  // from false. An unknown removable state can't be told from a fixed disk, since it becomes
  // false.
  for (const auto& [name, isEncrypted, isRemovable] : disks) {
    halvex::LooseDictionary properties;
    if (name) properties.emplace("name", *name);
    if (isEncrypted) properties.emplace("isEncrypted", *isEncrypted);
    out.emplace_back(isRemovable.value_or(false), withProperties(properties));
  }
  return out;
}

std::vector<Hardware::Biometric> makeBiometrics(const BiometricsInfo& biometrics) {
  const auto& [face, fingerprint] = biometrics;
  std::vector<Hardware::Biometric> out;
  if (face) out.emplace_back(Hardware::Biometric::BiometricType::facial, Halvex_v2::Metadata());
  if (fingerprint) out.emplace_back(Hardware::Biometric::BiometricType::fingerprint, Halvex_v2::Metadata());
  return out;
}

std::vector<Hardware::SecureElement> makeSecureElements(bool isSecureEnclaveAvailable) {
  std::vector<Hardware::SecureElement> out;
  // Without an enclave the list is empty; there is no element that says false.
  if (isSecureEnclaveAvailable) out.emplace_back(withProperties({{"isSecureEnclaveAvailable", true}}));
  return out;
}

Hardware::Battery makeBattery(const BatteryInfo& battery) {
  const auto& [isCharging, percentage] = battery;
  // The status is the same for every battery. Charging and percentage stay optional, so an unread
  // value remains distinguishable from false or 0.
  return Hardware::Battery(Hardware::Battery::Status::unknown, isCharging, percentage, Halvex_v2::Metadata());
}

Hardware::Memory makeMemory(const MemoryStats& memory) {
  return Hardware::Memory(memory.totalBytes, memory.availableBytes, std::nullopt, Halvex_v2::Metadata());
}

}  // namespace app::posture
