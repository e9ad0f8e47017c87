// The agent starts the app through the session bus when an activation file names the installed
// app: the bus, not the agent, is then the app's parent, so the agent's stop or restart leaves the
// app running. Started outside the bus, the app would be the agent's child. The test runs its own bus, which reads the bundle's data folder for activation
// files, beside the bundle copy of the program tests.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "AgentBundle.h"

namespace agent {
namespace {

using namespace agent::testing;
namespace fs = std::filesystem;

// A session bus of the test's own, reading activation files from `services`, with its address in
// DBUS_SESSION_BUS_ADDRESS while it lives.
class PrivateBus {
 public:
  PrivateBus(const fs::path& folder, const fs::path& services) {
    const fs::path config = folder / "bus.conf";
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen>\n"
                          << "<servicedir>" << services.string() << "</servicedir>\n"
                          << "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                             "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    const fs::path address = folder / "bus.address";
    const std::string configArgument = "--config-file=" + config.string();
    const char* argv[] = {"dbus-daemon", configArgument.c_str(), "--nofork", "--print-address=1", nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, address.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const int started = ::posix_spawnp(&pid_, "dbus-daemon", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (started != 0) pid_ = -1;
    std::string line;
    waitFor([&] {
      line = read(address);
      return line.find('\n') != std::string::npos;
    });
    line = line.substr(0, line.find('\n'));
    if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) previous_ = old;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", line.c_str(), 1);
    ok_ = pid_ > 0 && !line.empty();
  }
  ~PrivateBus() {
    if (previous_) ::setenv("DBUS_SESSION_BUS_ADDRESS", previous_->c_str(), 1);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool ok() const { return ok_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  bool ok_ = false;
  std::optional<std::string> previous_;
};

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

}  // namespace
}  // namespace agent
