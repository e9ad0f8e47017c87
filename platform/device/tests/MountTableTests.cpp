#include "platform/device/MountTable.h"

#include "MemoryTree.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace platform::device {
namespace {

constexpr std::string_view kMountInfo =
    "21 27 0:20 / /proc rw,relatime - proc proc rw\n"
    "27 1 8:2 / / rw,relatime shared:1 - ext4 /dev/sda2 rw\n"
    "28 27 8:1 / /boot/efi rw shared:2 master:3 - vfat /dev/sda1 rw\n"
    "29 27 0:35 / /home rw - btrfs /dev/mapper/crypthome rw,subvol=/\n"
    "30 27 8:2 /srv/data /srv/data rw - ext4 /dev/sda2 rw\n"
    "31 27 8:17 / /media/My\\040Stick rw - vfat /dev/sdb1 rw\n"
    "32 27 8:17 / /mnt/again rw - vfat /dev/sdb1 rw\n"
    "33 27 0:40 / /var/lib/docker/overlay rw - overlay overlay rw\n"
    "34 27 0:41 / /run rw - tmpfs tmpfs rw\n"
    "not a mount line\n"
    "35 27 x:y / /broken rw - ext4 /dev/sdc rw\n"
    "36 27 8:33 / /no-separator rw ext4 /dev/sdc1 rw\n";

TEST(MountTableTest, ParsesEntriesAndDecodesEscapes) {
  const auto entries = parseMountInfo(kMountInfo);
  ASSERT_EQ(entries.size(), 9u);  // the three malformed lines are skipped
  EXPECT_EQ(entries[1], (MountEntry{8, 2, "/", "/", "ext4", "/dev/sda2"}));
  EXPECT_EQ(entries[2].fileSystemType, "vfat");  // optional fields before "-" are skipped
  EXPECT_EQ(entries[5].mountPoint, "/media/My Stick");
  EXPECT_TRUE(parseMountInfo("").empty());
  EXPECT_EQ(parseMountInfo("1 2 3:4 /a\\134b /t\\011ab\\012 rw - ext4 /dev/x rw")[0],
            (MountEntry{3, 4, "/a\\b", "/t\tab\n", "ext4", "/dev/x"}));
}

TEST(MountTableTest, VolumesAreWholeBlockDeviceFileSystemsOncePerFileSystem) {
  std::vector<std::string> mountPoints;
  for (const auto& volume : volumeMounts(parseMountInfo(kMountInfo))) mountPoints.push_back(volume.mountPoint);
  // No proc, overlay or tmpfs; no bind mount of a sub-folder (/srv/data); /dev/sdb1 only once.
  EXPECT_EQ(mountPoints, (std::vector<std::string>{"/", "/boot/efi", "/home", "/media/My Stick"}));
}

MemoryTree machine() {
  MemoryTree tree;
  auto device = [&](const std::string& name, const std::string& number) {
    tree.files["/sys/class/block/" + name + "/dev"] = number + "\n";
    tree.files["/sys/dev/block/" + number + "/uevent"] = "MAJOR=x\nDEVNAME=" + name + "\nDEVTYPE=disk\n";
  };
  // sda: fixed disk with sda1 (plain) and sda2 (plain root); sdb: removable stick with sdb1.
  device("sda", "8:0");
  device("sda1", "8:1");
  device("sda2", "8:2");
  device("sdb", "8:16");
  device("sdb1", "8:17");
  device("sdc", "8:32");
  tree.files["/sys/block/sda/removable"] = "0\n";
  tree.files["/sys/block/sdb/removable"] = "1\n";
  tree.files["/sys/block/sdc/removable"] = "0\n";
  tree.files["/sys/class/block/sda/removable"] = "0\n";
  tree.files["/sys/class/block/sdc/removable"] = "0\n";
  for (const char* part : {"sda1", "sda2"}) {
    tree.files[std::string("/sys/class/block/") + part + "/partition"] = "1\n";
    tree.files[std::string("/sys/block/sda/") + part + "/partition"] = "1\n";
  }
  tree.files["/sys/class/block/sdb1/partition"] = "1\n";
  tree.files["/sys/block/sdb/sdb1/partition"] = "1\n";
  // dm-0: a dm-crypt mapping on sdc; dm-1: a logical volume on dm-0, mapped as "crypthome".
  device("dm-0", "253:0");
  device("dm-1", "253:1");
  tree.files["/sys/class/block/dm-0/dm/uuid"] = "CRYPT-LUKS2-0123-cryptsdc\n";
  tree.files["/sys/class/block/dm-0/removable"] = "0\n";
  tree.files["/sys/class/block/dm-0/slaves/sdc"] = "";
  tree.files["/sys/class/block/dm-1/dm/uuid"] = "LVM-abc\n";
  tree.files["/sys/class/block/dm-1/removable"] = "0\n";
  tree.files["/sys/class/block/dm-1/slaves/dm-0"] = "";
  tree.files["/sys/block/dm-0/dm/name"] = "cryptsdc\n";
  tree.files["/sys/block/dm-1/dm/name"] = "crypthome\n";
  // Labels recorded by the device manager.
  tree.files["/run/udev/data/b8:17"] = "S:disk/by-label/My\\x20Stick\nE:ID_FS_LABEL=My_Stick\nE:ID_FS_LABEL_ENC=My\\x20Stick\n";
  tree.files["/run/udev/data/b8:1"] = "E:ID_FS_LABEL=EFI\n";
  tree.files["/run/udev/data/b8:2"] = "E:ID_FS_TYPE=ext4\n";
  return tree;
}

TEST(MountTableTest, BlockDeviceFacts) {
  const MemoryTree tree = machine();
  struct Case {
    MountEntry mount;
    BlockDeviceFacts facts;
  };
  const Case cases[] = {
      {{8, 2, "/", "/", "ext4", "/dev/sda2"}, {std::nullopt, false, false}},
      {{8, 1, "/", "/boot/efi", "vfat", "/dev/sda1"}, {"EFI", false, false}},
      {{8, 17, "/", "/media/s", "vfat", "/dev/sdb1"}, {"My Stick", false, true}},
      // btrfs names its device only as the source: a logical volume on dm-crypt.
      {{0, 35, "/", "/home", "btrfs", "/dev/mapper/crypthome"}, {std::nullopt, true, false}},
      // A device sysfs does not know: nothing can be told.
      {{8, 99, "/", "/x", "ext4", "/dev/sdz9"}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(blockDeviceFacts(c.mount, tree.reader(), tree.lister()), c.facts) << c.mount.mountPoint;
  }
}

TEST(MountTableTest, RootOnDmCrypt) {
  MemoryTree tree = machine();
  EXPECT_EQ(rootOnDmCrypt(tree.reader(), tree.lister()), std::nullopt);  // no mount table

  tree.files["/proc/self/mountinfo"] = std::string(kMountInfo);
  EXPECT_EQ(rootOnDmCrypt(tree.reader(), tree.lister()), false);

  // The last mount on "/" is the one in view.
  tree.files["/proc/self/mountinfo"] += "40 1 253:1 / / rw - ext4 /dev/mapper/crypthome rw\n";
  EXPECT_EQ(rootOnDmCrypt(tree.reader(), tree.lister()), true);

  // A container's overlay root says nothing about the disk.
  tree.files["/proc/self/mountinfo"] += "41 1 0:50 / / rw - overlay overlay rw\n";
  EXPECT_EQ(rootOnDmCrypt(tree.reader(), tree.lister()), std::nullopt);
}

}  // namespace
}  // namespace platform::device
