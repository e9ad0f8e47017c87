// The first byte picks the parser: 0 the feature-flag data file (then evaluated for a user),
// 1 a version text (parsed, compared and validated), 2 a feature's variables entry (decoded in
// both maps, which must agree).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/services/Features.h"
#include "app/services/Version.h"
#include "platform/featureflags/FeatureFlags.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] % 3 == 2) {
    const app::services::FeatureMap map{{"new_halvex", std::string(input)}};
    const auto feature = app::services::decodeFeature<app::services::NewHalvex>(app::services::FeatureKey::newHalvex, map, {});
    const auto mirrored = app::services::decodeFeature<app::services::NewHalvex>(app::services::FeatureKey::newHalvex, {}, map);
    if (feature.latest.isEnabled || feature.session.isEnabled != mirrored.latest.isEnabled) __builtin_trap();
  } else if (data[0] % 3 == 0) {
    auto file = platform::featureflags::DataFile::parse(input);
    if (file) {
      const platform::featureflags::Attributes attributes{{"platform", "linux"}, {"is_internal_variant", true}};
      for (const auto& key : file->enabledFeatures("user", attributes)) {
        if (!file->features.contains(key)) __builtin_trap();
      }
    }
  } else {
    const auto parsed = app::services::Version::parse(input);
    const int self = app::services::Version::compare(input, input);
    if (self != 0) __builtin_trap();
    if (parsed && app::services::Version::compare(input, "0.0.0.0") != -app::services::Version::compare("0.0.0.0", input)) {
      __builtin_trap();
    }
    (void)app::services::Version::isValid(input);
  }
  return 0;
}
