// The installer bundle the build assembles: signed as the installer with the build's key, and
// carrying every piece the all-users road starts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "TestHome.h"
#include "installer/InstallerEnvironment.h"
#include "shared/install/CodeSignature.h"
#include "shared/install/DesktopEntry.h"
#include "shared/install/HelperPaths.h"

namespace {

TEST(InstallerBundle, IsSignedAsTheInstallerAndCarriesItsPieces) {
  const std::string bundle = INSTALLER_BUNDLE;
  EXPECT_TRUE(shared::verifyCodeSignature(bundle, "com.corvane.installer.macos"));
  EXPECT_TRUE(shared::verifyCodeSignature(bundle + "/Contents/Resources/" APP_BUNDLE_NAME, std::nullopt));
  for (const auto piece : {shared::kHelperBundlePath, shared::kBlessBundlePath, shared::kRemoverBundlePath}) {
    EXPECT_TRUE(std::filesystem::is_regular_file(bundle + std::string(piece))) << piece;
  }
  EXPECT_TRUE(std::filesystem::is_regular_file(bundle + "/Corvane_Installer"));
  EXPECT_TRUE(std::filesystem::is_regular_file(bundle + "/Contents/Info.plist"));
#ifdef CORVANE_TEST_FONTS_DIR
  // The installer window draws in the same typeface, from its own copy of the files.
  for (const auto& entry : std::filesystem::directory_iterator(CORVANE_TEST_FONTS_DIR)) {
    EXPECT_TRUE(std::filesystem::is_regular_file(bundle + "/Contents/Resources/Fonts/" + entry.path().filename().string()))
        << entry.path().filename();
  }
#endif
}

std::string textOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Installing the carried app for the current user puts it into the applications menu and makes
// the session bus able to start it; the README's removal lines leave none of it.
TEST(InstallerBundle, TheCurrentUsersInstallAddsTheAppToTheDesktop) {
  const std::string data = TemporaryHome::path + "/data";
  ::setenv("XDG_DATA_HOME", data.c_str(), 1);
  auto system = std::make_shared<installer::InstallerSystem>(*installer::InstallerSystem::live());
  system->bundlePath = [] { return std::string(INSTALLER_BUNDLE); };
  system->appBundleName = [] { return std::string(APP_BUNDLE_NAME); };  // this program has no Info.plist
  std::optional<bool> installed;
  installer::installForCurrentUser(*system, [&](bool succeeded) { installed = succeeded; });
  ASSERT_EQ(installed, true);

  const std::string app = TemporaryHome::path + "/Applications/" APP_BUNDLE_NAME;
  const auto paths = shared::desktopIntegrationPaths(data, APP_IDENTIFIER);
  EXPECT_EQ(std::system(("desktop-file-validate '" + paths.entry + "'").c_str()), 0);
  const std::string entry = textOf(paths.entry);
  const std::string program = app + "/" + std::filesystem::path(APP_BUNDLE_NAME).stem().string();
  EXPECT_NE(entry.find("\nExec=" + program + "\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\nIcon=" APP_IDENTIFIER "\n"), std::string::npos) << entry;
  EXPECT_TRUE(std::filesystem::is_regular_file(program));
  EXPECT_EQ(textOf(paths.icon), textOf(app + "/Contents/Resources/AppIcon.svg"));
  EXPECT_EQ(textOf(paths.activation), "[D-BUS Service]\nName=" APP_IDENTIFIER "\nExec=" + program + " hidden\n");
  EXPECT_TRUE(shared::activationStartsProgram(APP_IDENTIFIER, program));

  // The install's lock file stays beside the app, and goes with the README's removal lines.
  const std::string lock = TemporaryHome::path + "/Applications/." APP_BUNDLE_NAME ".lock";
  EXPECT_TRUE(std::filesystem::is_regular_file(lock));
  const std::string removal = "rm -rf \"$HOME/Applications/" APP_BUNDLE_NAME "\" \"$HOME/Applications/." APP_BUNDLE_NAME
                              ".lock\" \"$XDG_DATA_HOME/applications/" APP_IDENTIFIER
                              ".desktop\" \"$XDG_DATA_HOME/icons/hicolor/scalable/apps/" APP_IDENTIFIER
                              ".svg\" \"$XDG_DATA_HOME/dbus-1/services/" APP_IDENTIFIER ".service\"";
  EXPECT_EQ(std::system(removal.c_str()), 0);
  for (const auto& path : {paths.entry, paths.icon, paths.activation, app, lock}) EXPECT_FALSE(std::filesystem::exists(path)) << path;

  // A link planted for the menu's folder is not followed, and the install reports a failure in
  // place of "Corvane is installed.".
  const std::string elsewhere = TemporaryHome::path + "/elsewhere";
  std::filesystem::create_directories(elsewhere);
  std::filesystem::remove_all(data + "/applications");
  std::filesystem::create_directory_symlink(elsewhere, data + "/applications");
  installed.reset();
  installer::installForCurrentUser(*system, [&](bool succeeded) { installed = succeeded; });
  EXPECT_EQ(installed, false);
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
  ::unsetenv("XDG_DATA_HOME");
}

}  // namespace
