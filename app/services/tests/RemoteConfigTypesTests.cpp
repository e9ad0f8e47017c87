/*
 * Checks the plain values behind remote configuration and error reports without running a reducer.
 * The tests build values directly and compare their defaults, keys and equality. They also compare
 * printed texts: describe gives texts in full, while describeForLog replaces them by their
 * lengths.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/services/ErrorReport.h"
#include "app/services/RemoteConfig.h"

namespace {

using namespace app::services;

TEST(RemoteConfigTypes, AFreshStateHasNoClientAThreeSecondTimeOutAndDefaultFlags) {
  const RemoteConfigState state;
  EXPECT_FALSE(state.client || state.dataFileURL);
  EXPECT_EQ(state.resourceTimeout.rawValue, 3.0);
  EXPECT_TRUE(state.config.sessionFeatures.rawValue.empty() && state.config.latestFeatures.rawValue.empty());
  EXPECT_FALSE(state.config.sessionUpdated || state.config.latestUpdated);
  EXPECT_EQ(state.config.features, Features{});
}

TEST(RemoteConfigTypes, AttributesAlwaysCarryTheFourKeys) {
  const auto dictionary = RemoteConfigAttributes("", true, "macos", "1.2.3.4").dictionary();
  // The size check together with the four lookups below proves that exactly these keys exist, even
  // when the instance id is empty.
  ASSERT_EQ(dictionary.size(), 4u);
  EXPECT_EQ(dictionary.at("app_instance_id"), "");
  EXPECT_EQ(dictionary.at("is_internal_variant"), true);
  EXPECT_EQ(dictionary.at("platform"), "macos");
  EXPECT_EQ(dictionary.at("version"), "1.2.3.4");
}

TEST(RemoteConfigTypes, TheTrackingEventReadsOnlyItsExactRawValue) {
  EXPECT_EQ(remoteConfigEventFromRawValue("report_error_toast_button_tapped"),
            RemoteConfigEvent::reportErrorToastButtonTapped);
  // A single trailing space is enough to miss: the text is neither trimmed nor matched by prefix.
  EXPECT_EQ(remoteConfigEventFromRawValue("report_error_toast_button_tapped "), std::nullopt);
  EXPECT_EQ(remoteConfigEventFromRawValue(""), std::nullopt);
}

TEST(RemoteConfigTypes, ClientsCompareByTheClientTheyShareAndDataFilesPrintAsTheirSize) {
  const auto client = RemoteConfigClient::over(std::make_shared<platform::featureflags::FakeClient>());
  EXPECT_EQ(client, client);
  EXPECT_NE(client, RemoteConfigClient::over(nullptr));
  // A data file prints as its byte count, here 2048, so its contents never reach the description.
  EXPECT_EQ(architecture::describe(RemoteConfigAction::make<"clientStared">(
                std::tuple{client, RemoteConfigStartEvent::dataFile(std::string(2048, 'x'))})),
            "clientStared(RemoteConfigClient, dataFile(<2048 bytes>))");
  EXPECT_EQ(architecture::describe(RemoteConfigAction::flagsReady({{"new_halvex", "{}"}})),
            "flagsReady([\"new_halvex\": \"{}\"])");
}

TEST(ErrorReportTypes, FeedbackTextsAreLabelledInFullAndLoggedByLength) {
  const auto submit = ErrorReportAction(architecture::Case<"submitErrorReport", ErrorReportState::UserInfo>{
      {std::string("Ada"), std::string("ada@example.com"), std::nullopt}});
  EXPECT_EQ(architecture::describe(submit),
            "submitErrorReport(UserInfo(name: \"Ada\", email: \"ada@example.com\", comments: nil))");
  // "Ada" gives 3 characters and the e-mail gives 15. An absent comment still prints as nil, so a
  // log shows whether a field was filled without showing its text.
  EXPECT_EQ(architecture::describeForLog(submit),
            "submitErrorReport(UserInfo(name: <redacted, 3 characters>, email: <redacted, 15 characters>, "
            "comments: nil))");
}

}  // namespace
