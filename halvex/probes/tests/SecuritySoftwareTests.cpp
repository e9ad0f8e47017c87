/*
 * Checks how the state of XProtect, MRT, Gatekeeper and the firewall is worked out, and how the
 * four results are put into one protobuf section. Three of them are read from property lists,
 * which the tests write into a temporary tree; Gatekeeper is judged by the output of a tool,
 * replayed by a fake runner. The lower-level tests look at values and error codes, and the section
 * tests then look at the messages built from them. The strings table is shared by the whole
 * process, so the test that replaces it must also put it back.
 */
#include <gtest/gtest.h>

#include "FacadeSections.h"
#include "PlistBytes.h"
#include "PostureTestHost.h"
#include "halvex/probes/SecuritySoftware.h"

namespace halvex {
namespace {

using testing::plistBytes;
using testing::TempTree;
using SoftwareInfo = Qv_Halvex::SecuritySoftware::SoftwareInfo;

// These are paths as a probe sees them. The tests write them below a temporary root, so the
// machine's own files play no part.
const std::string kXProtect = "/System/Library/CoreServices/XProtect.bundle/Contents/Resources/XProtect.meta.plist";
const std::string kMrt = "/System/Library/CoreServices/MRT.app/Contents/Info.plist";
const std::string kMrtLibrary = "/Library/Apple/System/Library/CoreServices/MRT.app/Contents/Info.plist";
const std::string kFirewall = "/Library/Preferences/com.apple.alf.plist";

// The recording matches one exact call, spctl with the single argument "--status". Any other
// arguments would count as unrecorded and come back as a failed launch.
std::shared_ptr<FakeToolRunner> spctlPrinting(std::int32_t status, std::string output) {
  auto runner = std::make_shared<FakeToolRunner>();
  runner->record("/usr/sbin/spctl", std::vector<std::string>{"--status"}, ProcessResult(status, std::move(output), ""));
  return runner;
}

TEST(SecuritySoftwareTest, XProtectAndMrtFiles) {
  // Installed and version are separate expectations because they can disagree: a file that is
  // present but useless means installed with a version error.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    bool xProtectInstalled;
    std::expected<std::string, SoftwareError> xProtectVersion;
    bool mrtInstalled;
    std::expected<std::string, SoftwareError> mrtVersion;
  };
  const auto noXProtect = std::unexpected(SoftwareError::xProtectVersionFetchError);
  const auto noMrt = std::unexpected(SoftwareError::mrtVersionFetchError);
  // Installed depends on the file being readable, not on what it holds, so even an empty MRT file
  // counts. The version is the first usable text in list order: with 1.93 and 1.80 present the
  // answer is 1.93, but if the first file lacks the key, 1.80 is used. A number is not turned into
  // text, so the integer 2166 gives an error.
  const Case cases[] = {
      {"nothing installed", {}, false, noXProtect, false, noMrt},
      {"xml and binary",
       {{kXProtect, plistBytes({{"Version", std::string("2166")}}, false)},
        {kMrt, plistBytes({{"CFBundleShortVersionString", std::string("1.93")}}, true)}},
       true, "2166", true, "1.93"},
      {"only the second MRT file",
       {{kMrtLibrary, plistBytes({{"CFBundleShortVersionString", std::string("1.80")}}, true)}},
       false, noXProtect, true, "1.80"},
      {"both MRT files: the first wins",
       {{kMrt, plistBytes({{"CFBundleShortVersionString", std::string("1.93")}}, false)},
        {kMrtLibrary, plistBytes({{"CFBundleShortVersionString", std::string("1.80")}}, false)}},
       false, noXProtect, true, "1.93"},
      {"first MRT file without the key",
       {{kMrt, plistBytes({{"CFBundleIdentifier", std::string("com.apple.MRT")}}, false)},
        {kMrtLibrary, plistBytes({{"CFBundleShortVersionString", std::string("1.80")}}, false)}},
       false, noXProtect, true, "1.80"},
      {"a number where the version belongs",
       {{kXProtect, plistBytes({{"Version", std::int64_t{2166}}}, true)},
        {kMrt, plistBytes({{"CFBundleShortVersionString", 1.93}}, false)}},
       true, noXProtect, true, noMrt},
      {"no version key", {{kXProtect, plistBytes({{"Other", std::string("x")}}, false)}}, true, noXProtect, false, noMrt},
      {"not a property list, and an empty file",
       {{kXProtect, "Version = 2166"}, {kMrt, ""}},
       true, noXProtect, true, noMrt},
  };
  for (const Case& c : cases) {
    // A new tree for each case keeps files of one case from reaching the next. It is declared
    // before the host, so the folder outlives the host that reads from it.
    TempTree tree;
    for (const auto& [path, contents] : c.files) tree.write(path, contents);
    const RootedHost host(tree.root());
    EXPECT_EQ(Software::isXProtectInstalled(host), c.xProtectInstalled) << c.name;
    EXPECT_EQ(Software::xProtectVersion(host), c.xProtectVersion) << c.name;
    EXPECT_EQ(Software::isMRTInstalled(host), c.mrtInstalled) << c.name;
    EXPECT_EQ(Software::mrtVersion(host), c.mrtVersion) << c.name;
  }

  // A folder where the file belongs does not count as installed.
  TempTree tree;
  // Something does exist at this path, but it cannot be read as a file, and the check goes by
  // reading.
  tree.makeFolder(kXProtect);
  EXPECT_FALSE(Software::isXProtectInstalled(RootedHost(tree.root())));
}

TEST(SecuritySoftwareTest, GatekeeperOutput) {
  struct Case {
    std::int32_t status;
    std::string output;
    // Three outcomes matter here: on, off, and an error when the output cannot be judged.
    std::expected<bool, SoftwareError> enabled;
  };
  const auto failed = std::unexpected(SoftwareError::gatekeeperEnabledCheckError);
  // Line breaks around the text are dropped, including CR LF and E2 80 A8, the Unicode line
  // separator, but spaces and tabs are not. What is left must match exactly, including case, so
  // one trailing space already means off. Empty output with status 0 is also off, while the same
  // empty output with status -1 is an error.
  const Case cases[] = {
      {0, "assessments enabled\n", true},
      {0, "assessments enabled", true},
      {0, "\r\nassessments enabled\r\n\xE2\x80\xA8", true},
      {1, "assessments enabled\n", true},  // the exit status is not looked at
      {0, "assessments enabled \n", false},
      {0, "Assessments enabled\n", false},
      {0, "\tassessments enabled\n", false},
      {0, "assessments enabled\nsecond line\n", false},
      {0, "assessments disabled\n", false},
      {0, "", false},
      {0, "assessments \xEF\xBF\xBD enabled\n", failed},  // output that was not UTF-8
      {-1, "", failed},                                  // the tool could not be started
  };
  for (const Case& c : cases) {
    // The root does not need to exist, because this answer comes from the runner alone.
    const RootedHost host("/nonexistent", spctlPrinting(c.status, c.output));
    EXPECT_EQ(Software::isGatekeeperEnabled(host), c.enabled) << c.output;
  }
  // Nothing recorded: the tool is missing.
  EXPECT_EQ(Software::isGatekeeperEnabled(RootedHost("/nonexistent")), failed);
}

TEST(SecuritySoftwareTest, FirewallGlobalState) {
  using testing::PlistEntry;
  struct Case {
    const char* name;
    std::optional<std::string> file;
    std::expected<bool, SoftwareError> enabled;
  };
  const auto failed = std::unexpected(SoftwareError::firewallEnabledCheckError);
  auto state = [](PlistEntry value, bool binary) { return plistBytes({{"globalstate", std::move(value)}}, binary); };
  // Any number other than zero means on, so 2 and 0.5 count like 1. The text "1" is not parsed as
  // a number and gives an error, as do a missing key and a missing file; none of these may be
  // reported as off.
  const Case cases[] = {
      {"0", state(std::int64_t{0}, true), false},
      {"1", state(std::int64_t{1}, false), true},
      {"2", state(std::int64_t{2}, true), true},
      {"Boolean true", state(true, false), true},
      {"Boolean false", state(false, true), false},
      {"real 0", state(0.0, true), false},
      {"real 0.5", state(0.5, false), true},
      {"text", state(std::string("1"), false), failed},
      {"no key", plistBytes({{"stealthenabled", std::int64_t{1}}}, true), failed},
      {"not a property list", std::string("globalstate=1"), failed},
      {"no file", std::nullopt, failed},
  };
  for (const Case& c : cases) {
    TempTree tree;
    // The "no file" case leaves the tree empty, which is different from writing an empty file.
    if (c.file) tree.write(kFirewall, *c.file);
    EXPECT_EQ(Software::isFirewallEnabled(RootedHost(tree.root())), c.enabled) << c.name;
  }
}

TEST(SecuritySoftwareTest, NamesAndErrorTexts) {
  EXPECT_EQ(softwareNameFromRawValue("MRT"), SoftwareName::mrt);
  EXPECT_EQ(softwareNameFromRawValue("Gatekeeper"), SoftwareName::gatekeeper);
  // Names are matched with their exact case, so a lower-case spelling is unknown.
  EXPECT_EQ(softwareNameFromRawValue("mrt"), std::nullopt);
  EXPECT_EQ(errorDescription(SoftwareError::gatekeeperEnabledCheckError), "Failed to determine if gatekeeper is enabled");

  // The program's strings table is asked with the English text and the case name.
  setStringsTable([](std::string_view key, std::string_view comment) -> std::optional<std::string> {
    if (comment == "mrtVersionFetchError" && key == "Failed to fetch MRT version") return "MRT-Version unbekannt";
    // Returning nullopt makes the lookup fall back to the English text, as the XProtect check
    // below shows.
    return std::nullopt;
  });
  EXPECT_EQ(errorDescription(SoftwareError::mrtVersionFetchError), "MRT-Version unbekannt");
  EXPECT_EQ(errorDescription(SoftwareError::xProtectVersionFetchError), "Failed to fetch XProtect version");
  // An empty function removes the table. Without this step the translated text would stay in force
  // for later tests in the same process, and the section tests compare English error texts.
  setStringsTable({});
  EXPECT_EQ(errorDescription(SoftwareError::mrtVersionFetchError), "Failed to fetch MRT version");
}

// The section as a compact text, one entry per line, for readable comparisons.
std::string entries(const Qv_Halvex::SecuritySoftware& section) {
  std::string out;
  for (const auto& entry : section.software()) out += entry.ShortDebugString() + "\n";
  return out;
}

TEST(SecuritySoftwareSectionTest, NothingInstalled) {
  // With no readable root and no recorded tool, each source fails at once.
  const auto section = detail::securitySoftwareSection(RootedHost("/nonexistent"));
  EXPECT_EQ(section.answer().type(), device::VALUE);
  // False is the default and is not printed, so the enabled field of XProtect and MRT shows a bare
  // VALUE, meaning known to be off. Gatekeeper and the firewall show an ERROR there instead,
  // because their state could not be found out, and they carry no version at all.
  EXPECT_EQ(entries(section),
            "answer { type: VALUE } category { answer { type: VALUE } value: ANTIMALWARE } name { answer { type: VALUE } "
            "value: \"XProtect\" } version { answer { type: ERROR error: \"XProtect is not installed\" } } enabled { "
            "answer { type: VALUE } }\n"
            "answer { type: VALUE } category { answer { type: VALUE } value: ANTIMALWARE } name { answer { type: VALUE } "
            "value: \"MRT\" } version { answer { type: ERROR error: \"MRT is not installed\" } } enabled { answer { "
            "type: VALUE } }\n"
            "answer { type: VALUE } category { answer { type: VALUE } value: ANTIMALWARE } name { answer { type: VALUE } "
            "value: \"Gatekeeper\" } enabled { answer { type: ERROR error: \"Failed to determine if gatekeeper is "
            "enabled\" } }\n"
            "answer { type: VALUE } category { answer { type: VALUE } } name { answer { type: VALUE } value: "
            "\"Firewall\" } enabled { answer { type: ERROR error: \"Failed to determine if firewall is enabled\" } }\n");
  // The firewall's category is FIREWALL, number 0: only its answer is written.
  EXPECT_EQ(section.software(3).category().SerializeAsString(), std::string("\x0a\x02\x08\x03", 4));
  EXPECT_FALSE(section.software(0).has_status());
}

TEST(SecuritySoftwareSectionTest, InstalledWithAVersionProblem) {
  TempTree tree;
  // The file is readable but cannot be parsed, so XProtect is enabled while its version reports a
  // failed fetch and not "is not installed".
  tree.write(kXProtect, "not a property list");
  tree.write(kMrt, plistBytes({{"CFBundleShortVersionString", std::string("1.93")}}, true));
  tree.write(kFirewall, plistBytes({{"globalstate", std::int64_t{0}}}, true));
  const RootedHost host(tree.root(), spctlPrinting(0, "assessments enabled\n"));
  const auto section = detail::securitySoftwareSection(host);
  // Stops the test here if an entry is missing, since the lines below index entries 0 to 3.
  ASSERT_EQ(section.software_size(), 4);
  EXPECT_EQ(section.software(0).version().ShortDebugString(),
            "answer { type: ERROR error: \"Failed to fetch XProtect version\" }");
  EXPECT_EQ(section.software(0).enabled().ShortDebugString(), "answer { type: VALUE } value: true");
  EXPECT_EQ(section.software(1).version().ShortDebugString(), "answer { type: VALUE } value: \"1.93\"");
  EXPECT_EQ(section.software(2).enabled().ShortDebugString(), "answer { type: VALUE } value: true");
  EXPECT_FALSE(section.software(2).has_version());
  // A stored state of 0 is a real answer, so this is VALUE with an unprinted false and not an
  // ERROR.
  EXPECT_EQ(section.software(3).enabled().ShortDebugString(), "answer { type: VALUE }");
}

// A rooted host that remembers every file read, in order.
class ReadRecordingHost : public RootedHost {
 public:
  using RootedHost::RootedHost;
  // Mutable, because the overridden read is const and still has to add to the list.
  mutable std::vector<std::string> reads;
  std::expected<std::string, HalvexError> readFile(const std::string& path) const override {
    // Noted before the read is tried, so attempts on missing files are listed too.
    reads.push_back(path);
    return RootedHost::readFile(path);
  }
};

TEST(SecuritySoftwareSectionTest, FilesReadInOrder) {
  // The installed check reads every file of its list, before the version and again for
  // `enabled`; the version read reads every file too. XProtect is missing here, so its version
  // is not read.
  TempTree tree;
  tree.write(kMrt, plistBytes({{"CFBundleShortVersionString", std::string("1.93")}}, true));
  tree.write(kMrtLibrary, plistBytes({{"CFBundleShortVersionString", std::string("1.80")}}, true));
  const ReadRecordingHost host(tree.root());
  detail::securitySoftwareSection(host);
  // Nine reads: XProtect's file twice, for the installed check and for enabled; the MRT pair three
  // times, for installed, version and enabled; then the firewall file once. Gatekeeper adds none.
  // The second MRT file is read even after the first has given 1.93, so stopping early would
  // change this list.
  EXPECT_EQ(host.reads, (std::vector<std::string>{kXProtect, kXProtect, kMrt, kMrtLibrary, kMrt, kMrtLibrary, kMrt,
                                                  kMrtLibrary, kFirewall}));
}

}  // namespace
}  // namespace halvex
