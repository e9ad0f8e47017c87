#include "app/shell/LoginItems.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include "FromAnotherThread.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace app::shell {
namespace {

namespace fs = std::filesystem;

// Serves as the stem of the unit file and of the autostart entry, and as the bus name that tells
// whether the agent already runs.
const std::string agent = "org.example.Corvane.Agent";


// The user manager's bus interface, as far as login items use it: records each call.
class FakeSystemd final : public QDBusVirtualObject {
 public:
  QString introspect(const QString&) const override { return {}; }
  // Flattens a call into one string: the member, then each argument after a space, with a string
  // list joined by commas. EnableUnitFiles with the list [x.service] and two false flags becomes
  // "EnableUnitFiles x.service false false".
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    std::string call = message.member().toStdString();
    for (const auto& argument : message.arguments()) {
      call += " ";
      call += argument.metaType().id() == QMetaType::QStringList ? argument.toStringList().join(",").toStdString()
                                                                 : argument.toString().toStdString();
    }
    calls.push_back(call);
    // The empty reply releases a caller that waits for an answer; returning true tells Qt the
    // message is handled, so it sends no error of its own.
    connection.send(message.createReply());
    return true;
  }
  std::vector<std::string> calls;
};

// A file that cannot be opened reads as an empty string, so a later find for expected text fails
// instead of throwing.
std::string read(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class LoginItemsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bus.isConnected()) << "run under dbus-run-session";
    home = fs::temp_directory_path() / ("login-items-" + std::to_string(::getpid()));
    // Clears what an earlier run with the same process id, or the test before in this process, may
    // have left.
    fs::remove_all(home);
    fs::create_directories(home);
    // The agent stands in as a script that notes each start.
    executable = home / "bin dir" / "corvane-agent";
    // The space in "bin dir" makes the tests notice a path written without quotes into ExecStart
    // or Exec.
    fs::create_directories(executable.parent_path());
    // The temporary stream closes at the end of the statement, so the script is complete before
    // anything can run it.
    std::ofstream(executable) << "#!/bin/sh\necho started >> '" << (home / "starts").string() << "'\n";
    fs::permissions(executable, fs::perms::owner_all);
  }
  void TearDown() override {
    // The name is given up explicitly because `systemdBus` still refers to the connection after
    // the disconnect below; a following test without systemd needs the name free.
    if (systemdUp) {
      systemdBus.unregisterObject(QStringLiteral("/org/freedesktop/systemd1"));
      systemdBus.interface()->unregisterService(QStringLiteral("org.freedesktop.systemd1"));
    }
    QDBusConnection::disconnectFromBus(QStringLiteral("systemd"));
    fs::remove_all(home);
  }

  void startSystemd() {
    systemdBus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("systemd"));
    ASSERT_TRUE(systemdBus.registerService(QStringLiteral("org.freedesktop.systemd1")));
    ASSERT_TRUE(systemdBus.registerVirtualObject(QStringLiteral("/org/freedesktop/systemd1"), &systemd));
    systemdUp = true;
  }

  std::expected<void, LoginItemError> set(bool enabled) {
    return fromAnotherThread([&] { return items.setEnabled(agent, enabled); });
  }

  // Counts the lines the script appended, one for each start; zero while the file does not exist.
  int starts() {
    std::ifstream in(home / "starts");
    int count = 0;
    for (std::string line; std::getline(in, line);) ++count;
    return count;
  }

  QDBusConnection bus = QDBusConnection::sessionBus();
  QDBusConnection systemdBus{QString()};
  FakeSystemd systemd;
  bool systemdUp = false;
  fs::path home;
  fs::path executable;
  // Only a placeholder, since `home` and `executable` are not known until SetUp has run; makeItems
  // replaces it. It must stay declared after `bus`, which it is built from.
  SessionLoginItems items{bus, fs::path("/nonexistent"), fs::path()};

  void makeItems() { items = SessionLoginItems(bus, home / "config", executable); }
};

TEST_F(LoginItemsTest, AUserUnitIsWrittenEnabledAndStartedThenRestartedByDisableEnable) {
  startSystemd();
  makeItems();
  const auto unit = home / "config/systemd/user" / (agent + ".service");

  // The first launch by the user: nothing to disable yet, then the unit appears and starts.
  ASSERT_TRUE(set(false));
  // With no unit file there, disabling succeeds without a single bus call.
  EXPECT_TRUE(systemd.calls.empty());
  ASSERT_TRUE(set(true));
  const std::string text = read(unit);
  // The quotes and the line end are part of the search, so the path must stand alone and whole on
  // its line.
  EXPECT_NE(text.find("ExecStart=\"" + executable.string() + "\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Restart=on-failure\n"), std::string::npos);
  EXPECT_NE(text.find("KillMode=process\n"), std::string::npos);
  EXPECT_NE(text.find("WantedBy=default.target\n"), std::string::npos);
  const std::string name = agent + ".service";
  // Comparing the whole list fixes the order too: the manager reloads first, so that it knows the
  // new file before it enables and starts it. The flags after EnableUnitFiles ask for a lasting
  // change and for no overwriting of existing links.
  EXPECT_EQ(systemd.calls, (std::vector<std::string>{"Reload", "EnableUnitFiles " + name + " false false",
                                                    "StartUnit " + name + " replace"}));

  // The next launch by the user stops and disables it, then enables and starts it again.
  systemd.calls.clear();
  ASSERT_TRUE(set(false));
  ASSERT_TRUE(set(true));
  // Both calls are checked together: stop and disable come first, and the last three entries
  // repeat those of the first launch.
  EXPECT_EQ(systemd.calls,
            (std::vector<std::string>{"StopUnit " + name + " replace", "DisableUnitFiles " + name + " false", "Reload",
                                      "EnableUnitFiles " + name + " false false", "StartUnit " + name + " replace"}));
}

TEST_F(LoginItemsTest, AUnitOfAnotherProgramIsLeftAlone) {
  startSystemd();
  makeItems();
  const auto unit = home / "config/systemd/user" / (agent + ".service");
  fs::create_directories(unit.parent_path());
  const std::string foreign = "[Service]\nExecStart=/usr/bin/something-else\n";
  std::ofstream(unit) << foreign;
  // Enabling must not overwrite the foreign unit and disabling must not remove it; both fail with
  // a message that names the reason.
  for (bool enabled : {true, false}) {
    auto result = set(enabled);
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().message.find("another program"), std::string::npos);
  }
  EXPECT_EQ(read(unit), foreign);
  // The refusal comes before any bus call, so the other program's unit is not stopped or disabled
  // either.
  EXPECT_TRUE(systemd.calls.empty());
}

// Nobody owns systemd's name here, so the login item becomes a desktop entry and setEnabled starts
// the agent itself.
TEST_F(LoginItemsTest, WithoutSystemdAnAutostartEntryStartsTheAgentWhenItsNameIsFree) {
  makeItems();
  const auto entry = home / "config/autostart" / (agent + ".desktop");
  ASSERT_TRUE(set(true));
  const std::string text = read(entry);
  EXPECT_NE(text.find("Exec=\"" + executable.string() + "\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Type=Application\n"), std::string::npos);
  // The agent was started; wait for the script to leave its note.
  for (int i = 0; i < 500 && starts() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The wait above ends at the first note or after about 5 seconds (500 times 10 ms), so a start
  // that never came shows here as 0.
  EXPECT_EQ(starts(), 1);

  // While the agent's name has an owner, enabling starts nothing more.
  auto owner = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("agent"));
  ASSERT_TRUE(owner.registerService(QString::fromStdString(agent)));
  ASSERT_TRUE(set(true));
  // Disabling removes the entry; the owner runs another program, so it is not ended.
  ASSERT_TRUE(set(false));
  EXPECT_FALSE(fs::exists(entry));
  // The name's owner is this test process, so ending the owner would end the test run itself.
  EXPECT_TRUE(bus.interface()->isServiceRegistered(QString::fromStdString(agent)).value());
  QDBusConnection::disconnectFromBus(QStringLiteral("agent"));
  EXPECT_EQ(starts(), 1);
}

TEST_F(LoginItemsTest, AnAutostartEntryOfAnotherProgramIsLeftAlone) {
  makeItems();
  const auto entry = home / "config/autostart" / (agent + ".desktop");
  fs::create_directories(entry.parent_path());
  const std::string foreign = "[Desktop Entry]\nExec=/usr/bin/something-else\n";
  std::ofstream(entry) << foreign;
  // As with the foreign unit, both directions fail; the checks below show the file unchanged and
  // the agent not started.
  EXPECT_FALSE(set(true));
  EXPECT_FALSE(set(false));
  EXPECT_EQ(read(entry), foreign);
  EXPECT_EQ(starts(), 0);
}

// A FIFO (or folder) where the unit or entry goes is reported and left in place at once; it
// never holds up the launch that reads it.
TEST_F(LoginItemsTest, AFifoOrFolderWhereTheLoginItemGoesIsReportedWithoutBlocking) {
  const struct {
    bool systemd;
    const char* folder;
    std::string name;
    bool fifo;
  } cases[] = {
      {false, "config/autostart", agent + ".desktop", true},
      {true, "config/systemd/user", agent + ".service", true},
      {true, "config/systemd/user", agent + ".service", false},
  };
  for (const auto& c : cases) {
    // `systemdUp` stays true from the second case on, so the name is registered once and kept for
    // the third.
    if (c.systemd && !systemdUp) startSystemd();  // the cases without it come first
    makeItems();
    const fs::path path = home / c.folder / c.name;
    fs::create_directories(path.parent_path());
    if (c.fifo) {
      // Opening a FIFO for reading normally blocks until a writer comes, and none does here; a
      // plain open in the code under test would hang.
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    } else {
      fs::create_directories(path);
    }
    for (bool enabled : {true, false}) {
      std::atomic<bool> done = false;
      std::expected<void, LoginItemError> result;
      // Runs setEnabled on a thread of its own instead of through set(), so that this thread can
      // keep serving events and give up waiting after 5 seconds.
      std::thread thread([&] {
        result = items.setEnabled(agent, enabled);
        done = true;
      });
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (!done && std::chrono::steady_clock::now() < until) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      if (!done) {
        ADD_FAILURE() << path << " held up the login item";
        // Opening the write end lets a reader stuck in its open go on, so the join below can
        // return. Without a reader the non-blocking open fails at once and nothing needs closing.
        const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer >= 0) ::close(writer);
      }
      // `result` is not atomic; it may be read only after the join.
      thread.join();
      ASSERT_FALSE(result) << path;
      EXPECT_NE(result.error().message.find("cannot be read (not a regular file); left as it is"), std::string::npos)
          << result.error().message;
    }
    // lstat does not follow links, so a link put in the item's place would not pass for the
    // original.
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(c.fifo ? S_ISFIFO(st.st_mode) : S_ISDIR(st.st_mode)) << path;
    EXPECT_TRUE(systemd.calls.empty());
    EXPECT_EQ(starts(), 0);
    // The second and third cases use the same path, so it must be free again before the folder is
    // made where the FIFO was.
    fs::remove(path);
  }
}

// Disabling and enabling the same identifier must leave two entries: the fake keeps a history, not
// the latest state.
TEST(FakeLoginItems, RecordsIdentifierAndFlagInOrder) {
  FakeLoginItems fake;
  ASSERT_TRUE(fake.setEnabled("a", false));
  ASSERT_TRUE(fake.setEnabled("a", true));
  EXPECT_EQ(fake.calls, (std::vector<std::pair<std::string, bool>>{{"a", false}, {"a", true}}));
}

}  // namespace
}  // namespace app::shell
