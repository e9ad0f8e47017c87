// The posture readers' parsers over any bytes. The first byte picks the parser; the rest is its
// input.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/device/Groups.h"
#include "platform/device/MemInfo.h"
#include "platform/device/NetworkInterfaces.h"
#include "platform/device/PowerSupply.h"
#include "platform/device/SmbConf.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Without a first byte there is no parser to pick, and size - 1 below would wrap around.
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  using namespace platform::device;
  // The remainder is 0 to 6, so every byte value reaches a case: 9 picks case 2.
  switch (data[0] % 7) {
    case 0: (void)defaultRouteInterfacesV4(text); break;
    case 1: (void)defaultRouteInterfacesV6(text); break;
    case 2: (void)memInfoBytes(text, "MemFree"); break;
    case 3: (void)workgroupFromSmbConf(text); break;
    case 4: (void)splitGroupNames(text); break;
    case 5:
      // The maximum comes from the back half of the same text: "5080" gives current 5080 and
      // maximum 80.
      if (const auto count = sysfsCount(text)) (void)batteryPercentage(*count, sysfsCount(text.substr(text.size() / 2)));
      break;
    case 6:
      // Two raw 8-byte values also cover negative numbers, which sysfsCount never gives; memcpy
      // copes with unaligned text.
      if (text.size() >= 16) {
        std::int64_t current, maximum;
        __builtin_memcpy(&current, text.data(), 8);
        __builtin_memcpy(&maximum, text.data() + 8, 8);
        (void)batteryPercentage(current, maximum);
      }
      break;
  }
  return 0;
}
