/*
 * Tests the rules by which detectApps decides, from the existence of paths alone, which security
 * agents are installed. A recording predicate takes the place of the file system, so the main
 * table can check the records found as well as which paths were asked, in which order and where
 * the search stopped. The remaining tests cover the fixed record values, a real directory tree
 * behind a RootedHost, and the text form used for logging.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include <unistd.h>

#include "FixtureHost.h"
#include "halvex/probes/DetectedApps.h"

namespace halvex {
namespace {

constexpr const char* kFalconApp = "/Applications/Falcon.app";
constexpr const char* kFalconctl = "/Library/CS/falconctl";
constexpr const char* kFalcond = "/Library/CS/falcond";
constexpr const char* kNessusPlist = "/Library/LaunchDaemons/com.tenablesecurity.nessusagent.plist";
constexpr const char* kNessusService = "/Library/NessusAgent/run/sbin/nessus-service";
// "Run" has a capital here while the service path above has "run". The recorder compares paths as
// exact strings, so the two spellings must stay different.
constexpr const char* kNessusd = "/Library/NessusAgent/Run/sbin/nessusd";
constexpr const char* kJamfProPlist = "/Library/LaunchDaemons/com.jamf.management.daemon.plist";
constexpr const char* kJamfProApp = "/Library/Application Support/JAMF/Jamf.app/Contents/MacOS/JamfDaemon.app";
constexpr const char* kJamfProtectPlist = "/Library/LaunchDaemons/com.jamf.protect.daemon.plist";
constexpr const char* kJamfProtectApp = "/Library/Application Support/JamfProtect/JamfProtect.app";
constexpr const char* kMcAfeePlist = "/Library/LaunchAgents/com.mcafee.reporter.plist";
constexpr const char* kMcAfeeApp = "/Library/Application Support/McAfee/MSS/Applications/McAfee Reporter.app";

using Paths = std::vector<std::string>;

// A predicate that answers from a set of existing paths and records every question.
struct RecordingPredicate {
  std::set<std::string> existing;
  // Makes every path exist without listing it in the set; the questions are still recorded.
  bool everything = false;
  Paths asked;

  // The returned function points back to this object, which must outlive it. A path is recorded
  // before it is answered, so misses are listed as well as hits.
  PathExists predicate() {
    return [this](const std::string& path) {
      asked.push_back(path);
      return everything || existing.contains(path);
    };
  }
};

const DetectedApp kFalconAtApp = DetectedApp::crowdStrikeFalconSensor(kFalconApp);
// When falconctl or falcond is what was found, the record holds their directory; when the app is
// found, it holds the app's own path.
const DetectedApp kFalconAtCS = DetectedApp::crowdStrikeFalconSensor("/Library/CS");

TEST(DetectAppsTest, RulesAndTheExactPathsAsked) {
  struct Case {
    const char* name;
    std::set<std::string> existing;
    bool everything;
    std::vector<DetectedApp> expected;
    Paths asked;
  };
  // With nothing present, all three Falcon paths are tried, while each of the four other agents
  // stops at its missing property list: 3 + 4 = 7 questions.
  const Paths kNothingAsked = {kFalconApp, kFalconctl, kFalcond, kNessusPlist, kJamfProPlist, kJamfProtectPlist,
                               kMcAfeePlist};
  // Falcon needs any one of its paths and stops at the first hit; the others need all of theirs
  // and stop at the first miss. So with everything present Falcon asks once, Nessus three times
  // and the remaining three agents twice each, which makes 10 questions.
  const Case cases[] = {
      {"nothing exists", {}, false, {}, kNothingAsked},
      {"everything exists",
       {},
       true,
       {kFalconAtApp, DetectedApp::TennableNessusAgent, DetectedApp::JamfProDaemon, DetectedApp::JamfProtectDaemon,
        DetectedApp::McAfeeReporter},
       {kFalconApp, kNessusPlist, kNessusService, kNessusd, kJamfProPlist, kJamfProApp, kJamfProtectPlist,
        kJamfProtectApp, kMcAfeePlist, kMcAfeeApp}},
      {"only falcond",
       {kFalcond},
       false,
       {kFalconAtCS},
       kNothingAsked},
      {"falconctl stops the alternative",
       {kFalconctl, kFalcond},
       false,
       {kFalconAtCS},
       {kFalconApp, kFalconctl, kNessusPlist, kJamfProPlist, kJamfProtectPlist, kMcAfeePlist}},
      {"app wins over falconctl, one record",
       {kFalconApp, kFalconctl},
       false,
       {kFalconAtApp},
       {kFalconApp, kNessusPlist, kJamfProPlist, kJamfProtectPlist, kMcAfeePlist}},
      {"Nessus without the capital-R nessusd",
       {kNessusPlist, kNessusService},
       false,
       {},
       {kFalconApp, kFalconctl, kFalcond, kNessusPlist, kNessusService, kNessusd, kJamfProPlist, kJamfProtectPlist,
        kMcAfeePlist}},
      {"Nessus complete",
       {kNessusPlist, kNessusService, kNessusd},
       false,
       {DetectedApp::TennableNessusAgent},
       {kFalconApp, kFalconctl, kFalcond, kNessusPlist, kNessusService, kNessusd, kJamfProPlist, kJamfProtectPlist,
        kMcAfeePlist}},
      {"property lists alone",
       {kJamfProPlist, kJamfProtectPlist, kMcAfeePlist},
       false,
       {},
       {kFalconApp, kFalconctl, kFalcond, kNessusPlist, kJamfProPlist, kJamfProApp, kJamfProtectPlist, kJamfProtectApp,
        kMcAfeePlist, kMcAfeeApp}},
      {"applications alone", {kJamfProApp, kJamfProtectApp, kMcAfeeApp, kNessusService, kNessusd}, false, {}, kNothingAsked},
      {"Jamf Protect and McAfee",
       {kJamfProtectPlist, kJamfProtectApp, kMcAfeePlist, kMcAfeeApp},
       false,
       {DetectedApp::JamfProtectDaemon, DetectedApp::McAfeeReporter},
       {kFalconApp, kFalconctl, kFalcond, kNessusPlist, kJamfProPlist, kJamfProtectPlist, kJamfProtectApp, kMcAfeePlist,
        kMcAfeeApp}},
  };
  for (const Case& c : cases) {
    // Each row gets its own recorder, so the list of asked paths starts empty.
    RecordingPredicate recorder{c.existing, c.everything, {}};
    EXPECT_EQ(detectApps(recorder.predicate()), c.expected) << c.name;
    // The order and any repeated question count too, so reordering the rules breaks this check
    // even if the same apps are found.
    EXPECT_EQ(recorder.asked, c.asked) << c.name;
  }
}

TEST(DetectAppsTest, RecordsHoldTheFixedValues) {
  const DetectedApp expected[] = {
      {"CrowdStrike Falcon Sensor", "CrowdStrike, Inc.", "/x", "com.crowdstrike.falcon.sensor"},
      {"Nessus Agent", "Tenable, Inc.", "/Library/NessusAgent", "com.tenablesecurity.nessusagent"},
      {"Jamf Pro Daemon", "Jamf, Inc.", "/Library/Application Support/JAMF", "com.jamf.management.daemon"},
      {"Jamf Protect Daemon", "Jamf, Inc.", "/Library/Application Support/JamfProtect", "com.jamf.protect.daemon"},
      {"McAfee Reporter", "McAfee, Inc.", "/Library/Application Support/McAfee", "com.mcafee.reporter"},
  };
  // Only the Falcon record takes its install location from the caller; the other four are
  // constants.
  EXPECT_EQ(DetectedApp::crowdStrikeFalconSensor("/x"), expected[0]);
  EXPECT_EQ(DetectedApp::TennableNessusAgent, expected[1]);
  EXPECT_EQ(DetectedApp::JamfProDaemon, expected[2]);
  EXPECT_EQ(DetectedApp::JamfProtectDaemon, expected[3]);
  EXPECT_EQ(DetectedApp::McAfeeReporter, expected[4]);
  EXPECT_NE(DetectedApp::JamfProDaemon, DetectedApp::JamfProtectDaemon);
}

TEST(DetectAppsTest, HostExistenceTestOverAFixtureTree) {
  // The process id keeps runs at the same time apart, and the removal below clears what an earlier
  // run with the same id may have left.
  const auto root = std::filesystem::temp_directory_path() / ("halvex_detect_" + std::to_string(::getpid()));
  std::filesystem::remove_all(root);
  for (const std::string path : {kJamfProPlist, kJamfProApp, kFalcond}) {
    // The leading slash has to go: joining root with an absolute path would drop root and point at
    // the real /Library. "/Library/CS/falcond" becomes "Library/CS/falcond" under root.
    std::filesystem::create_directories((root / path.substr(1)).parent_path());
    // An empty file is enough even for the .app path, since only existence is tested.
    std::ofstream(root / path.substr(1)) << "";
  }
  // falcond alone is enough for Falcon, and Jamf Pro has both its property list and its
  // application.
  EXPECT_EQ(detectApps(RootedHost(root)), (std::vector<DetectedApp>{kFalconAtCS, DetectedApp::JamfProDaemon}));
  std::filesystem::remove_all(root);
  // None of the agents' paths exist on Linux.
  EXPECT_EQ(detectApps(), std::vector<DetectedApp>{});
}

TEST(DetectAppsTest, DescriptionListsEachRecordsFourFields) {
  EXPECT_EQ(description(std::vector<DetectedApp>{}), "[]");
  // The quote inside the name checks the escaping: a"b must come out as a\"b, or the text could
  // not be told apart from the end of the field.
  EXPECT_EQ(description(std::vector<DetectedApp>{DetectedApp::McAfeeReporter,
                                                 DetectedApp("a\"b", "p", "/l", "i")}),
            "[DetectedApp(name: \"McAfee Reporter\", publisher: \"McAfee, Inc.\", installLocation: "
            "\"/Library/Application Support/McAfee\", identifier: \"com.mcafee.reporter\"), "
            "DetectedApp(name: \"a\\\"b\", publisher: \"p\", installLocation: \"/l\", identifier: \"i\")]");
}

}  // namespace
}  // namespace halvex
