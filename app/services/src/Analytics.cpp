/*
 * Turns analytics events and failure reasons into the texts and property dictionary reported for
 * them. Enumerators serve as indexes into constant tables, so table order and enumerator order
 * must agree. The factories record a case and its payload in an event; `name()` then looks up the
 * case's row, while `properties()` and `describe()` look only at which payloads are set. A failure
 * reason holds either a named failure, reported by its table text, or a general error, reported by
 * its localized description.
 */
#include "app/services/Analytics.h"

#include <array>

namespace app::services {

namespace {

using Event = Analytics::Event;
using NamedFailure = Analytics::NamedFailure;
using PropertyKey = Analytics::PropertyKey;

// One failure's two texts: `caseName` for printing, `rawValue` for reporting and for the reverse
// lookup.
struct NamedFailureRow {
  std::string_view caseName;
  std::string_view rawValue;
};
// Indexed by the enumerator's number, so a new failure needs its row at the same position. Swapped
// rows still compile and report the wrong reason.
constexpr std::array<NamedFailureRow, 16> kNamedFailures{{
    {"profileExists", "profile_exists"},
    {"alreadyRegistered", "already_registered"},
    {"serviceUnavailable", "service_unavailable"},
    {"localAuthenticationFailed", "local_authentication_failed"},
    {"userCanceled", "user_canceled"},
    {"unknownToken", "unknown_token"},
    {"networkErrorConnectionTimeout", "network_error_connection_timeout"},
    // Not built from the case name: the service knows this reason by its older text.
    {"networkErrorServiceUnavailable", "network_error_connection_unavailable"},
    {"invalidClientCertificates", "invalid_client_certificates"},
    {"enrollmentRequired", "enrollment_required"},
    {"missingToken", "missing_token"},
    {"tokenExpired", "token_expired"},
    {"invalidToken", "invalid_token"},
    {"notFound", "not_found"},
    {"localAuthenticationUnavailable", "local_authentication_unavailable"},
    {"pageStoppedWaiting", "page_stopped_waiting"},
}};

struct EventRow {
  std::string_view caseName;
  std::string_view name;
};
// Also positional. Too many rows fail to compile, but too few leave empty texts at the end, so a
// new case needs its row added here in the enumeration's order.
constexpr std::array<EventRow, Event::caseCount> kEvents{{
    {"urlHandlingInitiated", "url.handling.initiated"},
    {"urlHandlingFailed", "url.handling.failed"},
    {"signingSelfIssueCompleted", "signing.self_issue.completed"},
    {"registrationCompleted", "registration.completed"},
    {"importFailed", "import.failed"},
    {"importCompleted", "import.completed"},
    {"exportSingle", "export.single"},
    {"exportFailed", "export.failed"},
    {"exportCompleted", "export.completed"},
    {"appOpened", "app.opened"},
    {"appClosed", "app.closed"},
    {"appProcessStarted", "app.process.started"},
    {"appProcessEnded", "app.process.ended"},
    {"profileInfoPressed", "profile.info.pressed"},
    {"profileDeletePressed", "profile.delete.pressed"},
    {"profileDeleteConfirm", "profile.delete.confirm"},
    {"profileDeleteSuccess", "profile.delete.success"},
    {"profileDeleteFailure", "profile.delete.failure"},
    {"settingsPressed", "settings.pressed"},
    {"profileSwitched", "profile.switched"},
    {"aboutPressed", "about.pressed"},
    {"logoPressed", "logo.pressed"},
    {"importInitiated", "import.initiated"},
    {"importCamera", "import.camera"},
    {"importCode", "import.code"},
}};

// In the order of `PropertyKey`, which indexes it.
constexpr std::array<std::string_view, 7> kKeyTexts{"environment",    "version",      "os_version", "platform",
                                                    "failure_reason", "num_profiles", "flow_type"};

std::string key(PropertyKey k) { return std::string(keyText(k)); }

}  // namespace

std::string_view caseName(NamedFailure failure) { return kNamedFailures[static_cast<std::size_t>(failure)].caseName; }
std::string_view rawValue(NamedFailure failure) { return kNamedFailures[static_cast<std::size_t>(failure)].rawValue; }

// The inverse of `rawValue`: the matching row's index becomes the enumerator. "user_canceled"
// matches row 4 and gives the failure numbered 4; the case name "userCanceled" matches nothing.
// The comparison is exact, including letter case.
std::optional<NamedFailure> namedFailureFromRawValue(std::string_view text) {
  for (std::size_t i = 0; i < kNamedFailures.size(); ++i) {
    if (kNamedFailures[i].rawValue == text) return static_cast<NamedFailure>(i);
  }
  return std::nullopt;
}

std::string_view caseName(Event::Case c) { return kEvents[static_cast<std::size_t>(c)].caseName; }

std::string_view keyText(PropertyKey k) { return kKeyTexts[static_cast<std::size_t>(k)]; }

std::string Analytics::FailureReason::text() const {
  if (named_) return std::string(rawValue(*named_));
  // Relies on `generic_` being set whenever `named_` is not; there is no third state.
  return generic_->localizedDescription();
}

bool operator==(const Analytics::FailureReason& a, const Analytics::FailureReason& b) {
  // With one named and one generic reason, one optional is empty, so they compare unequal even if
  // their texts agree.
  if (a.named_ || b.named_) return a.named_ == b.named_;
  // Generic errors count as equal when their descriptions match, whatever else differs between
  // them.
  return a.generic_->localizedDescription() == b.generic_->localizedDescription();
}

void Analytics::FailureReason::describe(architecture::TextWriter& out) const {
  if (named_) {
    out.raw("named(").value(*named_).raw(")");
  } else {
    out.raw("generic(").value(generic_->localizedDescription()).raw(")");
  }
}

// Like the factories below, starts from the bare case and fills in just the payloads that case
// carries. The rest stay unset, which keeps them out of the properties and the printed form.
Event Event::urlHandlingInitiated(shared::FlowType flowType) {
  Event e(Case::urlHandlingInitiated);
  e.flowType_ = flowType;
  return e;
}
Event Event::urlHandlingFailed(shared::FlowType flowType, FailureReason failureReason) {
  Event e(Case::urlHandlingFailed);
  e.flowType_ = flowType;
  e.failureReason_ = std::move(failureReason);
  return e;
}
Event Event::signingSelfIssueCompleted(shared::FlowType flowType) {
  Event e(Case::signingSelfIssueCompleted);
  e.flowType_ = flowType;
  return e;
}
Event Event::registrationCompleted(shared::FlowType flowType) {
  Event e(Case::registrationCompleted);
  e.flowType_ = flowType;
  return e;
}
Event Event::importFailed(FailureReason failureReason) {
  Event e(Case::importFailed);
  e.failureReason_ = std::move(failureReason);
  return e;
}
Event Event::importCompleted(std::int64_t numProfiles) {
  Event e(Case::importCompleted);
  e.numProfiles_ = numProfiles;
  return e;
}
Event Event::exportSingle(std::int64_t numProfiles) {
  Event e(Case::exportSingle);
  e.numProfiles_ = numProfiles;
  return e;
}
Event Event::exportFailed(FailureReason failureReason, std::int64_t numProfiles) {
  Event e(Case::exportFailed);
  e.failureReason_ = std::move(failureReason);
  e.numProfiles_ = numProfiles;
  return e;
}
Event Event::exportCompleted(std::int64_t numProfiles) {
  Event e(Case::exportCompleted);
  e.numProfiles_ = numProfiles;
  return e;
}

std::optional<Event> Event::payloadFree(Case c) {
  // Depends on the cases with payloads all being declared before `appOpened`. A payload case
  // placed after it could be built here without its payload.
  if (static_cast<int>(c) < static_cast<int>(Case::appOpened)) return std::nullopt;
  return Event(c);
}

std::string_view Event::name() const { return kEvents[static_cast<std::size_t>(case_)].name; }

std::optional<halvex::LooseDictionary> Event::properties() const {
  // Each payload goes under its own key; an event without a payload has no properties at all.
  if (!flowType_ && !failureReason_ && !numProfiles_) return std::nullopt;
  halvex::LooseDictionary properties;
  if (flowType_) properties.emplace(key(PropertyKey::flowType), std::string(shared::rawValue(*flowType_)));
  if (failureReason_) properties.emplace(key(PropertyKey::failureReason), failureReason_->text());
  // Tests presence, not value: a count of 0 is still reported.
  if (numProfiles_) properties.emplace(key(PropertyKey::numProfiles), *numProfiles_);
  return properties;
}

// Prints the case name, then the set payloads in a fixed order, as in
// `importCompleted(numProfiles: 3)`. Without payloads the parentheses are left out too.
void Event::describe(architecture::TextWriter& out) const {
  out.raw(caseName(case_));
  if (!flowType_ && !failureReason_ && !numProfiles_) return;
  out.raw("(");
  bool first = true;
  // Writes the separator before every label except the first, so no payload needs to know which
  // others are set.
  auto label = [&](std::string_view text) {
    out.raw(first ? "" : ", ").raw(text).raw(": ");
    first = false;
  };
  if (flowType_) {
    label("flowType");
    out.value(*flowType_);
  }
  if (failureReason_) {
    label("failureReason");
    out.value(*failureReason_);
  }
  if (numProfiles_) {
    label("numProfiles");
    out.value(*numProfiles_);
  }
  out.raw(")");
}

// Copies each text entry into the platform's property type; the source map's keys are unique, so
// no entry displaces another.
platform::analytics::Properties mixpanelProperties(const std::map<std::string, std::string>& properties) {
  platform::analytics::Properties out;
  for (const auto& [k, v] : properties) out.emplace(k, v);
  return out;
}

}  // namespace app::services
