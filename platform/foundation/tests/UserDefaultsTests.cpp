/*
 * Checks UserDefaults on real files: writing through, loading once, keeping values it can't
 * return, setting damaged files aside, repairing bad text and reporting failed saves. Most tests
 * use a scratch folder and open a new store on the same path to see what was saved. The path test
 * instead changes environment variables, which belong to the whole process, so it must not run
 * beside code that reads them.
 */
#include "platform/foundation/UserDefaults.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "ScratchFolder.h"

namespace platform::foundation {
namespace {

using UserDefaultsTest = testing::ScratchFolder;

// Returns the permission bits alone. If stat fails, info stays zero and the result 0 matches none
// of the expected modes.
mode_t modeOf(const std::filesystem::path& path) {
  struct stat info{};
  ::stat(path.c_str(), &info);
  return info.st_mode & 0777;
}

TEST_F(UserDefaultsTest, WritesThroughAndReadsBackInANewStore) {
  const auto file = folder_ / "com.corvane.Test" / "defaults.json";
  {
    UserDefaults defaults(file);
    EXPECT_EQ(defaults.string("appInstanceId"), std::nullopt);  // nothing on disk yet
    ASSERT_TRUE(defaults.set("appInstanceId", "E621E1F8-C36C-495A-93FC-0C247A3E6E5F"));
    ASSERT_TRUE(defaults.set("userFeedbackName", ""));
    ASSERT_TRUE(defaults.set("profileHandle", "gone"));
    ASSERT_TRUE(defaults.remove("profileHandle"));
  }
  // The store made this folder itself, which is why it has mode 0700.
  EXPECT_EQ(modeOf(file.parent_path()), 0700u);
  EXPECT_EQ(modeOf(file), 0600u);

  UserDefaults reopened(file);
  EXPECT_EQ(reopened.string("appInstanceId"), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
  EXPECT_EQ(reopened.string("userFeedbackName"), "");  // a stored "" is a value, not absence
  EXPECT_EQ(reopened.string("profileHandle"), std::nullopt);
  // Nothing but the file itself is left in the folder (no temporary files).
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file.parent_path()), {}), 1);
}

TEST_F(UserDefaultsTest, LoadsOnceSoLaterChangesOnDiskAreNotSeen) {
  const auto file = folder_ / "defaults.json";
  std::ofstream(file) << R"({"key": "first"})";
  UserDefaults defaults(file);
  // This first read loads the file; the change on disk below comes too late for this store.
  EXPECT_EQ(defaults.string("key"), "first");
  std::ofstream(file) << R"({"key": "second"})";
  EXPECT_EQ(defaults.string("key"), "first");
}

TEST_F(UserDefaultsTest, ValuesThatAreNotTextsReadAsAbsentAndAreKept) {
  const auto file = folder_ / "defaults.json";
  std::ofstream(file) << R"({"number": 3, "list": [1, "a"], "object": {"k": null}, "text": "t"})";
  UserDefaults defaults(file);
  EXPECT_EQ(defaults.string("number"), std::nullopt);
  EXPECT_EQ(defaults.string("list"), std::nullopt);
  // Saving rewrites the whole file from memory, so entries the store had dropped while loading
  // would be missing from it now.
  ASSERT_TRUE(defaults.set("added", "x"));

  const std::string saved = contents(file);
  // The space after each colon comes from the indented form in which the store saves.
  for (const char* kept : {"\"number\": 3", "\"object\"", "\"text\": \"t\"", "\"added\": \"x\""}) {
    EXPECT_NE(saved.find(kept), std::string::npos) << kept << " in " << saved;
  }
}

TEST_F(UserDefaultsTest, DamagedFileIsMovedAsideAndTheStoreStartsEmpty) {
  // A cut-off object, an array, a bare string, and an object with a byte that isn't UTF-8: two are
  // broken JSON by syntax or encoding alone, and two are valid JSON of the wrong kind.
  for (const char* damaged : {"{\"key\": \"va", "[\"not\", \"an object\"]", "\"text\"", "{\"k\": \"\xff\"}"}) {
    // Emptied each round, so the count of files set aside below is this round's alone.
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
    const auto file = folder_ / "defaults.json";
    std::ofstream(file) << damaged;

    UserDefaults defaults(file);
    // This read triggers the load, and with it the move, so it has to come before the folder is
    // listed.
    EXPECT_EQ(defaults.string("key"), std::nullopt) << damaged;
    std::vector<std::filesystem::path> aside;
    for (const auto& entry : std::filesystem::directory_iterator(folder_)) {
      if (entry.path().filename().string().starts_with("defaults.json.corrupt-")) aside.push_back(entry.path());
    }
    ASSERT_EQ(aside.size(), 1u) << damaged;
    EXPECT_EQ(contents(aside[0]), damaged);  // nothing of it is lost
    ASSERT_TRUE(defaults.set("key", "new"));
    EXPECT_EQ(UserDefaults(file).string("key"), "new");
  }
}

TEST_F(UserDefaultsTest, ABadTextIsStoredAsValidUtf8) {
  const auto file = folder_ / "defaults.json";
  UserDefaults defaults(file);
  ASSERT_TRUE(defaults.set("name", "a\xff"));
  // The text is repaired when set, so this store and a reopened one give the same value.
  EXPECT_EQ(defaults.string("name"), "a\xEF\xBF\xBD");
  EXPECT_EQ(UserDefaults(file).string("name"), "a\xEF\xBF\xBD");
}

TEST_F(UserDefaultsTest, AFileThatCannotBeWrittenKeepsTheValueForThisRunAndSaysWhy) {
  // The store's folder path is taken by a plain file, so nothing can be written there.
  std::ofstream(folder_ / "blocked") << "";
  UserDefaults defaults(folder_ / "blocked" / "defaults.json");
  const auto saved = defaults.set("key", "value");
  ASSERT_FALSE(saved);
  // The error names the path, so it tells which file couldn't be saved.
  EXPECT_NE(saved.error().description.find("blocked"), std::string::npos) << saved.error().description;
  EXPECT_EQ(defaults.string("key"), "value");
}

TEST(UserDefaultsPathTest, UnderTheConfigHomeByBundleIdentifier) {
  const char* saved = std::getenv("XDG_CONFIG_HOME");
  // Copied because the setenv calls below may invalidate the pointer from getenv; afterwards the
  // pointer just tells whether the variable was set.
  const std::string restore = saved ? saved : "";
  const char* savedHome = std::getenv("HOME");
  const std::string restoreHome = savedHome ? savedHome : "";
  ::setenv("XDG_CONFIG_HOME", "/xdg/config", 1);
  // standardPath just builds a path, so these folders needn't exist.
  EXPECT_EQ(UserDefaults::standardPath("com.corvane.Corvane"), "/xdg/config/com.corvane.Corvane/defaults.json");
  ::setenv("XDG_CONFIG_HOME", "relative", 1);  // not absolute: ignored
  ::setenv("HOME", "/home/user", 1);
  EXPECT_EQ(UserDefaults::standardPath("id"), "/home/user/.config/id/defaults.json");
  if (saved) {
    ::setenv("XDG_CONFIG_HOME", restore.c_str(), 1);
  } else {
    ::unsetenv("XDG_CONFIG_HOME");
  }
  if (savedHome) ::setenv("HOME", restoreHome.c_str(), 1);
}

}  // namespace
}  // namespace platform::foundation
