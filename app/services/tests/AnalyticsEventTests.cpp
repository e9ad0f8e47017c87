/*
 * Checks the analytics events from the outside: the name, properties and description of each case,
 * the raw texts of named failures and property keys, equality, and how a generic reason holds on
 * to its error. The event and failure tables are in enum order, so a row's index is also the
 * expected numeric value, and a new case has to be entered at its own position. The last test
 * covers turning plain text pairs into the properties of the analytics platform layer.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/services/Analytics.h"
#include "shared/RuntimeError.h"

namespace app::services {
namespace {

using Event = Analytics::Event;
using FailureReason = Analytics::FailureReason;
using NamedFailure = Analytics::NamedFailure;
using shared::FlowType;
using halvex::LooseDictionary;

// One expected event. Absent properties mean the event has no payload, which is not the same as an
// empty dictionary; text is what architecture::describe must give.
struct EventRow {
  Event event;
  std::string name;
  std::optional<LooseDictionary> properties;
  std::string text;
};

// The nine events with a payload fill rows 0 to 8, and the payload-free ones follow from row 9 on.
TEST(AnalyticsEvent, EveryCaseInOrderWithItsNamePropertiesAndText) {
  const auto notFound = FailureReason::named(NamedFailure::notFound);
  const std::vector<EventRow> rows = {
      {Event::urlHandlingInitiated(FlowType::copy), "url.handling.initiated", LooseDictionary{{"flow_type", "copy"}},
       "urlHandlingInitiated(flowType: copy)"},
      {Event::urlHandlingFailed(FlowType::roamingAuth, notFound), "url.handling.failed",
       LooseDictionary{{"flow_type", "roaming_auth"}, {"failure_reason", "not_found"}},
       "urlHandlingFailed(flowType: roamingAuth, failureReason: named(notFound))"},
      {Event::signingSelfIssueCompleted(FlowType::localhost), "signing.self_issue.completed",
       LooseDictionary{{"flow_type", "localhost"}}, "signingSelfIssueCompleted(flowType: localhost)"},
      {Event::registrationCompleted(FlowType::universalLink), "registration.completed",
       LooseDictionary{{"flow_type", "universal_link"}}, "registrationCompleted(flowType: universalLink)"},
      {Event::importFailed(FailureReason::named(NamedFailure::userCanceled)), "import.failed",
       LooseDictionary{{"failure_reason", "user_canceled"}}, "importFailed(failureReason: named(userCanceled))"},
      {Event::importCompleted(2), "import.completed", LooseDictionary{{"num_profiles", 2}},
       "importCompleted(numProfiles: 2)"},
      {Event::exportSingle(1), "export.single", LooseDictionary{{"num_profiles", 1}}, "exportSingle(numProfiles: 1)"},
      {Event::exportFailed(notFound, 3), "export.failed",
       LooseDictionary{{"failure_reason", "not_found"}, {"num_profiles", 3}},
       "exportFailed(failureReason: named(notFound), numProfiles: 3)"},
      {Event::exportCompleted(0), "export.completed", LooseDictionary{{"num_profiles", 0}},
       "exportCompleted(numProfiles: 0)"},
      {Event::appOpened(), "app.opened", std::nullopt, "appOpened"},
      {Event::appClosed(), "app.closed", std::nullopt, "appClosed"},
      {Event::appProcessStarted(), "app.process.started", std::nullopt, "appProcessStarted"},
      {Event::appProcessEnded(), "app.process.ended", std::nullopt, "appProcessEnded"},
      {Event::profileInfoPressed(), "profile.info.pressed", std::nullopt, "profileInfoPressed"},
      {Event::profileDeletePressed(), "profile.delete.pressed", std::nullopt, "profileDeletePressed"},
      {Event::profileDeleteConfirm(), "profile.delete.confirm", std::nullopt, "profileDeleteConfirm"},
      {Event::profileDeleteSuccess(), "profile.delete.success", std::nullopt, "profileDeleteSuccess"},
      {Event::profileDeleteFailure(), "profile.delete.failure", std::nullopt, "profileDeleteFailure"},
      {Event::settingsPressed(), "settings.pressed", std::nullopt, "settingsPressed"},
      {Event::profileSwitched(), "profile.switched", std::nullopt, "profileSwitched"},
      {Event::aboutPressed(), "about.pressed", std::nullopt, "aboutPressed"},
      {Event::logoPressed(), "logo.pressed", std::nullopt, "logoPressed"},
      {Event::importInitiated(), "import.initiated", std::nullopt, "importInitiated"},
      {Event::importCamera(), "import.camera", std::nullopt, "importCamera"},
      {Event::importCode(), "import.code", std::nullopt, "importCode"},
  };
  // A case added to the enum without a row stops the test here, before the loop could pass on an
  // incomplete table.
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(Event::caseCount));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    // Adds the event's name to a failure message from this row, which would otherwise show only
    // the loop's line.
    SCOPED_TRACE(row.name);
    // For example, appOpened stands in row 9, so its kind must have the value 9.
    EXPECT_EQ(static_cast<std::size_t>(row.event.kind()), i) << "cases keep their order";
    EXPECT_EQ(row.event.name(), row.name);
    EXPECT_EQ(row.event.properties(), row.properties);
    // The description uses the case names of the code, the properties their sent form: roamingAuth
    // here, roaming_auth there.
    EXPECT_EQ(architecture::describe(row.event), row.text);
    // Payload-free events come last, and only they can be made from their case alone.
    EXPECT_EQ(Event::payloadFree(row.event.kind()).has_value(), !row.properties.has_value());
  }
}

// An optional holding an empty dictionary is unequal to an empty optional, so returning {} for
// these events would fail.
TEST(AnalyticsEvent, PayloadFreeEventsHaveAbsentNotEmptyProperties) {
  const auto properties = Event::appOpened().properties();
  EXPECT_FALSE(properties.has_value());
  EXPECT_NE(properties, std::optional<LooseDictionary>(LooseDictionary{}));
}

// exportFailed carries both a count and a reason, so one event shows both property types. The
// count has to be stored as exactly std::int64_t, not as text or a narrower integer.
TEST(AnalyticsEvent, CountIsAnIntegerProperty) {
  const auto properties = Event::exportFailed(FailureReason::named(NamedFailure::notFound), 3).properties();
  // Stops the test on absent properties, because the lines below reach through the optional.
  ASSERT_TRUE(properties);
  EXPECT_TRUE(properties->at("num_profiles").is<std::int64_t>());
  EXPECT_TRUE(properties->at("failure_reason").is<std::string>());
}

// An error whose text can change after the event is made, to show when the text is read.
struct ChangingError {
  // Shared, so copies of the error see the same string and a change through one of them shows in
  // all.
  std::shared_ptr<std::string> text;
  std::string localizedDescription() const { return *text; }
};

// The error is made with one text, the test's own pointer is dropped, and the text is then changed
// through the error kept in the event. Finding the new text afterwards proves that the event
// stores the error and not a text taken when it was made.
TEST(AnalyticsEvent, GenericReasonKeepsTheErrorAndReadsItsTextWhenPropertiesAreBuilt) {
  auto text = std::make_shared<std::string>("The operation couldn't be completed.");
  const auto event = Event::urlHandlingFailed(FlowType::localhost, FailureReason::generic(ChangingError{text}));
  text.reset();  // the event alone keeps the error alive
  const auto* kept = event.failureReason()->genericError()->as<ChangingError>();
  // Null would mean that the kept error is not a ChangingError; the write below needs a valid
  // pointer.
  ASSERT_NE(kept, nullptr);
  *kept->text = "Request timed out";
  // Had the text been read when the event was made, the first sentence would still appear here.
  EXPECT_EQ(event.properties(),
            (LooseDictionary{{"flow_type", "localhost"}, {"failure_reason", "Request timed out"}}));
  // The description reads the text late as well, and puts a generic text in quotes while a named
  // reason appears as its bare case name.
  EXPECT_EQ(architecture::describe(event),
            "urlHandlingFailed(flowType: localhost, failureReason: generic(\"Request timed out\"))");
}

// RuntimeError offers localizedDescription() while std::runtime_error has only what(), so
// generic() must find the text either way.
TEST(AnalyticsEvent, GenericReasonTakesTheProgramsErrorTypes) {
  EXPECT_EQ(FailureReason::generic(shared::RuntimeError::description("Session expired")).text(), "Session expired");
  EXPECT_EQ(FailureReason::generic(std::runtime_error("disk full")).text(), "disk full");
}

// Each failure is checked in both directions. The raw texts cannot be derived from the case names:
// networkErrorServiceUnavailable is sent as "network_error_connection_unavailable".
TEST(AnalyticsNamedFailure, RawValuesInOrderAndBack) {
  const std::vector<std::pair<NamedFailure, std::string>> rows = {
      {NamedFailure::profileExists, "profile_exists"},
      {NamedFailure::alreadyRegistered, "already_registered"},
      {NamedFailure::serviceUnavailable, "service_unavailable"},
      {NamedFailure::localAuthenticationFailed, "local_authentication_failed"},
      {NamedFailure::userCanceled, "user_canceled"},
      {NamedFailure::unknownToken, "unknown_token"},
      {NamedFailure::networkErrorConnectionTimeout, "network_error_connection_timeout"},
      {NamedFailure::networkErrorServiceUnavailable, "network_error_connection_unavailable"},
      {NamedFailure::invalidClientCertificates, "invalid_client_certificates"},
      {NamedFailure::enrollmentRequired, "enrollment_required"},
      {NamedFailure::missingToken, "missing_token"},
      {NamedFailure::tokenExpired, "token_expired"},
      {NamedFailure::invalidToken, "invalid_token"},
      {NamedFailure::notFound, "not_found"},
      {NamedFailure::localAuthenticationUnavailable, "local_authentication_unavailable"},
      {NamedFailure::pageStoppedWaiting, "page_stopped_waiting"},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& [failure, raw] = rows[i];
    EXPECT_EQ(static_cast<std::size_t>(failure), i);
    EXPECT_EQ(rawValue(failure), raw);
    EXPECT_EQ(namedFailureFromRawValue(raw), failure);
    // A named reason reports its raw value as its text, the same form that appears under
    // failure_reason.
    EXPECT_EQ(FailureReason::named(failure).text(), raw);
  }
}

// The lookup is exact: different capitals, a trailing space, the empty text or a case name in
// place of the raw value gives none. The first entry is the snake-case form of a case name whose
// raw value differs.
TEST(AnalyticsNamedFailure, OtherTextsGiveNone) {
  for (const char* text : {"network_error_service_unavailable", "networkErrorServiceUnavailable", "Not_Found",
                           "not_found ", "", "notFound"}) {
    EXPECT_EQ(namedFailureFromRawValue(text), std::nullopt) << text;
  }
}

TEST(AnalyticsPropertyKey, KeyTexts) {
  using K = Analytics::PropertyKey;
  const std::vector<std::pair<K, std::string>> rows = {
      {K::environment, "environment"},       {K::version, "version"},           {K::osVersion, "os_version"},
      {K::platform, "platform"},             {K::failureReason, "failure_reason"}, {K::numProfiles, "num_profiles"},
      {K::flowType, "flow_type"},
  };
  for (const auto& [key, text] : rows) EXPECT_EQ(keyText(key), text);
}

// Equal counts do not make events equal: importCompleted(2) and exportCompleted(2) differ by case
// alone.
TEST(AnalyticsEvent, EqualityComparesCaseAndPayload) {
  EXPECT_EQ(Event::importCompleted(2), Event::importCompleted(2));
  EXPECT_NE(Event::importCompleted(2), Event::exportCompleted(2));
  EXPECT_NE(Event::importCompleted(2), Event::importCompleted(3));
  // Generic reasons compare by text, so two unrelated error types that both say "x" are equal.
  EXPECT_EQ(Event::importFailed(FailureReason::generic(std::runtime_error("x"))),
            Event::importFailed(FailureReason::generic(shared::RuntimeError::description("x"))));
  // A named and a generic reason stay different even though both have the text "not_found".
  EXPECT_NE(Event::importFailed(FailureReason::named(NamedFailure::notFound)),
            Event::importFailed(FailureReason::generic(std::runtime_error("not_found"))));
}

// The empty version must stay in the result as an empty text and not be left out.
TEST(MixpanelProperties, EveryTextBecomesATextProperty) {
  const auto properties = mixpanelProperties({{"environment", "devel"}, {"platform", "mac"}, {"version", ""}});
  EXPECT_EQ(properties, (platform::analytics::Properties{{"environment", "devel"}, {"platform", "mac"}, {"version", ""}}));
}

}  // namespace
}  // namespace app::services
