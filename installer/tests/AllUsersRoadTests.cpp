// The all-users road as root, in a private mount namespace and a temporary prefix: the installer's
// live environment blesses the real helper with corvane-bless, asks it to install the app, and
// has it remove itself.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "RootTestSupport.h"
#include "platform/foundation/ProcessRunner.h"
#include "shared/install/HelperPaths.h"

namespace {

namespace fs = std::filesystem;

std::string readFile(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

using AllUsersRoad = corvane_test::HelperRootTest;

TEST_F(AllUsersRoad, InstallsTheAppThenTheHelperRemovesItself) {
  ::setenv("CORVANE_ROOT_PREFIX", prefix_.c_str(), 1);
  const auto run = platform::foundation::ProcessRunner::run(INSTALLER_FIXTURE, std::vector<std::string>{});
  ::unsetenv("CORVANE_ROOT_PREFIX");
  EXPECT_EQ(run.standardOutput, "result true\ninvalidated\n") << run.standardError;
  // The remover, orphaned when the helper ended, comes to this process.
  while (::waitpid(-1, nullptr, 0) > 0) {
  }
  EXPECT_TRUE(fs::exists(under("/opt/corvane/" APP_BUNDLE_NAME "/Contents/CodeSignature/Manifest")));
  for (const auto& gone : {paths_.helperProgram(), paths_.socketUnit(), paths_.serviceUnit(), paths_.pidFile(), paths_.socket()}) {
    EXPECT_FALSE(fs::exists(gone)) << gone;
  }
  const std::string log = readFile(home_ + "/state/com.corvane.installer/log/installer.log");
  for (const char* line : {"Installing full version", "Installer app bundle path: ", "Helper XPC connection was invalidated"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  EXPECT_EQ(log.find("Failed"), std::string::npos) << log;
}

}  // namespace
