/*
 * Checks writeFileAtomically on real files: new bytes and mode replace the old file whole, a
 * symbolic link at the name is itself replaced, and a failure reports its step and leaves what
 * stood there. Each test gets its own folder from mkdtemp, and counting that folder's entries
 * shows whether a temporary file was left over.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/foundation/AtomicFile.h"

namespace fs = std::filesystem;
using platform::foundation::writeFileAtomically;

namespace {

std::string contents(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X's in place.
    char pattern[] = "/tmp/corvane-atomic-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    folder = pattern;
  }
  void TearDown() override { fs::remove_all(folder); }

  // Nothing but the named files: no temporary file is left behind.
  std::size_t entries() const { return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), {})); }

  fs::path folder;
};

TEST_F(AtomicFileTest, ReplacesTheFileWholeWithTheGivenMode) {
  using platform::foundation::Durability;
  for (const Durability durability : {Durability::synced, Durability::unsynced}) {
    SCOPED_TRACE(durability == Durability::synced ? "synced" : "unsynced");
    const fs::path file = folder / "a.json";
    ASSERT_TRUE(writeFileAtomically(file, "first", 0600, durability));
    // Differs from the first write in length and mode, so the checks below can tell which call's
    // bytes and mode the file has.
    ASSERT_TRUE(writeFileAtomically(file, "second, longer", 0644, durability));
    EXPECT_EQ(contents(file), "second, longer");
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644u);
    EXPECT_EQ(entries(), 1u);
    // Lets the next durability start with no file at the name, so its first write creates and its
    // second replaces.
    fs::remove(file);
  }
}

TEST_F(AtomicFileTest, ALinkAtTheNameIsReplacedNotFollowed) {
  const fs::path outside = folder / "outside";
  { std::ofstream(outside) << "keep"; }
  const fs::path file = folder / "link";
  fs::create_symlink(outside, file);
  ASSERT_TRUE(writeFileAtomically(file, "new"));
  EXPECT_FALSE(fs::is_symlink(file));
  EXPECT_EQ(contents(file), "new");
  EXPECT_EQ(contents(outside), "keep");
}

TEST_F(AtomicFileTest, AFailureNamesItsStepAndLeavesTheOldFile) {
  const auto missing = writeFileAtomically(folder / "no-such-folder" / "a", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().step, "create");
  EXPECT_NE(missing.error().text().find("No such file"), std::string::npos);

  // A folder at the name cannot be replaced by a file: the rename fails and nothing is left over.
  fs::create_directory(folder / "taken");
  const auto taken = writeFileAtomically(folder / "taken", "x");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().step, "rename");
  EXPECT_TRUE(fs::is_directory(folder / "taken"));
  // The one entry is "taken" itself, so neither failed write left anything behind.
  EXPECT_EQ(entries(), 1u);
}

}  // namespace
