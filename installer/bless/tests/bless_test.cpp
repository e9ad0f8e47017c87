// Blessing with a throw-away key in a temporary prefix: the staged copy's check, the units, the
// systemctl commands through the runner seam, and the installer side's pkexec results.
#include "installer/bless/Bless.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "RootTestSupport.h"
#include "platform/codesign/CodeSign.h"

namespace installer::bless {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// A file that cannot be opened reads as an empty string, so a missing unit file shows up as a
// failed comparison with the expected text.
std::string readFile(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Each test gets a new key pair and a bundle folder below the temporary home. `ran` collects the
// command lines handed to the runner seam and `logged` the log lines; both grow until a test
// clears them.
struct Blessing : corvane_test::RootPrefixTest {
  platform::codesign::Key key = *platform::codesign::Key::generate();
  std::vector<std::string> ran;
  std::vector<std::string> logged;
  std::string installer;

  void SetUp() override {
    RootPrefixTest::SetUp();
    // A fatal failure or a skip in the base `SetUp` returns only from that function, so it must be
    // checked here before `home_` is used.
    if (HasFatalFailure() || IsSkipped()) return;
    installer = home_ + "/Installer.app";
    fs::create_directories(installer + "/Contents/Helpers");
  }
  // Puts a copy of `/bin/true` where the installer bundle carries its helper and signs it with the
  // fixture's key. An empty identifier leaves the copy unsigned. A failed assertion leaves only
  // this function, not the calling test.
  void carryHelper(const std::string& identifier) {
    const std::string helper = installer + "/Contents/Helpers/com.corvane.InstallerHelper";
    // `copy_file` refuses an existing target, and one test carries several helpers in turn, so the
    // earlier copy goes first. Removing a file that is not there is no error.
    fs::remove(helper);
    fs::copy_file("/bin/true", helper);
    if (!identifier.empty()) {
      ASSERT_TRUE(platform::codesign::signPath(helper, identifier, key));
    }
  }
  // `systemctlStatus` becomes the exit status of every command run through this environment. The
  // lambdas record into the fixture through `this`, so the environment must not outlive the test.
  BlessEnvironment environment(std::int32_t systemctlStatus = 0) {
    BlessEnvironment env;
    env.paths.prefix = prefix_;
    env.systemd = true;  // with the runner seam, nothing runs for real
    // Trusts the public half of the key `carryHelper` signs with, in place of the key the build
    // embeds.
    env.trustedPublicKeyPem = key.publicPem();
    env.log = [this](shared::InstallLogType, const std::string& line) { logged.push_back(line); };
    env.run = [this, systemctlStatus](const std::string& executable, const std::vector<std::string>& arguments) {
      std::string line = executable;
      for (const auto& argument : arguments) line += " " + argument;
      ran.push_back(line);
      // The error text comes back with status 0 too; the successful test shows that it does not
      // matter then.
      return std::tuple<std::int32_t, std::string, std::string>{systemctlStatus, "", "Access denied"};
    };
    return env;
  }
};

TEST_F(Blessing, InstallsTheCheckedHelperWritesItsUnitsAndStartsTheSocket) {
  carryHelper("com.corvane.InstallerHelper");
  auto env = environment();
  ASSERT_TRUE(installHelper(installer, env)) << ::testing::PrintToString(logged);
  // The order matters: systemd has to read the new unit files before it can start the socket they
  // describe.
  EXPECT_THAT(ran, ElementsAre("/bin/systemctl daemon-reload", "/bin/systemctl start com.corvane.InstallerHelper.socket"));
  // The prefix must reach the paths inside the units, here `ListenStream` and below `ExecStart`,
  // as well as the places where the files are written.
  EXPECT_EQ(readFile(under("/etc/systemd/system/com.corvane.InstallerHelper.socket")),
            "[Unit]\n"
            "Description=Corvane installer helper socket\n"
            "\n"
            "[Socket]\n"
            "ListenStream=" + prefix_ + "/run/corvane/com.corvane.InstallerHelper.sock\n"
            "SocketMode=0666\n"
            "DirectoryMode=0755\n"
            "TriggerLimitIntervalSec=0\n"
            "\n"
            "[Install]\n"
            "WantedBy=sockets.target\n");
  EXPECT_EQ(readFile(under("/etc/systemd/system/com.corvane.InstallerHelper.service")),
            "[Unit]\n"
            "Description=Corvane installer helper\n"
            "Requires=com.corvane.InstallerHelper.socket\n"
            "StartLimitIntervalSec=0\n"
            "\n"
            "[Service]\n"
            "ExecStart=" + prefix_ + "/usr/local/libexec/corvane/com.corvane.InstallerHelper\n"
            "KillMode=process\n"
            "TasksMax=64\n");
  EXPECT_EQ(fs::status(under("/usr/local/libexec/corvane/com.corvane.InstallerHelper")).permissions(), fs::perms(0755));
  // The bytes equal those of the plain `/bin/true`, so the signature made by `carryHelper` is no
  // part of the installed file's content.
  EXPECT_EQ(readFile(under("/usr/local/libexec/corvane/com.corvane.InstallerHelper")), readFile("/bin/true"));
  // Only the helper: no signature file, no staging folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(under("/usr/local/libexec/corvane")), fs::directory_iterator()), 1);

  // Blessing again replaces it.
  ran.clear();
  // The second run meets the first run's helper and units. As `ran` was cleared, a size of 2 means
  // that both commands ran again.
  EXPECT_TRUE(installHelper(installer, env));
  EXPECT_EQ(ran.size(), 2u);
}

TEST_F(Blessing, ARefusedHelperOrAFailingSystemctlFailsAndInstallsNoHelper) {
  // The empty identifier gives an unsigned helper; the other gives one signed with the trusted key
  // but under the wrong name. Both end in the same error, so a good key alone is not enough.
  for (const std::string identifier : {"", "com.corvane.SomethingElse"}) {
    carryHelper(identifier);
    auto result = installHelper(installer, environment());
    ASSERT_FALSE(result) << identifier;
    EXPECT_EQ(result.error(), "the helper's signature is not valid");
    // No command, helper or service unit may result from a refused helper, which means the check
    // comes before these steps.
    EXPECT_TRUE(ran.empty());
    EXPECT_FALSE(fs::exists(under("/usr/local/libexec/corvane/com.corvane.InstallerHelper")));
    EXPECT_FALSE(fs::exists(under("/etc/systemd/system/com.corvane.InstallerHelper.service")));
  }
  carryHelper("com.corvane.InstallerHelper");
  // Status 1 fails the first command, `daemon-reload`. The error joins that command line and the
  // runner's error text with a colon.
  auto result = installHelper(installer, environment(1));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "/bin/systemctl daemon-reload: Access denied");
}

TEST(BlessHelper, RunsCorvaneBlessThroughPkexecAndReportsItsFailures) {
  // Each row pairs an exit status and error output with the expected result and log line. Statuses
  // 126 and 127 are pkexec's own when it is used, but with `asRoot` 127 is reported as a plain
  // exit status. Status -1 stands for a program that could not be started. Of the two-line error
  // output, only the line with the failure prefix is logged.
  const struct {
    bool asRoot;
    std::int32_t status;
    std::string error;
    bool result;
    std::string logged;
  } cases[] = {
      {false, 0, "", true, ""},
      {false, 126, "", false, "Authorization failed: 126"},
      {false, 127, "", false, "Authorization failed: 127"},
      {false, 1, "some line\nBless helper failed: the helper's signature is not valid\n", false,
       "Bless helper failed: the helper's signature is not valid"},
      {true, 127, "", false, "Bless helper failed: exit status 127"},
      {false, -1, "", false, "Bless helper failed: could not start corvane-bless"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> ran;
    std::vector<std::string> logged;
    BlessOptions options;
    options.asRoot = c.asRoot;
    options.log = [&](shared::InstallLogType, const std::string& line) { logged.push_back(line); };
    options.run = [&](const std::string& executable, const std::vector<std::string>& arguments) {
      std::string line = executable;
      for (const auto& argument : arguments) line += " " + argument;
      ran.push_back(line);
      return std::tuple<std::int32_t, std::string, std::string>{c.status, "", c.error};
    };
    EXPECT_EQ(blessHelper("/home/u/Installer.app", options), c.result);
    // As root the program is run directly; otherwise pkexec gets its full path as first argument.
    // Either way the bundle path follows, and exactly one command is run.
    EXPECT_THAT(ran, ElementsAre(c.asRoot ? "/home/u/Installer.app/Contents/Helpers/corvane-bless /home/u/Installer.app"
                                          : "/usr/bin/pkexec /home/u/Installer.app/Contents/Helpers/corvane-bless "
                                            "/home/u/Installer.app"));
    if (c.logged.empty()) {
      EXPECT_TRUE(logged.empty());
    } else {
      EXPECT_THAT(logged, ElementsAre(c.logged));
    }
  }
}

}  // namespace
}  // namespace installer::bless
