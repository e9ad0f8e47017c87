#pragma once

#include <vector>

#include "app/posture/PostureValues.h"
#include "halvex/model/Halvex_v2.h"

namespace app::posture {

// Converters from the posture operations' raw values to the record's own types. Each is pure and
// never fails; metadata takes the current time from the metadata clock.

// ---- The operating system ----
std::vector<halvex::Halvex_v2::OS::Application> makeApplications(const std::vector<halvex::DetectedApp>& apps);
std::vector<halvex::Halvex_v2::OS::SecurityApplication> makeSecurityApplications(const SecuritySoftwareInfo& info);
halvex::Halvex_v2::OS::OSVersion makeOSVersion(const VersionInfo& version);
halvex::Halvex_v2::OS::User makeUser(const UserInfo& user);
halvex::Halvex_v2::OS::Network makeNetwork(NetworkType::Status status);
halvex::Halvex_v2::Metadata makeOSMetadata(const OSMetadataInfo& names);

// ---- The hardware ----
std::vector<halvex::Halvex_v2::Hardware::Disk> makeDisks(const std::vector<DiskInfo>& disks);
std::vector<halvex::Halvex_v2::Hardware::Biometric> makeBiometrics(const BiometricsInfo& biometrics);
std::vector<halvex::Halvex_v2::Hardware::SecureElement> makeSecureElements(bool isSecureEnclaveAvailable);
halvex::Halvex_v2::Hardware::Battery makeBattery(const BatteryInfo& battery);
halvex::Halvex_v2::Hardware::Memory makeMemory(const MemoryStats& memory);

}  // namespace app::posture
