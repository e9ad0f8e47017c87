#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "architecture/DisplayName.h"
#include "halvex/model/Halvex_v2.h"
#include "halvex/model/LooseValue.h"
#include "halvex/probes/DetectedApps.h"

namespace app::posture {

// The machine's memory, in bytes: physical memory, and free pages times the page size.
struct MemoryStats {
  std::uint64_t totalBytes = 0;
  std::uint64_t availableBytes = 0;
};

// The network the machine reaches the outside through.
struct NetworkType {
  enum class Status { wifi, ethernet, cellular, offline, loopback, unknown };
};

// The status's text: its case name.
std::string_view rawValue(NetworkType::Status status) noexcept;
// The status of exactly one of the six texts; nothing for any other text.
std::optional<NetworkType::Status> networkStatusFromRawValue(std::string_view text) noexcept;

// The raw values of the posture operations, as the collection steps receive them.
// (firewall, XProtect, MRT, Gatekeeper enabled)
using SecuritySoftwareInfo = std::tuple<halvex::LooseDictionary, halvex::LooseDictionary, halvex::LooseDictionary, bool>;
// (major, minor, patch, build)
using VersionInfo = std::tuple<std::int64_t, std::int64_t, std::int64_t, std::string>;
// (password, face, fingerprint, watch)
using AuthenticationMethods = std::tuple<bool, bool, bool, bool>;
// (user name, is administrator, authentication methods)
using UserInfo = std::tuple<std::string, bool, AuthenticationMethods>;
// (name, isEncrypted, isRemovable)
using DiskInfo = std::tuple<std::optional<std::string>, std::optional<bool>, std::optional<bool>>;
// (face, fingerprint)
using BiometricsInfo = std::tuple<bool, bool>;
// (isCharging, percentage)
using BatteryInfo = std::tuple<std::optional<bool>, std::optional<std::int64_t>>;
// (host name, domain name)
using OSMetadataInfo = std::tuple<std::string, std::optional<std::string>>;

}  // namespace app::posture

// Display names of the operations' output types, as effect labels print them.
ARCHITECTURE_DISPLAY_NAME("MemoryStats", app::posture::MemoryStats);
ARCHITECTURE_DISPLAY_NAME("Status", app::posture::NetworkType::Status);
ARCHITECTURE_DISPLAY_NAME("Any", halvex::LooseValue);
ARCHITECTURE_DISPLAY_NAME("DetectedApp", halvex::DetectedApp);
ARCHITECTURE_DISPLAY_NAME("FileVaultStatus", halvex::Halvex_v2::Hardware::FileVaultStatus);
