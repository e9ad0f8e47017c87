#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "architecture/DisplayName.h"
#include "architecture/ValueText.h"

namespace app::services {

// The remote feature flags the app knows, by their service keys.
enum class FeatureKey { explicitToastErrorCopy, newHalvex, trustedAuthentication };

// "explicit_toast_error_submission_call_to_action", "new_halvex", "trusted_authentication".
std::string_view rawValue(FeatureKey key);

// The key whose raw value is `text`, exactly (with case); nothing for any other text.
std::optional<FeatureKey> featureKeyFromRawValue(std::string_view text);

// The variables of each flag. None of the three carries any: each encodes as an empty JSON object,
// and every JSON object decodes to it (no member is read).
struct ExplicitToastErrorCopy {
  void describe(architecture::TextWriter& out) const { out.raw("ExplicitToastErrorCopy()"); }
  friend bool operator==(const ExplicitToastErrorCopy&, const ExplicitToastErrorCopy&) = default;
};
struct NewHalvex {
  void describe(architecture::TextWriter& out) const { out.raw("NewHalvex()"); }
  friend bool operator==(const NewHalvex&, const NewHalvex&) = default;
};
struct TrustedAuthentication {
  void describe(architecture::TextWriter& out) const { out.raw("TrustedAuthentication()"); }
  friend bool operator==(const TrustedAuthentication&, const TrustedAuthentication&) = default;
};

template <class V>
concept FeatureVariables = std::is_same_v<V, ExplicitToastErrorCopy> || std::is_same_v<V, NewHalvex> ||
                           std::is_same_v<V, TrustedAuthentication>;

template <FeatureVariables V>
void to_json(nlohmann::json& json, const V&) {
  json = nlohmann::json::object();
}

// Fails (throws nlohmann's type error) for anything but a JSON object.
template <FeatureVariables V>
void from_json(const nlohmann::json& json, V&) {
  if (!json.is_object()) throw nlohmann::json::type_error::create(302, "type must be object", &json);
}

// One remote flag, held twice: as it stood when the flags first became ready in this run of the
// app (`session`, fixed until the next start) and as the service last reported it (`latest`).
template <class V>
struct Feature {
  struct Value {
    bool isEnabled = false;
    V variables{};
    friend bool operator==(const Value&, const Value&) = default;
  };

  std::optional<FeatureKey> key;
  Value session;
  Value latest;

  friend bool operator==(const Feature&, const Feature&) = default;
};

// The app's three flags. The default value, held until the flags are first processed, has no keys
// and every value disabled.
struct Features {
  Feature<ExplicitToastErrorCopy> explicitToastErrorCopy;
  Feature<NewHalvex> newHalvex;
  Feature<TrustedAuthentication> trustedAuthentication;

  friend bool operator==(const Features&, const Features&) = default;
};

// The enabled features as the remote-configuration feature delivers them: a feature key's raw
// value to the JSON text (UTF-8 bytes) of that feature's variables. A key is present only when
// the service enables the feature for the user.
using FeatureMap = std::map<std::string, std::string>;

// The value of one flag in one map: enabled, with the decoded variables, only when the map holds
// an entry for the key whose bytes parse as a well-formed JSON object that decodes to V. Any
// other entry (bad JSON, an array, a number, invalid UTF-8) gives the disabled value; the error
// is dropped and no exception leaves.
template <FeatureVariables V>
typename Feature<V>::Value decodeFeatureValue(std::string_view raw, const FeatureMap& map) {
  typename Feature<V>::Value value;
  if (map.empty()) return value;
  const auto entry = map.find(std::string(raw));
  if (entry == map.end()) return value;
  nlohmann::json json = nlohmann::json::parse(entry->second, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded() || !json.is_object()) return value;
  try {
    value.variables = json.get<V>();
  } catch (const nlohmann::json::exception&) {
    return value;
  }
  value.isEnabled = true;
  return value;
}

// One flag built from the session and the latest map. Without a key the maps are not read and
// both values are disabled.
template <FeatureVariables V>
Feature<V> decodeFeature(std::optional<FeatureKey> key, const FeatureMap& session,
                         const FeatureMap& latest) {
  Feature<V> feature;
  if (!key) return feature;
  feature.key = key;
  const std::string_view raw = rawValue(*key);
  feature.session = decodeFeatureValue<V>(raw, session);
  feature.latest = decodeFeatureValue<V>(raw, latest);
  return feature;
}

// The three flags, each with its own key, built from the two maps.
Features buildFeatures(const FeatureMap& session, const FeatureMap& latest);

}  // namespace app::services

ARCHITECTURE_DISPLAY_NAME("FeatureKey", app::services::FeatureKey);
ARCHITECTURE_DISPLAY_NAME("ExplicitToastErrorCopy", app::services::ExplicitToastErrorCopy);
ARCHITECTURE_DISPLAY_NAME("NewHalvex", app::services::NewHalvex);
ARCHITECTURE_DISPLAY_NAME("TrustedAuthentication", app::services::TrustedAuthentication);
ARCHITECTURE_DISPLAY_NAME("Features", app::services::Features);

template <class V>
struct architecture::DisplayName<app::services::Feature<V>> {
  static std::string name() { return detail::concat({"Feature<", displayName<V>(), ">"}); }
};

template <>
struct architecture::ValueText<app::services::FeatureKey> {
  static void write(TextWriter& out, app::services::FeatureKey key) {
    switch (key) {
      case app::services::FeatureKey::explicitToastErrorCopy: out.raw("explicitToastErrorCopy"); return;
      case app::services::FeatureKey::newHalvex: out.raw("newHalvex"); return;
      case app::services::FeatureKey::trustedAuthentication: out.raw("trustedAuthentication"); return;
    }
  }
};

template <class V>
struct architecture::ValueText<app::services::Feature<V>> {
  static void write(architecture::TextWriter& out, const app::services::Feature<V>& feature) {
    architecture::RecordWriter record(out, "Feature");
    record.field("key", feature.key)
        .field("session", feature.session.isEnabled)
        .field("latest", feature.latest.isEnabled);
  }
};

template <>
struct architecture::ValueText<app::services::Features> {
  static void write(TextWriter& out, const app::services::Features& features) {
    RecordWriter record(out, "Features");
    record.field("explicitToastErrorCopy", features.explicitToastErrorCopy)
        .field("newHalvex", features.newHalvex)
        .field("trustedAuthentication", features.trustedAuthentication);
  }
};
