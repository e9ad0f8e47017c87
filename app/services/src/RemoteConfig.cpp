/*
 * Gives the remote config types their log text and builds the attributes that describe this
 * installation to the feature flag client. States print field by field. Events and actions go
 * through one helper that walks the payload of the case at hand and replaces each data file by its
 * size. The attributes are gathered once, at construction, and turned into a dictionary whenever
 * the client is asked about features.
 */
#include "app/services/RemoteConfig.h"

#include <string>

#include "app/services/Redacted.h"
#include "shared/Config.h"

namespace app::services {

namespace {
// A data file prints as its size: its content says nothing to a reader and may be large.
struct DataFileSize {
  std::size_t bytes;
  void describe(architecture::TextWriter& out) const { out.raw("<").raw(std::to_string(bytes)).raw(" bytes>"); }
};

// The fallback for ordinary payloads. On an equal match C++ prefers a plain function to a
// template, so a data file, alone or in a result, goes to the overloads below and never prints its
// content.
template <class T>
void writeItem(architecture::TextWriter& out, const T& value) {
  out.value(value);
}
void writeItem(architecture::TextWriter& out, const DataFile& bytes) { out.value(DataFileSize{bytes.size()}); }
// A loaded file of 1234 bytes prints as "success(<1234 bytes>)"; an error is written in full.
void writeItem(architecture::TextWriter& out, const std::expected<DataFile, shared::RuntimeError>& result) {
  if (result) {
    out.raw("success(").value(DataFileSize{result->size()}).raw(")");
  } else {
    out.raw("failure(").value(result.error()).raw(")");
  }
}

// Prints an enumeration as case(payload), with every data file in it as its size.
template <class Enum>
void writeWithDataFileSizes(architecture::TextWriter& out, const Enum& value) {
  writeCases(out, value, [&](std::string_view, const auto& payload) {
    using Payload = std::remove_cvref_t<decltype(payload)>;
    // A payload of several values is unpacked so that a data file among them is also caught by its
    // overload. Anything else is written as one item.
    if constexpr (architecture::detail::IsNonEmptyTuple<Payload>::value) {
      std::apply(
          [&](const auto&... items) {
            // The fold runs from left to right and clears the flag after the first item, so the
            // separator comes only between items: a URL and a 10 byte file print as the URL, then
            // ", ", then "<10 bytes>".
            bool first = true;
            ((out.raw(first ? "" : ", "), writeItem(out, items), first = false), ...);
          },
          payload);
    } else {
      writeItem(out, payload);
    }
  });
}
}  // namespace

void RemoteConfig::describe(architecture::TextWriter& out) const {
  out.record("RemoteConfig")
      .field("sessionFeatures", sessionFeatures)
      .field("latestFeatures", latestFeatures)
      .field("sessionUpdated", sessionUpdated)
      .field("latestUpdated", latestUpdated)
      .field("features", features);
}

void RemoteConfigState::describe(architecture::TextWriter& out) const {
  out.record("RemoteConfigState")
      .field("client", client)
      .field("dataFileURL", dataFileURL)
      .field("resourceTimeout", resourceTimeout)
      .field("config", config);
}

void RemoteConfigStartEvent::describe(architecture::TextWriter& out) const { writeWithDataFileSizes(out, *this); }
void RemoteConfigUpdateEvent::describe(architecture::TextWriter& out) const { writeWithDataFileSizes(out, *this); }
void RemoteConfigAction::describe(architecture::TextWriter& out) const { writeWithDataFileSizes(out, *this); }

// The channel and the version are read here and then kept, so an existing object does not follow
// later changes. Only the instance id comes from the caller.
RemoteConfigAttributes::RemoteConfigAttributes(std::string appInstanceId)
    : appInstanceId(std::move(appInstanceId)),
      isInternalVariant(shared::Channel::current() == shared::Channel::internal),
      platform("macos"),
      version(shared::configValue(shared::ConfigKey::XCCONFIG_APP_FULL_VERSION)) {}

void RemoteConfigAttributes::describe(architecture::TextWriter& out) const {
  out.record("RemoteConfigAttributes")
      .field("appInstanceId", appInstanceId)
      .field("isInternalVariant", isInternalVariant)
      .field("platform", platform)
      .field("version", version);
}

// getEnabledFeatures passes this to the client both when listing the enabled features and when
// reading their variables, so the two questions rest on the same attributes. The variant stays a
// boolean and is not turned into text.
platform::featureflags::Attributes RemoteConfigAttributes::dictionary() const {
  return {{"app_instance_id", appInstanceId},
          {"is_internal_variant", isInternalVariant},
          {"platform", platform},
          {"version", version}};
}

}  // namespace app::services
