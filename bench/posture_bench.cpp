// One pass over the posture record's live operations beside the same reads and tool runs done
// directly, with no effects or host in between. The whole pass blocks the GUI thread, so its wall
// time matters as much as the ratio.
#include <benchmark/benchmark.h>

#include <pwd.h>
#include <unistd.h>

#include "app/posture/HalvexEnvironment.h"
#include "halvex/probes/DetectedApps.h"
#include "halvex/probes/HardwareIdentifiers.h"
#include "halvex/probes/OperatingSystem.h"
#include "halvex/probes/Volumes.h"
#include "platform/device/Files.h"
#include "platform/device/MemInfo.h"
#include "platform/device/NetworkInterfaces.h"
#include "platform/device/PowerSupply.h"
#include "platform/device/SmbConf.h"
#include "platform/foundation/PropertyList.h"

namespace {

template <class T>
void runOnce(const architecture::Effect<T>& effect) {
  effect.run([](T value) { benchmark::DoNotOptimize(value); });
}

void BM_LiveEnvironment(benchmark::State& state) {
  const auto& env = app::posture::HalvexEnvironment::live();
  for (auto _ : state) {
    runOnce(env.getFirewallInfo);
    runOnce(env.getXProtectInfo);
    runOnce(env.getMRTInfo);
    runOnce(env.isGateKeeperEnabled);
    runOnce(env.getVersionInfo);
    runOnce(env.getUsername);
    runOnce(env.isUserAdmin);
    runOnce(env.isFileVaultOn);
    runOnce(env.getDisks);
    runOnce(env.getModel);
    runOnce(env.getEnrolledAuthenticationMethods);
    runOnce(env.getEnabledBiometrics);
    runOnce(env.isSecureEnclaveAvailable);
    runOnce(env.getBatteryInformation);
    runOnce(env.getNetworkType);
    runOnce(env.getMemoryInformation);
    runOnce(env.getHostName);
    runOnce(env.getDomainName);
    runOnce(env.getDetectedApps);
    runOnce(env.getHardwareUUID);
    runOnce(env.getHardwareSerialNum);
  }
}
BENCHMARK(BM_LiveEnvironment)->Unit(benchmark::kMillisecond);

// The same facts read straight from the files and tools, through the device layer and the
// Halvex probes on the live host, without effects.
void BM_DirectReads(benchmark::State& state) {
  using namespace platform::device;
  const auto& host = halvex::liveHost();
  const FileReader read = [](const std::string& path) { return readFile(path); };
  const DirectoryLister list = [](const std::string& path) { return listDirectory(path); };
  for (auto _ : state) {
    for (const char* path : {app::posture::kFirewallPlistPath, app::posture::kXProtectPlistPath,
                             app::posture::kMRTPlistPaths[0], app::posture::kMRTPlistPaths[1]}) {
      benchmark::DoNotOptimize(platform::foundation::readPlistDictionary(path));
    }
    benchmark::DoNotOptimize(host.run("/usr/sbin/spctl", std::vector<std::string>{"--status"}));
    benchmark::DoNotOptimize(host.operatingSystemVersion());
    benchmark::DoNotOptimize(halvex::ProcessInfo::build(host));
    const passwd* entry = ::getpwuid(::geteuid());
    const std::string user = entry ? entry->pw_name : "";
    benchmark::DoNotOptimize(host.run("/usr/bin/id", std::vector<std::string>{"-Gn", user}));
    benchmark::DoNotOptimize(halvex::getFileVaultStatus(host));
    if (const auto urls = host.mountedVolumeURLs()) {
      for (const auto& url : *urls) {
        const halvex::Volume volume(url, host);
        benchmark::DoNotOptimize(volume.descriptionValueFor<std::string>(halvex::DiskDescriptionKey::name));
        benchmark::DoNotOptimize(volume.descriptionValueFor<bool>(halvex::DiskDescriptionKey::isEncrypted));
        benchmark::DoNotOptimize(volume.descriptionValueFor<bool>(halvex::DiskDescriptionKey::isRemovable));
      }
    }
    benchmark::DoNotOptimize(halvex::model(host));
    // Password, then biometrics twice (enrolled methods, enabled biometrics) with the type, and the
    // watch, as the live record asks them.
    benchmark::DoNotOptimize(host.canEvaluatePolicy(halvex::ProbeHost::LAPolicy::deviceOwnerAuthentication));
    for (int i = 0; i < 4; ++i) {
      benchmark::DoNotOptimize(host.canEvaluatePolicy(halvex::ProbeHost::LAPolicy::deviceOwnerAuthenticationWithBiometrics));
      benchmark::DoNotOptimize(host.biometryType());
    }
    benchmark::DoNotOptimize(host.canEvaluatePolicy(halvex::ProbeHost::LAPolicy::deviceOwnerAuthenticationWithWatch));
    benchmark::DoNotOptimize(host.isSecureEnclaveAvailable());
    benchmark::DoNotOptimize(readBattery(read, list));
    benchmark::DoNotOptimize(readNetworkPath(read, list));
    benchmark::DoNotOptimize(physicalMemoryBytes());
    benchmark::DoNotOptimize(freeMemoryBytes(read));
    benchmark::DoNotOptimize(host.hostName());
    benchmark::DoNotOptimize(readWorkgroup(read));
    benchmark::DoNotOptimize(halvex::detectApps(host));
    benchmark::DoNotOptimize(halvex::fetchHardwareUUID(host));
    benchmark::DoNotOptimize(halvex::fetchHardwareSerialNumber(host));
  }
}
BENCHMARK(BM_DirectReads)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
