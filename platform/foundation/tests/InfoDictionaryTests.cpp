/*
 * Checks where the program's Info.plist is expected, that an installed dictionary takes its place,
 * and that readOrStop ends the process on a bad file. The installed dictionary is shared by the
 * whole process, so it outlasts the test that installs it.
 */
#include "platform/foundation/InfoDictionary.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

namespace platform::foundation {
namespace {

TEST(InfoDictionaryTest, LivesBesideTheExecutable) {
  const auto path = InfoDictionary::mainBundlePath();
  EXPECT_EQ(path.filename(), "Info.plist");
  EXPECT_EQ(path.parent_path().filename(), "Contents");
  // equivalent compares the folders themselves, so links or other spellings of one path still
  // match. For /app/bin/tool the expected file is /app/bin/Contents/Info.plist.
  EXPECT_TRUE(std::filesystem::equivalent(path.parent_path().parent_path(),
                                          std::filesystem::read_symlink("/proc/self/exe").parent_path()));
}

TEST(InfoDictionaryTest, AnInstalledDictionaryReplacesTheProgramsOwn) {
  InfoDictionary::install({{"KEY", std::string("one")}});
  // Held across the second install, to show that replacing the dictionary leaves this reference
  // valid.
  const PlistDictionary& first = InfoDictionary::main();
  ASSERT_NE(InfoDictionary::find("KEY"), nullptr);
  EXPECT_EQ(*InfoDictionary::find("KEY"), PlistValue{std::string("one")});
  EXPECT_EQ(InfoDictionary::find("OTHER"), nullptr);

  InfoDictionary::install({{"KEY", PlistNumber{std::int64_t{2}}}});
  EXPECT_EQ(*InfoDictionary::find("KEY"), PlistValue{PlistNumber{std::int64_t{2}}});
  // A reference handed out earlier still reads the dictionary it was given.
  EXPECT_EQ(first.at("KEY"), PlistValue{std::string("one")});
}

// A missing, unreadable or malformed file is a build fault: the program stops at the read with
// the file's path on standard error.
TEST(InfoDictionaryDeathTest, BadFilesStopWithTheirPath) {
  const auto folder = std::filesystem::temp_directory_path() / ("foundation_info_" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const auto missing = folder / "missing" / "Info.plist";
  const auto malformed = folder / "malformed.plist";
  // Ends inside the dict, so the XML is incomplete.
  std::ofstream(malformed) << "<plist version=\"1.0\"><dict><key>K</key>";
  const auto array = folder / "array.plist";
  std::ofstream(array) << "<plist version=\"1.0\"><array/></plist>";

  // EXPECT_DEATH runs the call in a child process and matches its standard error against a regular
  // expression, so this process survives each stop.
  EXPECT_DEATH(InfoDictionary::readOrStop(missing), "missing or unreadable: " + missing.string());
  EXPECT_DEATH(InfoDictionary::readOrStop(folder), "unreadable: " + folder.string());
  EXPECT_DEATH(InfoDictionary::readOrStop(malformed), "malformed .*: " + malformed.string());
  // Well-formed XML, refused because its top value is an array and not a dict.
  EXPECT_DEATH(InfoDictionary::readOrStop(array), "malformed .*: " + array.string());
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace platform::foundation
