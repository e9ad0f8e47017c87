// The assembled app bundle: its signature holds with the app's identifier, and a copy of it
// elsewhere loads every library of ours from inside itself.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/foundation/ProcessRunner.h"
#include "shared/install/CodeSignature.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

struct CopiedBundle : ::testing::Test {
  fs::path folder;
  fs::path app;
  void SetUp() override {
    char pattern[] = "/tmp/corvane-bundle-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    folder = pattern;
    ::setenv("HOME", folder.c_str(), 1);
    app = folder / fs::path(APP_BUNDLE).filename();
    fs::copy(APP_BUNDLE, app, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  }
  void TearDown() override {
    if (folder.string().starts_with("/tmp/corvane-bundle-")) fs::remove_all(folder);
  }
  // ldd's lines for one program of the copy.
  static std::string libraries(const fs::path& program) {
    auto run = platform::foundation::ProcessRunner::run("/usr/bin/ldd", std::vector<std::string>{program.string()});
    EXPECT_EQ(run.terminationStatus, 0) << run.standardError;
    return run.standardOutput;
  }
};

TEST_F(CopiedBundle, VerifiesWithTheAppsIdentifierAndNoOther) {
  EXPECT_TRUE(shared::verifyCodeSignature(app.string(), APP_IDENTIFIER));
  EXPECT_FALSE(shared::verifyCodeSignature(app.string(), "com.corvane.installer.macos"));
  EXPECT_TRUE(fs::exists(app / "Contents/LoginItems/CorvaneAgent/Contents/Info.plist"));
}

TEST_F(CopiedBundle, TheAppAndTheAgentLoadOurLibrariesFromInsideTheCopy) {
  const fs::path program = app / "Corvane";
  const fs::path agent = app / "Contents/LoginItems/CorvaneAgent/corvane-agent";
  for (const auto& path : {program, agent}) {
    const std::string lines = libraries(path);
    EXPECT_THAT(lines, Not(HasSubstr("not found"))) << path;
    EXPECT_THAT(lines, Not(HasSubstr(BUILD_DIR))) << path;
    EXPECT_THAT(lines, Not(HasSubstr(SOURCE_DIR))) << path;
  }
  const std::string appLines = libraries(program);
  for (const char* library : {"libHalvex.so", "libEnclave.so"}) {
    if (appLines.find(library) == std::string::npos) continue;  // only what the program links
    EXPECT_THAT(appLines, HasSubstr((app / "Contents/Frameworks").string() + "/" + library)) << library;
  }
  EXPECT_THAT(appLines, HasSubstr("libHalvex.so"));
}

}  // namespace

namespace {

#ifdef CORVANE_TEST_FONTS_DIR
std::string bytesOf(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
#endif

// The icon the installer puts into the theme, and the typeface files with their licence, unchanged
// and covered by the signature.
TEST_F(CopiedBundle, CarriesItsIconAndTheFontsUnderItsSignature) {
  EXPECT_TRUE(fs::is_regular_file(app / "Contents/Resources/AppIcon.svg"));
#ifdef CORVANE_TEST_FONTS_DIR
  const fs::path fonts = app / "Contents/Resources/Fonts";
  int count = 0;
  for (const auto& entry : fs::directory_iterator(CORVANE_TEST_FONTS_DIR)) {
    ++count;
    EXPECT_EQ(bytesOf(fonts / entry.path().filename()), bytesOf(entry.path())) << entry.path().filename();
  }
  EXPECT_GE(count, 6);  // four Overpass faces, Overpass Mono and OFL.txt
  EXPECT_TRUE(fs::is_regular_file(fonts / "OFL.txt"));
  std::ofstream(fonts / "Overpass_400Regular.ttf", std::ios::app) << "x";
  EXPECT_FALSE(shared::verifyCodeSignature(app.string(), APP_IDENTIFIER));
#else
  GTEST_SKIP() << "no font files in this build (scripts/setup fetches them)";
#endif
}

}  // namespace
