/*
 * Checks what the app adds to crash reports and sends to analytics, and the live set-up
 * environment that does the sending. The first tests call plain conversions and need no set-up.
 * Those on SetupTest build the environment over a recording logger, with a temporary state folder
 * and an installed info dictionary. Its operations are effects: `tree()` gives their label without
 * doing anything, and `run` carries them out, after which the analytics instance and the recorded
 * lines show the result.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "Recording.h"
#include "app/shell/CrashReportHook.h"
#include "app/shell/SetupEnvironment.h"
#include "platform/foundation/InfoDictionary.h"
#include "shared/Config.h"

namespace app::shell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using platform::crashreport::Event;
using services::Analytics;
using testing::RecordedLines;
using testing::recordingSetup;

// Each row gives the extras already on the event, a posture reader and the extras expected after
// the hook.
TEST(BeforeSendHook, AddsThePostureBesideTheCallersExtras) {
  const json posture = {{"hardwareUuid", {{"value", "UUID-1"}}}, {"osVersion", {{"major", 12}}}};
  struct Case {
    const char* name;
    platform::crashreport::Extras extras;
    PostureReader read;
    json expected;
  };
  // Wraps a fixed value as a reader that succeeds; `fails` below is its counterpart that returns
  // an error.
  auto reads = [](json value) { return PostureReader([value] { return std::expected<json, halvex::HalvexError>(value); }); };
  auto fails = PostureReader([] {
    return std::expected<json, halvex::HalvexError>(std::unexpected(halvex::HalvexError::description("probe failed")));
  });
  // Merging goes by top-level key: in the clash row the caller's "mine" stays in place of the
  // whole hardwareUuid object, while osVersion, which the caller did not set, is still added. A
  // failed read adds nothing, so a report goes out with what it had.
  for (const auto& [name, extras, read, expected] : std::vector<Case>{
           {"a report's own texts are kept",
            {{"name", "Ada"}, {"email", "ada@example.com"}, {"message", "it broke"}},
            reads(posture),
            {{"name", "Ada"}, {"email", "ada@example.com"}, {"message", "it broke"},
             {"hardwareUuid", {{"value", "UUID-1"}}}, {"osVersion", {{"major", 12}}}}},
           {"the caller wins a clash",
            {{"hardwareUuid", "mine"}},
            reads(posture),
            {{"hardwareUuid", "mine"}, {"osVersion", {{"major", 12}}}}},
           {"a failing read keeps the extras", {{"message", "it broke"}}, fails, {{"message", "it broke"}}},
           {"no extras before", {}, reads(posture), posture},
       }) {
    SCOPED_TRACE(name);
    Event event;
    event.eventId = "0123456789abcdef0123456789abcdef";
    event.message = "report";
    event.extras = extras;
    Event sent = addHalvexExtra(event, read);
    // Compared as JSON objects, so the order in which extras were added does not matter.
    EXPECT_EQ(json(sent.extras), expected);
    EXPECT_EQ(sent.eventId, event.eventId);
    EXPECT_EQ(sent.message, "report");
  }
}

// Conversion is all or nothing: one value of a refused type, at whatever depth these cases put it,
// yields no dictionary instead of a shortened one.
TEST(AnalyticsProperties, DropsTheWholeDictionaryForOneValueTheClientDoesNotTake) {
  Properties accepted{{"flow_type", "copy"},
                      {"num_profiles", 3},
                      {"ratio", 0.5},
                      {"flag", true},
                      {"nested", halvex::LooseDictionary{{"list", halvex::LooseList{1, "two"}}}}};
  auto converted = analyticsProperties(accepted);
  ASSERT_TRUE(converted);
  EXPECT_EQ(platform::analytics::toJSON(*converted),
            json({{"flow_type", "copy"}, {"num_profiles", 3}, {"ratio", 0.5}, {"flag", true},
                  {"nested", {{"list", {1, "two"}}}}}));

  // The first dictionary has a good entry beside the raw bytes, and it is lost with them. The
  // second hides empty bytes inside a list in a dictionary: the type decides, not the content.
  for (const Properties& refused : {Properties{{"flow_type", "copy"}, {"raw", halvex::Data{1, 2}}},
                                    Properties{{"deep", halvex::LooseList{halvex::LooseDictionary{{"raw", halvex::Data{}}}}}}})
    EXPECT_FALSE(analyticsProperties(refused)) << jsonText(refused);
}

TEST(PropertiesText, IsSortedCompactJSON) {
  Properties properties{{"b", 1}, {"a", "x"}, {"c", halvex::Data{'h', 'i'}}, {"d", nullptr}};
  // Keys come out sorted although "b" was given first, and bytes are written as base64: the two
  // bytes of "hi" give "aGk=". A null inside the dictionary is "null", while a missing dictionary,
  // below, is "nil".
  EXPECT_EQ(jsonText(properties), R"({"a":"x","b":1,"c":"aGk=","d":null})");
  EXPECT_EQ(architecture::describe(std::optional<Properties>()), "nil");
}

// Environment variables, the info dictionary and the analytics instances belong to the whole
// process, so this fixture sets them before each test; TearDown restores the variable and clears
// the instances.
class SetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/corvane-setup-XXXXXX";
    root_ = ::mkdtemp(pattern);
    // Copied into a string before setenv, which may invalidate the pointer getenv returned. An
    // empty optional means the variable was not set, which TearDown must tell from one set to an
    // empty text.
    saved_ = std::getenv("XDG_STATE_HOME") ? std::optional<std::string>(std::getenv("XDG_STATE_HOME")) : std::nullopt;
    ::setenv("XDG_STATE_HOME", root_.c_str(), 1);
    // The channel name and the app version come back in the tests as the super properties
    // "environment" and "version".
    platform::foundation::InfoDictionary::install({
        {"XCCONFIG_PRODUCT_BUNDLE_IDENTIFIER_MACOS", "com.corvane.app"},
        {"XCCONFIG_CATALOG_FOLDER_NAME_MACOS", "Catalog"},
        {"XCCONFIG_MIXPANEL_TOKEN", ""},
        {"XCCONFIG_CHANNEL_NAME", "devel"},
        {"XCCONFIG_APP_VERSION", "1.2.3"},
        {"XCCONFIG_APP_FULL_VERSION", "1.2.3 (45)"},
        {"XCCONFIG_SENTRY_DSN_MACOS", ""},
    });
    platform::analytics::resetInstances();
  }
  void TearDown() override {
    // Drops the instances while the state folder still exists, and leaves none for the next test
    // to find.
    platform::analytics::resetInstances();
    if (saved_) ::setenv("XDG_STATE_HOME", saved_->c_str(), 1); else ::unsetenv("XDG_STATE_HOME");
    fs::remove_all(root_);
  }

  // Must stay declared before `environment_`, whose initializer passes it on.
  std::shared_ptr<RecordedLines> recorded_ = std::make_shared<RecordedLines>();
  // Built with the fixture, before SetUp sets the folder and installs the dictionary; the values
  // the tests expect must therefore be read when an effect runs, not here.
  SetupEnvironment environment_ = SetupEnvironment::live(recordingSetup(recorded_), {});
  fs::path root_;
  std::optional<std::string> saved_;
};

// The labels spell out the arguments: dictionaries as compact JSON, an event with its own values,
// and missing properties as nil.
TEST_F(SetupTest, EachMemberIsLabelledWithItsNameAndArguments) {
  EXPECT_EQ(environment_.initializeAnalytics.tree().value, "initializeAnalytics: () -> Effect<Never>");
  EXPECT_EQ(environment_.initializeSentry({{"os", halvex::LooseDictionary{{"major", 12}}}}).tree().value,
            R"(initializeSentry: ({"os":{"major":12}}) -> Effect<Never>)");
  EXPECT_EQ(environment_.trackAnalytics(Analytics::Event::urlHandlingInitiated(shared::FlowType::copy),
                                        Properties{{"flow_type", "copy"}})
                .tree()
                .value,
            R"(trackAnalytics: (urlHandlingInitiated(flowType: copy), {"flow_type":"copy"}) -> Effect<Never>)");
  EXPECT_EQ(environment_.trackAnalytics(Analytics::Event::appOpened(), std::nullopt).tree().value,
            "trackAnalytics: (appOpened, nil) -> Effect<Never>");
  // Asking for a label must not run the effect; a run would have left a line here.
  EXPECT_TRUE(recorded_->snapshot().empty());
}

TEST_F(SetupTest, InitializingAnalyticsMakesANewInstanceWithTheSuperPropertiesEachTime) {
  environment_.initializeAnalytics.run(testing::ignore);
  // Held across the second initialization, so the two instances can be compared and the first
  // one's properties read afterwards.
  auto first = platform::analytics::mainInstance();
  environment_.initializeAnalytics.run(testing::ignore);
  auto second = platform::analytics::mainInstance();
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->name(), second->name());
  EXPECT_EQ(first->name().size(), 36u);
  // Only the system version is computed, as it depends on the machine; the other values are fixed.
  const json expected = {{"environment", "devel"}, {"version", "1.2.3"}, {"platform", "mac"},
                         {"os_version", shared::osVersionString()}};
  EXPECT_EQ(platform::analytics::toJSON(first->superProperties()), expected);
  EXPECT_EQ(platform::analytics::toJSON(second->superProperties()), expected);

  auto lines = recorded_->snapshot();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].type, LogType::standard);
  EXPECT_EQ(lines[0].category, LogCategory::analytics);
  EXPECT_EQ(lines[0].function, "SetupEnvironment");
  // dump() writes the keys in sorted order without spaces, so the logged text must have that same
  // form.
  EXPECT_EQ(lines[0].message, "Initialized Mixpanel with super properties: " + expected.dump());
}

TEST_F(SetupTest, TrackingSendsAcceptedPropertiesAndLogsWhatWasGiven) {
  // Before any instance exists, tracking does nothing.
  environment_.trackAnalytics(Analytics::Event::appOpened(), std::nullopt).run(testing::ignore);
  // Nothing is logged either, so a line in the log means that an instance was there to take the
  // event.
  EXPECT_TRUE(recorded_->snapshot().empty());

  environment_.initializeAnalytics.run(testing::ignore);
  auto instance = platform::analytics::mainInstance();
  // Initializing logs a line of its own; without this, the indexes below would be off by one.
  recorded_->lines.clear();

  environment_.trackAnalytics(Analytics::Event::urlHandlingInitiated(shared::FlowType::copy), Properties{{"flow_type", "copy"}})
      .run(testing::ignore);
  // The raw bytes make the conversion refuse this whole dictionary, flow_type included, but the
  // event itself must still be queued.
  Properties refused{{"flow_type", "copy"}, {"raw", halvex::Data{1}}};
  environment_.trackAnalytics(Analytics::Event::appOpened(), refused).run(testing::ignore);
  environment_.trackAnalytics(Analytics::Event::appClosed(), std::nullopt).run(testing::ignore);

  auto queued = instance->queuedEvents();
  ASSERT_EQ(queued.size(), 3u);
  EXPECT_EQ(queued[0]["event"], "url.handling.initiated");
  EXPECT_EQ(queued[0]["properties"]["flow_type"], "copy");
  EXPECT_EQ(queued[1]["event"], "app.opened");
  // flow_type would be acceptable alone; its absence shows that the refused dictionary was not
  // sent in part.
  EXPECT_FALSE(queued[1]["properties"].contains("flow_type"));
  EXPECT_FALSE(queued[1]["properties"].contains("raw"));
  EXPECT_EQ(queued[1]["properties"]["platform"], "mac");  // the super properties still go

  auto lines = recorded_->snapshot();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].message, R"(Tracking key: url.handling.initiated, with additional properties: {"flow_type":"copy"})");
  // The log shows the properties as given, not as sent: here it still has flow_type and the byte 1
  // as "AQ==", though the queued event has neither.
  EXPECT_EQ(lines[1].message, "Tracking key: app.opened, with additional properties: " + jsonText(refused));
  EXPECT_EQ(lines[2].message, "Tracking key: app.closed, with additional properties: nil");
  for (const auto& line : lines) {
    EXPECT_EQ(line.category, LogCategory::analytics);
    EXPECT_EQ(line.function, "SetupEnvironment");
  }
}

}  // namespace
}  // namespace app::shell
