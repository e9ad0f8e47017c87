/*
 * Checks the exact command lines and log entries of a removal without running any real command: a
 * recorder stands in for the runner and the log, and answers with chosen failures. The systemd
 * tests use an empty prefix and touch no files. The tests without systemd write real pid files
 * under a temporary prefix, because the code under test reads that file itself.
 */
#include "helper/remover/Remover.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <utility>

namespace helper::remover {
namespace {

using ::testing::ElementsAre;

struct Recorder {
  std::vector<Command> ran;
  std::vector<std::pair<shared::InstallLogType, std::string>> logged;
  // Status and error text for each command line that should fail.
  std::vector<std::pair<std::string, std::string>> failing;

  // The returned functions hold a pointer to this recorder, so it must stay in place and outlive
  // the environment. `executableOf` is left empty, which means no process is signalled until a
  // test sets it.
  RemoverEnvironment environment(std::string prefix, bool systemd) {
    RemoverEnvironment env;
    env.paths.prefix = std::move(prefix);
    env.systemd = systemd;
    env.run = [this](const std::string& executable, const std::vector<std::string>& arguments) {
      ran.push_back({executable, arguments});
      // The whole joined line must match. A match gives status 1 with its error text, anything
      // else status 0 with none.
      for (const auto& [line, error] : failing)
        if (ran.back().line() == line) return std::tuple<std::int32_t, std::string, std::string>{1, "", error};
      return std::tuple<std::int32_t, std::string, std::string>{0, "", ""};
    };
    env.log = [this](shared::InstallLogType type, const std::string& text) { logged.emplace_back(type, text); };
    return env;
  }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& command : ran) out.push_back(command.line());
    return out;
  }
};

TEST(Remover, WithSystemdStopsBothUnitsDeletesWhatBlessingInstalledAndReloads) {
  Recorder recorder;
  EXPECT_TRUE(removeInstallerHelper(recorder.environment("", true)));
  EXPECT_THAT(recorder.lines(),
              ElementsAre("/bin/systemctl stop com.corvane.InstallerHelper.socket",
                          "/bin/systemctl stop com.corvane.InstallerHelper.service",
                          "/bin/rm -f /etc/systemd/system/com.corvane.InstallerHelper.socket",
                          "/bin/rm -f /etc/systemd/system/com.corvane.InstallerHelper.service",
                          "/bin/rm -f /usr/local/libexec/corvane/com.corvane.InstallerHelper",
                          "/bin/systemctl daemon-reload"));
  // Stops the test here if entries are missing, so that the index below stays in range. A clean
  // run logs 8: the opening, one for each of the 6 commands, and the closing.
  ASSERT_GE(recorder.logged.size(), 3u);
  EXPECT_EQ(recorder.logged.front(), std::pair(shared::InstallLogType::standard, std::string("Removing installer privileged helper")));
  EXPECT_EQ(recorder.logged[1], std::pair(shared::InstallLogType::debug,
                                          std::string("Running: /bin/systemctl stop com.corvane.InstallerHelper.socket")));
  EXPECT_EQ(recorder.logged.back(), std::pair(shared::InstallLogType::standard, std::string("Finished successfully")));
}

TEST(Remover, AFailedCommandIsLoggedAndTheOthersStillRun) {
  Recorder recorder;
  recorder.failing = {{"/bin/systemctl stop com.corvane.InstallerHelper.socket", "Unit not loaded."}};
  EXPECT_FALSE(removeInstallerHelper(recorder.environment("", true)));
  // The first command is the one that fails, so a count of 6 shows that the remaining 5 were still
  // run.
  EXPECT_EQ(recorder.ran.size(), 6u);
  EXPECT_THAT(recorder.logged,
              ::testing::Contains(std::pair(shared::InstallLogType::error,
                                            std::string("Command failed: /bin/systemctl stop "
                                                        "com.corvane.InstallerHelper.socket: Unit not loaded."))));
  EXPECT_EQ(recorder.logged.back().second, "Finished with errors");
}

struct PidFile : ::testing::Test {
  std::string prefix;
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char folder[] = "/tmp/cvr.XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    prefix = folder;
    std::filesystem::create_directories(prefix + "/run/corvane");
  }
  void TearDown() override {
    // "/tmp/" has 5 characters. When mkdtemp fails, SetUp returns with the prefix still empty, and
    // nothing is deleted.
    if (prefix.size() > 5) std::filesystem::remove_all(prefix);
  }
  // Opening the stream truncates the file, so each case replaces the text of the one before; the
  // temporary stream closes at the end of the statement, before the remover reads the file.
  void writePid(const std::string& text) { std::ofstream(prefix + "/run/corvane/com.corvane.InstallerHelper.pid") << text; }
};

TEST_F(PidFile, WithoutSystemdOnlyTheInstalledHelperIsSignalled) {
  const std::string helper = prefix + "/usr/local/libexec/corvane/com.corvane.InstallerHelper";
  const struct {
    std::string pidText;
    std::string executable;
    bool killed;
  } cases[] = {
      {"4242\n", helper, true},
      {"4242", "/usr/bin/other", false},  // a stale file naming another program
      {"4242", helper + " (deleted)", false},
      {"1", helper, false},
      {"42x", helper, false},
      {"", helper, false},
  };
  for (const auto& c : cases) {
    writePid(c.pidText);
    Recorder recorder;
    auto env = recorder.environment(prefix, false);
    // Pid 1 also reports the case's executable. In the "1" case that is the helper's own path, so
    // the missing kill has to come from the pid being refused when it is read, not from the
    // comparison.
    env.executableOf = [&](pid_t pid) { return pid == 4242 || pid == 1 ? c.executable : std::string(); };
    removeInstallerHelper(env);
    std::vector<std::string> expected;
    if (c.killed) expected.push_back("/bin/kill -TERM 4242");
    // The five deletions are expected whether or not a process was signalled, so the first case
    // expects 6 commands and the others 5.
    for (const char* path : {"/etc/systemd/system/com.corvane.InstallerHelper.socket",
                             "/etc/systemd/system/com.corvane.InstallerHelper.service",
                             "/usr/local/libexec/corvane/com.corvane.InstallerHelper",
                             "/run/corvane/com.corvane.InstallerHelper.pid",
                             "/run/corvane/com.corvane.InstallerHelper.sock"})
      expected.push_back("/bin/rm -f " + prefix + path);
    EXPECT_EQ(recorder.lines(), expected) << c.pidText << " " << c.executable;
  }
}

}  // namespace
}  // namespace helper::remover
