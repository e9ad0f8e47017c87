/*
 * Checks how a device posture message and a credential profile become the title and content rows
 * of the card. The setter helpers write a field's answer type and value together, a table builds
 * one message per case, and postureRows reduces the result to pairs that can be compared. In these
 * cases the answer type decides whether a value, an error text or nothing appears. The credential
 * rows are tested apart, with one profile whose fingerprint changes.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "app/profiles/card/HalvexRows.h"

namespace {

using namespace app::profiles::card;

using Rows = std::vector<std::pair<std::string, std::string>>;  // title key, content

// The error text is written only when it is not empty, so a second call without one changes the
// type and leaves an earlier error text in place.
void setAnswer(Qv_Answer* answer, Qv_AnswerType type, const std::string& error = "") {
  answer->set_type(type);
  if (!error.empty()) answer->set_error(error);
}
// Sets the answer to VALUE along with the value, since the rows go by the answer; a value alone
// would not count as readable.
void setString(Qv_StringMaybe* field, const std::string& value) {
  setAnswer(field->mutable_answer(), device::VALUE);
  field->set_value(value);
}
void setBool(Qv_BoolMaybe* field, bool value) {
  setAnswer(field->mutable_answer(), device::VALUE);
  field->set_value(value);
}
void setInt(Qv_Int32Maybe* field, int value) {
  setAnswer(field->mutable_answer(), device::VALUE);
  field->set_value(value);
}
// Adds a complete entry without a version and returns it, still owned by the message, so that a
// case can then spoil or extend a single part.
Qv_Halvex::SecuritySoftware::SoftwareInfo* addSoftware(Qv_Halvex& m, const std::string& name, bool enabled) {
  auto* entry = m.mutable_security_software()->add_software();
  setAnswer(entry->mutable_answer(), device::VALUE);
  setString(entry->mutable_name(), name);
  setBool(entry->mutable_enabled(), enabled);
  return entry;
}
Qv_Halvex::Volumes::VolumeInfo* addVolume(Qv_Halvex& m, const std::string& name, bool encrypted, bool removable) {
  auto* volume = m.mutable_volumes()->add_volumes();
  setAnswer(volume->mutable_answer(), device::VALUE);
  setString(volume->mutable_name(), name);
  setBool(volume->mutable_is_encrypted(), encrypted);
  setBool(volume->mutable_is_removable(), removable);
  return volume;
}

// The posture rows after the section header, as (title key, content).
Rows postureRows(const Qv_Halvex& message) {
  const auto rows = halvexRows(message);
  Rows out;
  // No result at all and a lone header both become an empty list here;
  // NoAnswerGivesNoPostureSection checks the absent result itself.
  if (!rows) return out;
  EXPECT_EQ(rows->front().kind, HalvexRow::Kind::header);
  EXPECT_EQ(rows->front().title.key(), "halvexSectionTitleHeader");
  // Starts at 1 because row 0 is the header, already checked above and left out of the expected
  // lists.
  for (std::size_t i = 1; i < rows->size(); ++i) {
    EXPECT_FALSE((*rows)[i].showsClipboardButton);
    out.emplace_back(std::string((*rows)[i].title.key()), (*rows)[i].content);
  }
  return out;
}

TEST(HalvexRows, EachSectionFollowsTheAnswerConvention) {
  struct Case {
    const char* name;
    std::function<void(Qv_Halvex&)> build;
    Rows expected;
  };
  // Two error wordings are expected: a single field that failed reads "Error: ..." under its own
  // title, while a failed section reads "Not available: ..." under the section's title and
  // replaces its rows.
  const Case cases[] = {
      {"only the top answer", [](Qv_Halvex&) {}, {}},
      {"app version value and error",
       [](Qv_Halvex& m) { setString(m.mutable_app_version(), "4.2.0"); },
       {{"halvexSubsectionTitleAppVersion", "4.2.0"}}},
      {"string field error",
       [](Qv_Halvex& m) { setAnswer(m.mutable_app_version()->mutable_answer(), device::ERROR, "no bundle"); },
       {{"halvexSubsectionTitleAppVersion", "Error: no bundle"}}},
      {"device type: model, jailbroken unsupported",
       [](Qv_Halvex& m) {
         setAnswer(m.mutable_device_type()->mutable_answer(), device::VALUE);
         setString(m.mutable_device_type()->mutable_model(), "ThinkPad X1");
       },
       {{"halvexSubsectionTitleModel", "ThinkPad X1"}}},
      {"device type error",
       [](Qv_Halvex& m) { setAnswer(m.mutable_device_type()->mutable_answer(), device::ERROR, "dmi unreadable"); },
       {{"halvexSubsectionTitleDeviceType", "Not available: dmi unreadable"}}},
      {"authentication bools: false, error, unsupported, true",
       [](Qv_Halvex& m) {
         auto* auth = m.mutable_authentication();
         setAnswer(auth->mutable_answer(), device::VALUE);
         // A readable false is content, not absence: it must give a row saying "false".
         setBool(auth->mutable_is_password_set(), false);
         setAnswer(auth->mutable_is_biometrics_set()->mutable_answer(), device::ERROR, "no reader");
         setBool(auth->mutable_is_secure_enclave_available(), true);
       },
       {{"halvexSubsectionTitlePassword", "false"},
        {"halvexSubsectionTitleBiometrics", "Error: no reader"},
        {"halvexSubsectionTitleSecureEnclave", "true"}}},
      {"authentication error",
       [](Qv_Halvex& m) { setAnswer(m.mutable_authentication()->mutable_answer(), device::ERROR, "pam"); },
       {{"halvexSubsectionTitleAuthentication", "Not available: pam"}}},
      {"os version in full",
       [](Qv_Halvex& m) {
         // The parts are joined in order, with the point belonging to the part after it: 10, then
         // .15, then .7, then the build in brackets.
         auto* os = m.mutable_os_version();
         setAnswer(os->mutable_answer(), device::VALUE);
         setInt(os->mutable_major(), 10);
         setInt(os->mutable_minor(), 15);
         setInt(os->mutable_patch(), 7);
         setString(os->mutable_build(), "19H2");
       },
       {{"halvexSubsectionTitleOSVersion", "10.15.7 Build (19H2)"}}},
      {"os version without major begins with the point",
       [](Qv_Halvex& m) {
         // With no major number nothing stands before the first point, so 15 and 7 give ".15.7".
         auto* os = m.mutable_os_version();
         setAnswer(os->mutable_answer(), device::VALUE);
         setInt(os->mutable_minor(), 15);
         setInt(os->mutable_patch(), 7);
       },
       {{"halvexSubsectionTitleOSVersion", ".15.7"}}},
      {"os version with no part leaves the row out",
       [](Qv_Halvex& m) { setAnswer(m.mutable_os_version()->mutable_answer(), device::VALUE); },
       {}},
      {"software lines: version, no version, unusable entries skipped",
       [](Qv_Halvex& m) {
         // Usable entries become one line apiece, joined by a blank line into a single row, in the
         // order they were added.
         setAnswer(m.mutable_security_software()->mutable_answer(), device::VALUE);
         setString(addSoftware(m, "XProtect", true)->mutable_version(), "2140");
         // An unsupported version drops only the "version ..." words; the entry keeps its line.
         addSoftware(m, "ufw", false)->mutable_version()->mutable_answer()->set_type(device::UNSUPPORTED);
         // The stored enabled value is still true, but its answer is now ERROR, and that alone
         // drops the line.
         setAnswer(addSoftware(m, "broken", true)->mutable_enabled()->mutable_answer(), device::ERROR, "x");
         // Here the name and the enabled flag are both readable, yet the UNKNOWN answer of the
         // entry itself hides it.
         setAnswer(addSoftware(m, "whole entry", true)->mutable_answer(), device::UNKNOWN);
       },
       {{"halvexSubsectionTitleSecuritySoftware", "XProtect version 2140 is enabled\n\nufw is disabled"}}},
      {"software section unknown shows nothing",
       [](Qv_Halvex& m) {
         setAnswer(m.mutable_security_software()->mutable_answer(), device::UNKNOWN);
         // A complete entry is added on purpose, to show that the section's UNKNOWN answer
         // outranks readable contents.
         addSoftware(m, "hidden", true);
       },
       {}},
      {"software value without usable lines shows nothing",
       [](Qv_Halvex& m) { setAnswer(m.mutable_security_software()->mutable_answer(), device::VALUE); },
       {}},
      {"volumes: FileVault on and two volumes",
       [](Qv_Halvex& m) {
         // The FileVault line comes first, then the volumes in the order added, all in one row.
         // The removable flag picks the opening words and the encrypted flag picks the ending.
         auto* volumes = m.mutable_volumes();
         setAnswer(volumes->mutable_answer(), device::VALUE);
         setAnswer(volumes->mutable_filevault()->mutable_answer(), device::VALUE);
         volumes->mutable_filevault()->set_value(Qv_Halvex::Volumes::FILE_VAULT_ON);
         addVolume(m, "Backup", false, true);
         addVolume(m, "root", true, false);
         // One unreadable flag is enough to leave the volume out, even though its name and
         // encryption state can be read.
         setAnswer(addVolume(m, "skipped", true, true)->mutable_is_removable()->mutable_answer(), device::ERROR, "e");
       },
       {{"halvexSubsectionTitleVolumes",
         "FileVault System Drive Status On\n\nRemovable volume \"Backup\" is not encrypted\n\n"
         "Non-removable volume \"root\" is encrypted"}}},
      {"FileVault unknown answer keeps its spelling",
       [](Qv_Halvex& m) {
         setAnswer(m.mutable_volumes()->mutable_answer(), device::VALUE);
         // An UNKNOWN answer still gives a line, unlike the ERROR answer two cases below. The
         // expected text is compared exactly, so a change to its spelling must be made here too.
         setAnswer(m.mutable_volumes()->mutable_filevault()->mutable_answer(), device::UNKNOWN);
       },
       {{"halvexSubsectionTitleVolumes", "FileVault System Drive Status Unkown"}}},
      {"FileVault unrecognised status number",
       [](Qv_Halvex& m) {
         setAnswer(m.mutable_volumes()->mutable_answer(), device::VALUE);
         setAnswer(m.mutable_volumes()->mutable_filevault()->mutable_answer(), device::VALUE);
         // The answer is VALUE but the status matches no known name, and the text is the same as
         // for an UNKNOWN answer.
         m.mutable_volumes()->mutable_filevault()->set_value(static_cast<Qv_Halvex::Volumes::FileVaultStatus>(7));
       },
       {{"halvexSubsectionTitleVolumes", "FileVault System Drive Status Unkown"}}},
      {"FileVault error and no volumes shows no row",
       [](Qv_Halvex& m) {
         // The section itself is readable, but the failed FileVault status adds no line and there
         // are no volumes, so there is no text to put in a row.
         setAnswer(m.mutable_volumes()->mutable_answer(), device::VALUE);
         setAnswer(m.mutable_volumes()->mutable_filevault()->mutable_answer(), device::ERROR, "fde");
       },
       {}},
      {"volumes section error",
       [](Qv_Halvex& m) { setAnswer(m.mutable_volumes()->mutable_answer(), device::ERROR, "lsblk failed"); },
       {{"halvexSubsectionTitleVolumes", "Not available: lsblk failed"}}},
      {"unrecognised answer number adds nothing",
       [](Qv_Halvex& m) {
         // The major number is set so that a row would appear if the unrecognised answer type were
         // treated as VALUE.
         m.mutable_os_version()->mutable_answer()->set_type(static_cast<Qv_AnswerType>(9));
         setInt(m.mutable_os_version()->mutable_major(), 1);
       },
       {}},
  };
  for (const auto& c : cases) {
    Qv_Halvex message;
    // The top-level answer's type is not looked at: an error answer still shows its sections.
    setAnswer(message.mutable_answer(), device::ERROR, "partial");
    // Runs on a fresh message that already has its top-level answer; without that answer
    // halvexRows gives no result, and a case expecting rows would fail.
    c.build(message);
    EXPECT_EQ(postureRows(message), c.expected) << c.name;
  }
}

TEST(HalvexRows, NoAnswerGivesNoPostureSection) {
  Qv_Halvex message;
  // A readable app version is present, so the missing top-level answer is the only reason for the
  // empty result.
  setString(message.mutable_app_version(), "4.2.0");
  EXPECT_FALSE(halvexRows(message).has_value());
}

TEST(HalvexRows, CredentialSectionShortensTheFingerprintButCopiesItWhole) {
  platform::nexal::Profile profile("h", "n");
  profile.created = "whenever";
  // The empty chain is what the last row reports as "0".
  profile.chain = {};
  struct Case {
    std::string fingerprint;
    std::string shown;
  };
  // The cut comes after eight characters, and a text of exactly eight gets the dots too, while
  // seven or none are shown unchanged. The accented case shows that characters are counted, not
  // bytes: its first eight letters take sixteen bytes in UTF-8.
  for (const auto& [fingerprint, shown] : std::vector<Case>{{"0123456789abcdef", "01234567..."},
                                                            {"01234567", "01234567..."},
                                                            {"0123456", "0123456"},
                                                            {"", ""},
                                                            {"ÄÖÜäöüßéx", "ÄÖÜäöüßé..."}}) {
    profile.rootFingerprint = fingerprint;
    const auto rows = credentialRows(profile);
    // Stops the test on a wrong count, because the checks below index rows 0 to 3 directly.
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0].title.key(), "credentialInfoSectionTitleHeader");
    EXPECT_EQ(rows[1].content, "whenever");  // unreadable date shown as given
    EXPECT_EQ(rows[2].content, shown);
    EXPECT_TRUE(rows[2].showsClipboardButton);
    // The clipboard text is the full fingerprint, whatever was shortened for display.
    EXPECT_EQ(rows[2].pastableContent, fingerprint);
    EXPECT_EQ(rows[3].content, "0");
  }
}

}  // namespace
