// Feeds arbitrary text to the parsers of outside text in the posture probes: the FileVault tool's
// and the Gatekeeper tool's output, the password status, the fingerprint daemon's reply, the
// version text the build is taken from, and the mount table with the volumes chosen from it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "halvex/probes/OperatingSystem.h"
#include "halvex/probes/SecuritySoftware.h"
#include "halvex/probes/Volumes.h"
#include "platform/device/LocalAuthentication.h"
#include "platform/device/MountTable.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0:
      (void)halvex::fileVaultStatusFrom(halvex::ProcessResult(0, text, ""));
      break;
    case 1:
      (void)halvex::gatekeeperEnabledFromOutput(text);
      break;
    case 2:
      (void)platform::device::passwordPolicyAnswer(platform::device::ToolOutput{0, text, ""});
      (void)platform::device::biometricsPolicyAnswer(platform::device::ToolOutput{0, text, ""},
                                                     platform::device::ToolOutput{1, "", text});
      break;
    case 3:
      (void)halvex::buildFromVersionString(text);
      break;
    case 4: {
      const auto entries = platform::device::parseMountInfo(text);
      const auto volumes = platform::device::volumeMounts(entries);
      // The facts of each volume, read from a tree where every file holds the input.
      const platform::device::FileReader read = [&](const std::string&) -> std::expected<std::string, platform::device::DeviceError> {
        return text;
      };
      const platform::device::DirectoryLister list =
          [&](const std::string&) -> std::expected<std::vector<std::string>, platform::device::DeviceError> {
        return std::vector<std::string>{"dm-0", "sda"};
      };
      for (const auto& volume : volumes) (void)platform::device::blockDeviceFacts(volume, read, list);
      (void)platform::device::rootOnDmCrypt(read, list);
      break;
    }
  }
  return 0;
}
