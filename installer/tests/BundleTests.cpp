// The installer bundle the build assembles: signed as the installer with the build's key, and
// carrying every piece the all-users road starts.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "TestHome.h"
#include "shared/install/CodeSignature.h"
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
}

}  // namespace
