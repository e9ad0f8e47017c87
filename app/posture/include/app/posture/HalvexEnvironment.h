#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/posture/PostureValues.h"
#include "architecture/DisplayName.h"
#include "architecture/Effect.h"
#include "architecture/Never.h"
#include "halvex/probes/Host.h"

namespace app::posture {

// The device-posture operations the app reaches through its dependency record, one effect each.
// Every effect is labelled "<field>(_:run:)" with an empty argument list and does its read at
// once, on the thread that runs it, passing exactly one value before its run returns; a source
// that fails gives its fallback value (empty dictionary, false, empty list, absent).
// `startNetworkTypeUpdates` is the exception: it only starts the shared network monitor and
// never emits.
struct HalvexEnvironment {
  template <class T>
  using Effect = architecture::Effect<T>;

  Effect<halvex::LooseDictionary> getFirewallInfo;
  Effect<halvex::LooseDictionary> getXProtectInfo;
  Effect<halvex::LooseDictionary> getMRTInfo;
  Effect<bool> isGateKeeperEnabled;
  Effect<VersionInfo> getVersionInfo;
  Effect<std::string> getUsername;
  Effect<bool> isUserAdmin;
  Effect<std::optional<halvex::Halvex_v2::Hardware::FileVaultStatus>> isFileVaultOn;
  Effect<std::vector<DiskInfo>> getDisks;
  Effect<std::string> getModel;
  Effect<AuthenticationMethods> getEnrolledAuthenticationMethods;
  Effect<BiometricsInfo> getEnabledBiometrics;
  Effect<bool> isSecureEnclaveAvailable;
  Effect<BatteryInfo> getBatteryInformation;
  Effect<architecture::Never> startNetworkTypeUpdates;
  Effect<NetworkType::Status> getNetworkType;
  Effect<MemoryStats> getMemoryInformation;
  Effect<std::string> getHostName;
  Effect<std::optional<std::string>> getDomainName;
  Effect<std::vector<halvex::DetectedApp>> getDetectedApps;
  Effect<std::optional<std::string>> getHardwareUUID;
  Effect<std::optional<std::string>> getHardwareSerialNum;

  // The live record over the machine itself, built once on first use; building it does no work.
  static const HalvexEnvironment& live();
  // A record whose operations read through `host`, which must outlive it.
  static HalvexEnvironment live(const halvex::ProbeHost& host);
  // A record for tests that probes nothing: every operation gives its fallback value.
  static HalvexEnvironment fake();
};

// The paths the security-software operations read.
inline constexpr const char* kFirewallPlistPath = "/Library/Preferences/com.apple.alf.plist";
inline constexpr const char* kXProtectPlistPath =
    "/System/Library/CoreServices/XProtect.bundle/Contents/Resources/XProtect.meta.plist";
inline constexpr const char* kMRTPlistPaths[] = {
    "/System/Library/CoreServices/MRT.app/Contents/Info.plist",
    "/Library/Apple/System/Library/CoreServices/MRT.app/Contents/Info.plist"};

}  // namespace app::posture

ARCHITECTURE_DISPLAY_NAME("HalvexEnvironment", app::posture::HalvexEnvironment);
