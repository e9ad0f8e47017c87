/*
 * Tests file reading, folder listing and the host name against the real file system. The fixture
 * gives its tests a temporary folder of their own, while the procfs checks compare with what the
 * running Linux kernel reports.
 */
#include "platform/device/Files.h"
#include "platform/device/HostName.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

namespace platform::device {
namespace {

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Seed and test name keep tests of one run apart, but the same name can recur in a later run,
    // so leftovers are removed before the folder is created.
    dir_ = std::filesystem::temp_directory_path() /
           ("platform_device_files_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(FilesTest, ReadsBytesUnchangedPastAnyReportedSize) {
  std::string bytes(100000, 'x');
  // A zero byte and a byte that is not valid UTF-8 show that reading neither stops early nor
  // converts the contents.
  bytes[5] = '\0';
  bytes[6] = '\xff';
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is read back.
  std::ofstream(dir_ / "f", std::ios::binary) << bytes;
  EXPECT_EQ(readFile(dir_ / "f"), bytes);
  // procfs files report a size of zero.
  const auto status = readFile("/proc/self/status");
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(status->find("Name:"), std::string::npos);
}

TEST_F(FilesTest, MissingFileAndFolderNameThePathAndReason) {
  const auto missing = readFile(dir_ / "absent");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().message.find((dir_ / "absent").string()), std::string::npos);
  EXPECT_NE(missing.error().message.find("No such file"), std::string::npos);
  EXPECT_FALSE(readFile(dir_).has_value());  // a folder is not a file
  // Nor is a FIFO, which is refused without waiting for a writer.
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  const auto fifo = readFile(dir_ / "fifo");
  ASSERT_FALSE(fifo.has_value());
  EXPECT_NE(fifo.error().message.find("not a regular file"), std::string::npos) << fifo.error().message;
  EXPECT_FALSE(listDirectory(dir_ / "absent").has_value());
}

TEST_F(FilesTest, ListsFolderSorted) {
  // Created out of order, so the expected a, b, c cannot simply be the order of creation.
  for (const char* name : {"b", "a", "c"}) std::ofstream(dir_ / name) << "";
  EXPECT_EQ(listDirectory(dir_), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(HostNameTest, MatchesTheKernelsName) {
  const auto name = hostName();
  ASSERT_TRUE(name.has_value());
  const auto kernel = readFile("/proc/sys/kernel/hostname");
  ASSERT_TRUE(kernel.has_value());
  EXPECT_EQ(*name + "\n", *kernel);
}

}  // namespace
}  // namespace platform::device
