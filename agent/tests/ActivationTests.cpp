// The agent starts the app through the session bus when an activation file names the installed
// app: the bus, not the agent, is then the app's parent, so the agent's stop or restart leaves the
// app running. Started outside the bus, the app would be the agent's child. The test runs its own bus, which reads the bundle's data folder for activation
// files, beside the bundle copy of the program tests. Under a user service manager (where one can
// start), the agent runs as its login item's unit and the app it starts stays outside that unit.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <QDBusConnection>
#include <QString>

#include "AgentBundle.h"
#include "PrivateBus.h"
#include "app/shell/LoginItems.h"

namespace agent {
namespace {

using namespace agent::testing;
namespace fs = std::filesystem;

// The parent of a process, from /proc/<pid>/stat.
pid_t parentOf(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  const auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(text.substr(close + 2));
  char state = 0;
  pid_t parent = -1;
  rest >> state >> parent;
  return parent;
}

// The process running `program`, if any.
pid_t processOf(const fs::path& program) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    std::error_code linkError;
    if (fs::read_symlink(entry.path() / "exe", linkError) == program && !linkError) return std::stoi(entry.path().filename());
  }
  return -1;
}

TEST(AgentActivation, TheBusStartsTheAppWhenItsActivationFileNamesIt) {
  Bundle bundle("20", "activation");
  const fs::path services = bundle.root() / "data" / "dbus-1" / "services";
  const fs::path app = bundle.root() / "app" / "Corvane";
  fs::create_directories(services);
  std::ofstream(services / "com.corvane.Corvane.test.service")
      << "[D-BUS Service]\nName=com.corvane.Corvane.test\nExec=" << app.string() << " hidden\n";
  PrivateBus bus(bundle.root(), services);
  ASSERT_TRUE(bus.ok());
  bundle.startAgent();

  auto result = bundle.get("/sign?x=1");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->body, R"({"redirect":"https://idp.example/done"})");
  EXPECT_NE(bundle.appLogText().find("args: hidden\n"), std::string::npos) << bundle.appLogText();
  const pid_t started = processOf(app);
  ASSERT_GT(started, 0);
  // The bus's child (it hands its children on), not the agent's.
  EXPECT_NE(parentOf(started), bundle.agentPid());
  EXPECT_GT(parentOf(started), 0);

  // The agent's end leaves the app running.
  EXPECT_EQ(bundle.stop(bundle.agentPid()), 0);
  EXPECT_EQ(::kill(started, 0), 0);
}

// A service manager of the test's own (`systemd --user`), on the test's bus, with a runtime folder
// of its own, starting only `unit`. It passes its environment on to what it starts. Where it
// cannot run (no systemd as the system's manager, no cgroups to delegate), `ok()` is false and
// `why()` says what happened.
class UserManager {
 public:
  UserManager(const fs::path& folder, const std::string& unit) {
    const fs::path runtime = folder / "runtime";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
    if (const char* old = std::getenv("XDG_RUNTIME_DIR")) previous_ = old;
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    log_ = folder / "systemd.log";
    const std::string unitArgument = "--unit=" + unit;
    const char* argv[] = {"systemd", "--user", unitArgument.c_str(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const int started = ::posix_spawnp(&pid_, "systemd", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (started != 0) {
      pid_ = -1;
      why_ = "`systemd --user` could not be started";
      return;
    }
    // Up when its private socket is there; gone when it has ended.
    const fs::path socket = runtime / "systemd" / "private";
    int status = 0;
    waitFor([&] {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        why_ = "`systemd --user` ended at once with status " +
               std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
        pid_ = -1;
        return true;
      }
      return fs::is_socket(socket);
    });
    if (pid_ > 0 && !fs::is_socket(socket)) why_ = "`systemd --user` opened no socket in time";
    if (!why_.empty()) {
      const std::string said = read(log_);
      if (!said.empty()) why_ += " (" + said.substr(0, said.find('\n')) + ")";
      if (!fs::exists("/run/systemd/system")) why_ += "; this system was not started by systemd";
    }
  }
  ~UserManager() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      if (!waitFor([&] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; })) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
      }
    }
    if (previous_) {
      ::setenv("XDG_RUNTIME_DIR", previous_->c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
  }
  bool ok() const { return why_.empty(); }
  const std::string& why() const { return why_; }

 private:
  pid_t pid_ = -1;
  fs::path log_;
  std::string why_;
  std::optional<std::string> previous_;
};

// The control group a process is in, from /proc/<pid>/cgroup.
std::string controlGroupOf(pid_t pid) { return read("/proc/" + std::to_string(pid) + "/cgroup"); }

// The agent as its login item under a user service manager: the app it starts (no activation
// file here, so in a scope of its own through `systemd-run`) is outside the agent's unit, and
// stopping the unit ends the agent alone. The stand-in app has no window: its process running on
// is what is checked.
TEST(AgentActivation, StoppingTheAgentsUnitLeavesTheAppItStartedRunning) {
  Bundle bundle("20", "unit");
  const fs::path services = bundle.root() / "data" / "dbus-1" / "services";
  fs::create_directories(services);
  PrivateBus bus(bundle.root(), services);
  ASSERT_TRUE(bus.ok());

  // The unit exactly as the app's login item writes it.
  const std::string identifier = "com.corvane.CorvaneAgent.test";
  const std::string unit = identifier + ".service";
  const fs::path units = bundle.root() / "config" / "systemd" / "user";
  fs::create_directories(units);
  const app::shell::SessionLoginItems items(QDBusConnection(QString()), bundle.root() / "config", bundle.agentProgram());
  std::ofstream(units / unit) << items.unitText(identifier);

  UserManager manager(bundle.root(), unit);
  if (!manager.ok()) {
    GTEST_SKIP() << "Skipped the half under a user service manager: " << manager.why()
                 << ". The half without one is AgentActivation.TheBusStartsTheAppWhenItsActivationFileNamesIt.";
  }
  pid_t agent = -1;
  ASSERT_TRUE(waitFor([&] {
    agent = processOf(bundle.agentProgram());
    return agent > 0 && testing::listensOn(agent, bundle.port);
  }));
  EXPECT_NE(controlGroupOf(agent).find(unit), std::string::npos) << controlGroupOf(agent);

  auto result = bundle.get("/sign?x=1");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->body, R"({"redirect":"https://idp.example/done"})");
  // `systemd-run --scope` execs the app in place: the agent's child as a process, but in a scope
  // unit of its own, which is what keeps it out of the agent's stop.
  const pid_t app = processOf(bundle.root() / "app" / "Corvane");
  ASSERT_GT(app, 0);
  EXPECT_EQ(controlGroupOf(app).find(unit), std::string::npos) << controlGroupOf(app);
  EXPECT_NE(controlGroupOf(app).find(".scope"), std::string::npos) << controlGroupOf(app);

  const pid_t stop = bundle.start("/usr/bin/systemctl", {"--user", "stop", unit});
  EXPECT_EQ(bundle.wait(stop), 0);
  EXPECT_TRUE(waitFor([&] { return processOf(bundle.agentProgram()) < 0; }));
  EXPECT_EQ(::kill(app, 0), 0);
  EXPECT_EQ(processOf(bundle.root() / "app" / "Corvane"), app);
}

}  // namespace
}  // namespace agent
