/*
 * Exercises the agent's dealings with the system against real files and child processes: finding
 * the app bundle around the agent, listing that app's running processes, and registering the agent
 * as handler of a URL scheme. Each test works in its own temporary folder, which is emptied before
 * use and removed afterwards. The process tests launch a copied program from a makeshift bundle,
 * wait until it shows up under its own path, and kill and reap it before expecting it gone. The
 * registration tests compare the written text exactly, so a change of spacing or section order in
 * the output breaks them.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <mutex>
#include <thread>
#include <sstream>

#include "agent/System.h"
#include "shared/Process.h"

extern char** environ;

namespace agent {
namespace {

namespace fs = std::filesystem;

// The name joins the process id and the current test's name, so test processes running side by
// side don't share a folder. It needs a running test, since current_test_info() is null outside
// one. A second TempDir in the same test would get the same path and wipe the first.
struct TempDir {
  fs::path path = fs::temp_directory_path() / ("agent-system-" + std::to_string(::getpid()) + "-" +
                                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
  TempDir() {
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~TempDir() { fs::remove_all(path); }
};

// A file that can't be opened gives empty text instead of an exception, so a missing file shows up
// as a failed comparison.
std::string read(const fs::path& file) {
  std::ifstream in(file);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A bundle laid out as the build lays it: <bundle>/Corvane and the agent four levels below.
fs::path makeBundle(const fs::path& root) {
  const fs::path agentDir = root / "My Apps" / "Contents" / "LoginItems" / "CorvaneAgent";
  fs::create_directories(agentDir);
  // A copy of sleep is a real executable that keeps running under a path of its own. The agent's
  // file isn't created; only its path is returned.
  fs::copy_file("/bin/sleep", root / "My Apps" / "Corvane");
  return agentDir / "corvane-agent";
}

TEST(InstalledAppTest, TheExecutableBundleThatHoldsTheAgent) {
  TempDir temp;
  const fs::path agent = makeBundle(temp.path);
  EXPECT_EQ(installedApp(agent), fs::canonical(temp.path / "My Apps" / "Corvane"));
  // This replaces the whole mode, so the file still exists but has lost its execute bits, and the
  // lookup must now find nothing.
  fs::permissions(temp.path / "My Apps" / "Corvane", fs::perms::owner_read);
  EXPECT_FALSE(installedApp(agent));
  EXPECT_FALSE(installedApp(temp.path / "elsewhere" / "corvane-agent"));

  const URL url = fileURL(temp.path / "My Apps" / "Corvane");
  EXPECT_NE(url.absoluteString.find("My%20Apps"), std::string::npos);
  EXPECT_EQ(pathOfFileURL(url), temp.path / "My Apps" / "Corvane");
}

TEST(RunningAppsTest, OurProcessesOfTheAppTheBusOwnerFirst) {
  TempDir temp;
  makeBundle(temp.path);
  const fs::path app = fs::canonical(temp.path / "My Apps" / "Corvane");
  std::vector<pid_t> pids;
  for (int i = 0; i < 2; ++i) {
    pid_t pid = 0;
    // The second argument is sleep's duration in seconds, which also bounds how long a child
    // outlives a test that stops early.
    char* argv[] = {const_cast<char*>(app.c_str()), const_cast<char*>("30"), nullptr};
    ASSERT_EQ(::posix_spawn(&pid, app.c_str(), nullptr, nullptr, argv, environ), 0);
    pids.push_back(pid);
  }
  // Wait until both run the copied program.
  for (int tries = 0; tries < 500 && runningApplications(app, "id", std::nullopt, "Corvane").size() < 2; ++tries) ::usleep(2000);
  // The process started last is named as the bus owner, so the expected order can't come from
  // start order alone.
  const auto list = runningApplications(app, "id", static_cast<unsigned>(pids[1]), "Corvane");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].processIdentifier, pids[1]);
  EXPECT_EQ(list[1].processIdentifier, pids[0]);
  EXPECT_EQ(list[0].bundleIdentifier, "id");
  EXPECT_FALSE(list[0].isTerminated);
  // Killing isn't enough: until waitpid reaps it, a child stays in the process table as a zombie.
  for (pid_t pid : pids) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  EXPECT_TRUE(runningApplications(app, "id", std::nullopt, "Corvane").empty());
}

// Between looks the remembered processes are only checked again: a process started meanwhile is
// listed once it owns the bus name, and once the remembered ones are gone the table is read afresh.
TEST(RunningAppsTest, RememberedProcessesAreCheckedAgainAndNewOnesFound) {
  TempDir temp;
  makeBundle(temp.path);
  const fs::path app = fs::canonical(temp.path / "My Apps" / "Corvane");
  auto start = [&] {
    pid_t pid = 0;
    char* argv[] = {const_cast<char*>(app.c_str()), const_cast<char*>("30"), nullptr};
    EXPECT_EQ(::posix_spawn(&pid, app.c_str(), nullptr, nullptr, argv, environ), 0);
    // Until it runs the copied program.
    for (int tries = 0; tries < 500; ++tries) {
      // With the error_code overload a link that can't be read gives an empty path, which differs
      // from the app's, so the loop tries again instead of throwing.
      std::error_code error;
      if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error) == app) break;
      ::usleep(2000);
    }
    return pid;
  };
  auto end = [](pid_t pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  };
  auto pids = [](const std::vector<RunningApplication>& list) {
    std::vector<std::int64_t> out;
    for (const auto& running : list) out.push_back(running.processIdentifier);
    return out;
  };
  // One object serves all the lookups below, because what it remembers from one to the next is
  // what's being tested.
  AppProcesses processes;
  const pid_t first = start();
  EXPECT_EQ(pids(processes.find(app, "id", std::nullopt, "Corvane")), std::vector<std::int64_t>{first});
  const pid_t second = start();
  EXPECT_EQ(pids(processes.find(app, "id", static_cast<unsigned>(first), "Corvane")), std::vector<std::int64_t>{first});
  EXPECT_EQ(pids(processes.find(app, "id", static_cast<unsigned>(second), "Corvane")),
            (std::vector<std::int64_t>{second, first}));
  end(first);
  end(second);
  EXPECT_TRUE(processes.find(app, "id", std::nullopt, "Corvane").empty());
  const pid_t third = start();
  EXPECT_EQ(pids(processes.find(app, "id", std::nullopt, "Corvane")), std::vector<std::int64_t>{third});
  end(third);
}

TEST(SchemeHandlerTest, DesktopEntryValidatesAndQuotesThePath) {
  TempDir temp;
  const fs::path executable = temp.path / "odd \"dir\" $x" / "corvane-agent";
  const fs::path data = temp.path / "data";
  const fs::path config = temp.path / "config";
  ASSERT_TRUE(registerSchemeHandler(data, config, executable, "corvanetest"));
  const fs::path entry = data / "applications" / "corvane-agent.desktop";
  const std::string text = read(entry);
  EXPECT_NE(text.find("MimeType=x-scheme-handler/corvanetest;\n"), std::string::npos);
  // In the file each quote and dollar sign has two backslashes before it. Reading the desktop
  // entry's string value halves them, and the quoting rules of Exec then remove the last one,
  // which gives back the plain character. The %u stays outside the quotes.
  EXPECT_NE(text.find("Exec=\"" + (temp.path / "odd \\\\\"dir\\\\\" \\\\$x").string() + "/corvane-agent\" --handle-url %u"),
            std::string::npos)
      << text;
  if (!fs::exists("/usr/bin/desktop-file-validate")) GTEST_SKIP() << "desktop-file-validate is not installed";
  const auto [status, out, err] = shared::runProcess("/usr/bin/desktop-file-validate", std::vector<std::string>{entry.string()});
  EXPECT_EQ(status, 0) << out << err;
  EXPECT_EQ(out, "");
}

TEST(SchemeHandlerTest, MimeappsGainsTheDefaultAndKeepsAnotherProgramsEntry) {
  const std::string ours = "x-scheme-handler/corvanetest=corvane-agent.desktop";
  struct Case {
    std::string before;
    std::string after;
  };
  // In order: empty text gains the section, an existing section gains the line at its end before
  // the blank line, a missing section is appended, another program's default stays, and our own
  // entry isn't doubled.
  const std::vector<Case> cases = {
      {"", "[Default Applications]\n" + ours + "\n"},
      {"[Default Applications]\ntext/html=firefox.desktop\n\n[Added Associations]\nx=y\n",
       "[Default Applications]\ntext/html=firefox.desktop\n" + ours + "\n\n[Added Associations]\nx=y\n"},
      {"[Added Associations]\nx=y\n", "[Added Associations]\nx=y\n\n[Default Applications]\n" + ours + "\n"},
      {"[Default Applications]\nx-scheme-handler/corvanetest=other.desktop\n",
       "[Default Applications]\nx-scheme-handler/corvanetest=other.desktop\n"},
      {"[Default Applications]\n" + ours + "\n", "[Default Applications]\n" + ours + "\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(withSchemeDefault(c.before, "corvanetest"), c.after) << c.before;

  TempDir temp;
  fs::create_directories(temp.path / "config");
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // registration reads it.
  std::ofstream(temp.path / "config" / "mimeapps.list") << "[Default Applications]\nx-scheme-handler/corvanetest=other.desktop\n";
  ASSERT_TRUE(registerSchemeHandler(temp.path / "data", temp.path / "config", "/opt/a", "corvanetest"));
  EXPECT_EQ(read(temp.path / "config" / "mimeapps.list"), "[Default Applications]\nx-scheme-handler/corvanetest=other.desktop\n");
}

// A FIFO where the list of default handlers goes fails the registration at once and stays; a
// link to a real list is followed.
TEST(SchemeHandlerTest, AFifoAsMimeappsFailsAtOnceAndIsLeftAlone) {
  TempDir temp;
  const fs::path list = temp.path / "config" / "mimeapps.list";
  fs::create_directories(list.parent_path());
  ASSERT_EQ(::mkfifo(list.c_str(), 0600), 0);
  // Opening a FIFO for reading can block until a writer comes, so the call runs on its own thread
  // where the wait can be timed.
  auto registering = std::async(std::launch::async, [&] {
    return registerSchemeHandler(temp.path / "data", temp.path / "config", "/opt/a", "corvanetest");
  });
  if (registering.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    ADD_FAILURE() << "the FIFO held up the registration";
    // Opening the write end releases a reader stuck in open, and closing it gives that reader end
    // of file; otherwise get() below could wait forever. With O_NONBLOCK the open fails at once
    // when nobody is reading.
    const int writer = ::open(list.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) ::close(writer);
  }
  const auto registered = registering.get();
  ASSERT_FALSE(registered);
  EXPECT_EQ(registered.error(), "Could not read " + list.string() + " (not a regular file)");
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(list)));

  fs::remove(list);
  std::ofstream(temp.path / "dotfiles.list") << "[Added Associations]\nx=y\n";
  fs::create_symlink(temp.path / "dotfiles.list", list);
  ASSERT_TRUE(registerSchemeHandler(temp.path / "data", temp.path / "config", "/opt/a", "corvanetest"));
  EXPECT_EQ(read(list), "[Added Associations]\nx=y\n\n[Default Applications]\nx-scheme-handler/corvanetest=corvane-agent.desktop\n");
}

}  // namespace
}  // namespace agent
