/*
 * Checks how the output of the FileVault status tool becomes a status, how a fact about a volume
 * is looked up in the disk description and then in the resource values, and how both end up in the
 * volumes section of the posture message. The hosts either read a folder that stands for the root
 * of the file system or are subclasses whose answers the test sets, and a fake runner holds
 * recorded tool results. The section tests compare debug text or encoded bytes, where a value
 * equal to its proto3 default does not show.
 */
#include <gtest/gtest.h>

#include "FacadeSections.h"
#include "PostureTestHost.h"
#include "halvex/probes/Volumes.h"

namespace halvex {
namespace {

using testing::boolFact;
using testing::fixture;
using testing::numberFact;
using testing::PostureTestHost;
using testing::textFact;
using FileVaultStatus = Halvex_v2::Hardware::FileVaultStatus;

TEST(FileVaultTest, ToolOutput) {
  struct Case {
    ProcessResult run;
    FileVaultStatus status;
  };
  // Only a run with exit code 0 counts, and the sentence must match in letter case and with its
  // full stop: "FileVault is on." and "FileVault is On" both give unknown. It may stand in the
  // middle of the output, as in the deferred row, and a text with the Off sentence followed by the
  // On sentence expects on.
  const Case cases[] = {
      {{0, "FileVault is On.\n", ""}, FileVaultStatus::on},
      {{0, "FileVault is Off.\n", ""}, FileVaultStatus::off},
      {{0, "FileVault is Off.\nFileVault is On.\n", ""}, FileVaultStatus::on},
      {{0, "Deferred: FileVault is On. Encryption in progress", ""}, FileVaultStatus::on},
      {{0, "FileVault is on.\n", ""}, FileVaultStatus::unknown},
      {{0, "FileVault is On\n", ""}, FileVaultStatus::unknown},
      {{0, "FileVault is Off\n", ""}, FileVaultStatus::unknown},
      {{0, "", "FileVault is On.\n"}, FileVaultStatus::unknown},  // standard error is not looked at
      {{1, "FileVault is On.\n", ""}, FileVaultStatus::unknown},
      {{-1, "", "The tool couldn't be launched"}, FileVaultStatus::unknown},
  };
  for (const Case& c : cases) EXPECT_EQ(fileVaultStatusFrom(c.run), c.status) << c.run.standardOutput;

  auto runner = std::make_shared<FakeToolRunner>();
  // The root folder does not exist, so the off status below has to come from this recorded run and
  // not from a mount table.
  runner->record("/usr/bin/fdesetup", std::vector<std::string>{"status"}, ProcessResult(0, "FileVault is Off.\n", ""));
  EXPECT_EQ(getFileVaultStatus(RootedHost("/nonexistent", runner)), FileVaultStatus::off);
  EXPECT_EQ(getFileVaultStatus(RootedHost("/nonexistent")), FileVaultStatus::unknown);  // no such tool
}

TEST(FileVaultTest, AnsweredInProcessFromTheRootDevice) {
  const std::vector<std::string> status{"status"};
  // The root lies on dm-crypt.
  EXPECT_EQ(RootedHost(fixture("posture-full")).toolAnsweredInProcess("/usr/bin/fdesetup", status),
            ProcessResult(0, "FileVault is On.\n", ""));
  // An overlay root: cannot tell.
  const auto container = RootedHost(fixture("posture-container")).toolAnsweredInProcess("/usr/bin/fdesetup", status);
  // ASSERT leaves the test when the optional is empty, which the dereferences below depend on. An
  // EXPECT would carry on into them.
  ASSERT_TRUE(container);
  EXPECT_EQ(container->terminationStatus, 1);
  EXPECT_EQ(fileVaultStatusFrom(*container), FileVaultStatus::unknown);
  // No mount table.
  EXPECT_EQ(RootedHost("/nonexistent").toolAnsweredInProcess("/usr/bin/fdesetup", status)->terminationStatus, 1);
  // Only that one call is answered in process.
  EXPECT_EQ(RootedHost(fixture("posture-full")).toolAnsweredInProcess("/usr/bin/fdesetup", std::nullopt), std::nullopt);
  EXPECT_EQ(RootedHost(fixture("posture-full")).toolAnsweredInProcess("/usr/sbin/spctl", status), std::nullopt);

  // A plain root (the stick is the only volume left in the table).
  testing::TempTree tree;
  // The third column, 8:1, is the device number of the root. The uevent file leads from that
  // number to the name sda1, and the dev file leads from the name back to the number. Nothing in
  // this tree marks the device as encrypted, so the answer is a successful run that says Off,
  // unlike the exit code 1 for an overlay root.
  tree.write("/proc/self/mountinfo", "24 1 8:1 / / rw - vfat /dev/sda1 rw\n");
  tree.write("/sys/dev/block/8:1/uevent", "DEVNAME=sda1\n");
  tree.write("/sys/class/block/sda1/dev", "8:1\n");
  EXPECT_EQ(RootedHost(tree.root()).toolAnsweredInProcess("/usr/bin/fdesetup", status),
            ProcessResult(0, "FileVault is Off.\n", ""));
}

TEST(VolumeTest, DescriptionFirstThenResourceValues) {
  // A host with one volume whose description is set by the test.
  class DescribedHost : public PostureTestHost {
   public:
    using PostureTestHost::PostureTestHost;
    // Empty stands for a host without a description. The test fills it after the Volume has been
    // built, so the later expectations hold only if the Volume asks this same host again on each
    // lookup.
    std::optional<DiskDescription> description;
    std::optional<DiskDescription> diskDescription(const std::string&) const override { return description; }
  };
  DescribedHost host("/nonexistent");
  host.resourceValues[{"/Volumes/Data", "NSURLVolumeNameKey"}] = textFact("Data");
  host.resourceValues[{"/Volumes/Data", "NSURLVolumeIsRemovableKey"}] = boolFact(true);
  const Volume volume("/Volumes/Data", host);

  // No description at all: the resource values answer.
  EXPECT_EQ(volume.descriptionValueFor<std::string>(DiskDescriptionKey::name), "Data");
  EXPECT_EQ(volume.descriptionValueFor<bool>(DiskDescriptionKey::isRemovable), true);
  // Neither source has an entry for encryption yet, so the result is empty and not false.
  EXPECT_EQ(volume.descriptionValueFor<bool>(DiskDescriptionKey::isEncrypted), std::nullopt);

  host.description = ProbeHost::DiskDescription{{"DAVolumeName", textFact("Macintosh HD")},
                                                {"DAMediaEncrypted", boolFact(false)},
                                                {"DAMediaRemovable", numberFact(1)}};
  EXPECT_EQ(volume.descriptionValueFor<std::string>(DiskDescriptionKey::name), "Macintosh HD");
  // A stored false is an answer of its own and must not be mistaken for a missing entry.
  EXPECT_EQ(volume.descriptionValueFor<bool>(DiskDescriptionKey::isEncrypted), false);
  // An entry of another kind counts as missing.
  EXPECT_EQ(volume.descriptionValueFor<bool>(DiskDescriptionKey::isRemovable), true);
  // The description and the resource values both hold text for the name, so a request for a bool
  // finds nothing of its kind in either.
  EXPECT_EQ(volume.descriptionValueFor<bool>(DiskDescriptionKey::name), std::nullopt);
  // The same entry that was skipped as a bool is of the right kind when a number is asked for, so
  // the description answers with its 1.
  EXPECT_EQ(volume.descriptionValueFor<std::int64_t>(DiskDescriptionKey::isRemovable), 1);

  EXPECT_EQ(rawValue(DiskDescriptionKey::isEncrypted), "DAMediaEncrypted");
  EXPECT_EQ(fallback(DiskDescriptionKey::isRemovable), "NSURLVolumeIsRemovableKey");
}

// Puts each volume on a line of its own, so that one string comparison covers the number of
// volumes, their order and their fields.
std::string volumeLines(const Qv_Halvex::Volumes& section) {
  std::string out;
  for (const auto& volume : section.volumes()) out += volume.ShortDebugString() + "\n";
  return out;
}

TEST(VolumesSectionTest, FromTheMountTableAndSysfs) {
  auto runner = std::make_shared<FakeToolRunner>();
  runner->record("/usr/bin/fdesetup", std::vector<std::string>{"status"}, ProcessResult(0, "FileVault is On.\n", ""));
  PostureTestHost host(fixture("posture-full"), runner);
  // Only the root gets a resource value. The names of the other volumes have to come from the
  // fixture or stay unknown.
  host.resourceValues[{"/", "NSURLVolumeNameKey"}] = textFact("Macintosh HD");

  const auto section = detail::volumesSection(host);
  EXPECT_EQ(section.answer().ShortDebugString(), "type: VALUE");
  EXPECT_EQ(section.filevault().ShortDebugString(), "answer { type: VALUE }");  // on is number 0
  // An answer of VALUE with no value printed is a known false, as for is_encrypted of /boot. An
  // answer of UNKNOWN, as for its name, means that no source had the fact.
  EXPECT_EQ(volumeLines(section),
            // The root: its name from the resource values, dm-crypt under it.
            "answer { type: VALUE } name { answer { type: VALUE } value: \"Macintosh HD\" } is_encrypted { answer { "
            "type: VALUE } value: true } is_removable { answer { type: VALUE } }\n"
            // /boot: no label anywhere.
            "answer { type: VALUE } name { answer { type: UNKNOWN } } is_encrypted { answer { type: VALUE } } "
            "is_removable { answer { type: VALUE } }\n"
            // The stick, with its label as the device manager recorded it.
            "answer { type: VALUE } name { answer { type: VALUE } value: \"BACKUP USB\" } is_encrypted { answer { "
            "type: VALUE } } is_removable { answer { type: VALUE } value: true }\n");
  // These two fields are left out of the message altogether, which is different from being present
  // with an answer of UNKNOWN.
  EXPECT_FALSE(section.volumes(0).has_is_bitlocker_enabled());
  EXPECT_FALSE(section.volumes(0).has_is_system_drive());
}

TEST(VolumesSectionTest, NoVolumesAndUnknownFacts) {
  class ListedHost : public PostureTestHost {
   public:
    using PostureTestHost::PostureTestHost;
    // An empty optional stands for a query that failed, an empty vector for one that found
    // nothing. The section reports the two with different error texts, so they must stay distinct.
    std::optional<std::vector<std::string>> urls;
    std::optional<std::vector<std::string>> mountedVolumeURLs() const override { return urls; }
    std::optional<DiskDescription> diskDescription(const std::string& url) const override {
      // The name is a number, which is the wrong kind and counts as missing, while the false for
      // removable is a proper answer. So /a ends up with an UNKNOWN name and a VALUE for
      // is_removable.
      if (url == "/a") return DiskDescription{{"DAVolumeName", numberFact(7)}, {"DAMediaRemovable", boolFact(false)}};
      return std::nullopt;
    }
  };
  auto runner = std::make_shared<FakeToolRunner>();
  runner->record("/usr/bin/fdesetup", std::vector<std::string>{"status"}, ProcessResult(0, "FileVault is Off.\n", ""));
  ListedHost host("/nonexistent", runner);

  auto section = detail::volumesSection(host);
  EXPECT_EQ(section.answer().ShortDebugString(),
            "type: ERROR error: \"Error while fetching volumes. Querying for mounted volume URLs returned null.\"");

  host.urls = std::vector<std::string>{};
  section = detail::volumesSection(host);
  EXPECT_EQ(section.answer().ShortDebugString(), "type: ERROR error: \"Error while fetching volumes. No volumes found.\"");
  EXPECT_EQ(section.volumes_size(), 0);
  // The FileVault status is still filled: off, on the wire as 0A 02 08 03 10 01.
  EXPECT_EQ(section.filevault().SerializeAsString(), std::string("\x0a\x02\x08\x03\x10\x01", 6));

  // Facts that neither source has are UNKNOWN; the entries keep the platform's order.
  host.urls = std::vector<std::string>{"/b", "/a"};
  section = detail::volumesSection(host);
  EXPECT_EQ(section.answer().ShortDebugString(), "type: VALUE");
  // The first line belongs to /b, which has neither a description nor resource values, so all
  // three facts are UNKNOWN. Sorting the volumes by path would put /a first and fail here.
  EXPECT_EQ(volumeLines(section),
            "answer { type: VALUE } name { answer { type: UNKNOWN } } is_encrypted { answer { type: UNKNOWN } } "
            "is_removable { answer { type: UNKNOWN } }\n"
            "answer { type: VALUE } name { answer { type: UNKNOWN } } is_encrypted { answer { type: UNKNOWN } } "
            "is_removable { answer { type: VALUE } }\n");

  // A tool that fails leaves FileVault UNKNOWN, without a value.
  ListedHost noTool("/nonexistent");
  noTool.urls = std::vector<std::string>{};
  // The answer type is 1, UNKNOWN, and field 2 is absent. For a status of on, field 2 is absent as
  // well because its number is 0, so a reader must look at the answer type before the value.
  EXPECT_EQ(detail::volumesSection(noTool).filevault().SerializeAsString(), std::string("\x0a\x02\x08\x01", 4));
}

TEST(VolumesSectionTest, ContainerRootAndUnreadableMountTable) {
  // Only an overlay root and a bind mount of a sub-folder: no volumes.
  EXPECT_EQ(detail::volumesSection(RootedHost(fixture("posture-container"))).answer().error(),
            "Error while fetching volumes. No volumes found.");
  // Without a mount table there is no list at all, which is reported differently from a readable
  // table in which nothing counts as a volume.
  EXPECT_EQ(detail::volumesSection(RootedHost("/nonexistent")).answer().error(),
            "Error while fetching volumes. Querying for mounted volume URLs returned null.");
}

}  // namespace
}  // namespace halvex
