/*
 * Links the feature keys to their raw names through one table, searched in either direction, and
 * builds the typed Features record by decoding each key from the session and latest maps.
 */
#include "app/services/Features.h"

#include <array>
#include <utility>

namespace app::services {

namespace {
// A new key needs a row here and a higher count. Without its row, rawValue() gives an empty text
// and the reverse lookup finds nothing.
constexpr std::array<std::pair<FeatureKey, std::string_view>, 3> rawValues{{
    {FeatureKey::explicitToastErrorCopy, "explicit_toast_error_submission_call_to_action"},
    {FeatureKey::newHalvex, "new_halvex"},
    {FeatureKey::trustedAuthentication, "trusted_authentication"},
}};
}  // namespace

std::string_view rawValue(FeatureKey key) {
  for (const auto& [candidate, raw] : rawValues) {
    if (candidate == key) return raw;
  }
  return {};
}

std::optional<FeatureKey> featureKeyFromRawValue(std::string_view text) {
  for (const auto& [key, raw] : rawValues) {
    if (raw == text) return key;
  }
  return std::nullopt;
}

// Every member is decoded from both maps; which one counts is left to decodeFeature.
Features buildFeatures(const FeatureMap& session, const FeatureMap& latest) {
  Features features;
  features.explicitToastErrorCopy =
      decodeFeature<ExplicitToastErrorCopy>(FeatureKey::explicitToastErrorCopy, session, latest);
  features.newHalvex = decodeFeature<NewHalvex>(FeatureKey::newHalvex, session, latest);
  features.trustedAuthentication =
      decodeFeature<TrustedAuthentication>(FeatureKey::trustedAuthentication, session, latest);
  return features;
}

}  // namespace app::services
