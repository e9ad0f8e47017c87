// The installed app's desktop entry, icon and activation file: what they hold, that the system's
// validator accepts the entry and its Exec line starts the program, and what is refused.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <unistd.h>

#include <cstdlib>
#include <iterator>

#include "CodesignTestSupport.h"
#include "InstallTestSupport.h"
#include "shared/install/DesktopEntry.h"

namespace {

using namespace codesigntest;
using ::testing::HasSubstr;

// The value of `key` in an INI-style text, or "" when absent.
std::string valueOf(const std::string& text, const std::string& key) {
  const auto at = text.find("\n" + key + "=");
  if (at == std::string::npos) return {};
  const auto start = at + key.size() + 2;
  return text.substr(start, text.find('\n', start) - start);
}

int run(const std::string& command) { return std::system(command.c_str()); }

// The line a program started elsewhere writes into `path`, once it is whole (up to 2 s).
std::string lineOnceWritten(const fs::path& path) {
  std::string text;
  for (int i = 0; i < 1000 && !(text = readFile(path)).ends_with('\n'); ++i) ::usleep(2000);
  return text;
}

struct DesktopIntegration : ::testing::Test {
  TempFolder temp;
  // A folder name with a space: the Exec lines must quote it.
  fs::path bundle = temp.path() / "My Apps" / "Test.app";
  fs::path marker = temp.path() / "started";
  fs::path data = temp.path() / "data";
  shared::InstalledApp app{"com.corvane.Test", bundle.string()};

  void SetUp() override {
    writeFile(bundle / "Test", "#!/bin/sh\necho \"started $*\" > '" + marker.string() + "'\n", 0755);
    writeFile(bundle / "Contents/Resources/AppIcon.svg", "<svg xmlns='http://www.w3.org/2000/svg'/>\n");
  }
};

TEST_F(DesktopIntegration, WritesAValidEntryWhoseExecLinesStartTheApp) {
  ASSERT_TRUE(shared::installDesktopIntegration(app, data.string()));
  const auto paths = shared::desktopIntegrationPaths(data.string(), app.identifier);
  EXPECT_EQ(paths.entry, (data / "applications/com.corvane.Test.desktop").string());
  EXPECT_EQ(run("desktop-file-validate '" + paths.entry + "'"), 0);

  const std::string entry = readFile(paths.entry);
  EXPECT_EQ(valueOf(entry, "Name"), "Test");
  EXPECT_EQ(valueOf(entry, "Icon"), "com.corvane.Test");
  EXPECT_FALSE(valueOf(entry, "Comment").empty());
  EXPECT_EQ(valueOf(entry, "Categories"), "Utility;Security;");
  EXPECT_EQ(valueOf(entry, "DBusActivatable"), "");
  EXPECT_EQ(readFile(paths.icon), readFile(bundle / "Contents/Resources/AppIcon.svg"));
  struct stat st {};
  ASSERT_EQ(::stat(paths.entry.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  EXPECT_EQ(run(valueOf(entry, "Exec")), 0);
  EXPECT_EQ(readFile(marker), "started \n");
  const std::string activation = readFile(paths.activation);
  EXPECT_THAT(activation, HasSubstr("[D-BUS Service]\nName=com.corvane.Test\n"));
  EXPECT_EQ(run(valueOf(activation, "Exec")), 0);
  EXPECT_EQ(readFile(marker), "started hidden\n");

  // Installing again replaces the files; removing leaves none of them.
  EXPECT_TRUE(shared::installDesktopIntegration(app, data.string()));
  EXPECT_TRUE(shared::removeDesktopIntegration(app.identifier, data.string()));
  for (const auto& path : {paths.entry, paths.icon, paths.activation}) EXPECT_FALSE(fs::exists(path)) << path;
  EXPECT_TRUE(shared::removeDesktopIntegration(app.identifier, data.string()));
}

TEST_F(DesktopIntegration, RefusesWhatNeitherFileCanCarry) {
  const struct {
    shared::InstalledApp app;
    const char* why;
  } refused[] = {
      {{"Test", bundle.string()}, "one element"},
      {{"com.1corvane.Test", bundle.string()}, "element starting with a digit"},
      {{"com..Test", bundle.string()}, "empty element"},
      {{"com.corvane.Test", "relative/Test.app"}, "relative path"},
      {{"com.corvane.Test", "/opt/a\nExec=/bin/sh/Test.app"}, "newline"},
      {{"com.corvane.Test", "/opt/a\tb/Test.app"}, "tab"},
      {{"com.corvane.Test", "/opt/caf\xe9/Test.app"}, "not UTF-8"},
      {{"com.corvane.Test", "/opt/\xc0\xaf/Test.app"}, "overlong UTF-8"},
  };
  for (const auto& row : refused) {
    EXPECT_FALSE(shared::desktopEntryText(row.app).has_value()) << row.why;
    EXPECT_FALSE(shared::activationFileText(row.app).has_value()) << row.why;
  }
  EXPECT_FALSE(shared::installDesktopIntegration(refused[4].app, data.string()));
  EXPECT_FALSE(fs::exists(data / "applications"));

  // A bundle without its icon gets no menu entry.
  fs::remove(bundle / "Contents/Resources/AppIcon.svg");
  EXPECT_FALSE(shared::installDesktopIntegration(app, data.string()));
  EXPECT_FALSE(fs::exists(shared::desktopIntegrationPaths(data.string(), app.identifier).entry));
}

// A folder name with every character the two formats treat specially still gets a valid menu
// entry, and both the desktop's launcher and the session bus start exactly this program from it.
TEST_F(DesktopIntegration, AnyPathStartsFromTheEntryAndTheActivationFile) {
  const fs::path folders[] = {
      temp.path() / "100% $HOME" / "Test.app",                              // field code and variable
      temp.path() / "a \"b\" 'c' `d` \\e \\\\f; $g&(h)*?#~<>|" / "Test.app",  // every reserved character
      temp.path() / "x=y Ünïcödé %f" / "Test.app",                          // no "=" in a program's path
  };
  int round = 0;
  for (const auto& folder : folders) {
    SCOPED_TRACE(folder.string());
    const shared::InstalledApp odd{"com.corvane.Test", folder.string()};
    const fs::path place = data / std::to_string(round++);
    // It ends with a failure at once, so the bus answers without waiting for it to take the name.
    writeFile(folder / "Test", "#!/bin/sh\necho \"started $*\" > '" + marker.string() + "'\nexit 3\n", 0755);
    writeFile(folder / "Contents/Resources/AppIcon.svg", "<svg xmlns='http://www.w3.org/2000/svg'/>\n");
    ASSERT_TRUE(shared::installDesktopIntegration(odd, place.string()));
    const auto paths = shared::desktopIntegrationPaths(place.string(), odd.identifier);
    EXPECT_EQ(run("desktop-file-validate --no-hints '" + paths.entry + "'"), 0) << readFile(paths.entry);

    // The desktop's own launcher reads the entry as a menu would.
    fs::remove(marker);
    EXPECT_EQ(run("gio launch '" + paths.entry + "' 2>&1"), 0) << readFile(paths.entry);
    EXPECT_EQ(lineOnceWritten(marker), "started \n") << readFile(paths.entry);

    // A bus of its own whose only service folder is the one written to, asked to start the name.
    fs::remove(marker);
    writeFile(temp.path() / "bus.conf",
              "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
              " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
              "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen>\n"
              "<servicedir>" + fs::path(paths.activation).parent_path().string() + "</servicedir>\n"
              "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
              "<allow own=\"*\"/></policy></busconfig>\n");
    run("dbus-run-session --config-file='" + (temp.path() / "bus.conf").string() +
        "' -- dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
        "org.freedesktop.DBus.StartServiceByName string:com.corvane.Test uint32:0 >/dev/null 2>&1");
    EXPECT_EQ(lineOnceWritten(marker), "started hidden\n") << readFile(paths.activation);
  }
}

TEST_F(DesktopIntegration, ALinkInPlaceOfAFileIsLeftAlone) {
  const auto paths = shared::desktopIntegrationPaths(data.string(), app.identifier);
  const fs::path elsewhere = temp.path() / "elsewhere";
  writeFile(elsewhere, "kept\n");
  fs::create_directories(fs::path(paths.entry).parent_path());
  fs::create_symlink(elsewhere, paths.entry);
  EXPECT_FALSE(shared::installDesktopIntegration(app, data.string()));
  EXPECT_FALSE(shared::removeDesktopIntegration(app.identifier, data.string()));
  EXPECT_TRUE(fs::is_symlink(paths.entry));
  EXPECT_EQ(readFile(elsewhere), "kept\n");
}

// A link planted for any folder below the data folder is not followed: nothing is written or
// removed where it points, and the install says it failed.
TEST_F(DesktopIntegration, ALinkedFolderOnTheWayIsNotFollowed) {
  const fs::path elsewhere = temp.path() / "elsewhere";
  for (const char* folder : {"applications", "icons", "icons/hicolor/scalable/apps", "dbus-1", "dbus-1/services"}) {
    SCOPED_TRACE(folder);
    fs::remove_all(data);
    fs::remove_all(elsewhere);
    fs::create_directories(elsewhere);
    fs::create_directories((data / folder).parent_path());
    fs::create_directory_symlink(elsewhere, data / folder);
    EXPECT_FALSE(shared::installDesktopIntegration(app, data.string()));
    EXPECT_TRUE(fs::is_empty(elsewhere));
    EXPECT_FALSE(fs::exists(data / "applications/com.corvane.Test.desktop"));

    // Removing reaches nothing through it either.
    for (const char* name : {"com.corvane.Test.desktop", "com.corvane.Test.svg", "com.corvane.Test.service"}) {
      writeFile(elsewhere / name, "kept\n");
    }
    EXPECT_FALSE(shared::removeDesktopIntegration(app.identifier, data.string()));
    EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere), fs::directory_iterator()), 3);
  }
}

// Every folder from the data folder down must be the installing user's own and writable by no one
// else: one that another user holds or can change is refused before anything is written, with a
// line naming it, and the data folder is left as it was (the folders made on the way go again).
TEST_F(DesktopIntegration, AFolderOnTheWayThatAnotherUserCanChangeIsRefusedAndLeftAlone) {
  const uid_t other = ::geteuid() + 4242;
  const struct {
    const char* folder;  // below the data folder; "" for the data folder itself
    bool foreign;        // owned by another user (needs root to make)
    mode_t mode;
    const char* why;
  } cases[] = {
      {"dbus-1", true, 0755, "belongs to another user"},
      {"dbus-1/services", true, 0755, "belongs to another user"},
      {"icons/hicolor", true, 0755, "belongs to another user"},
      {"", true, 0755, "belongs to another user"},
      {"applications", false, 0775, "can be changed by other users"},
      {"", false, 0757, "can be changed by other users"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.folder) + (c.foreign ? " of another user" : " writable by others"));
    if (c.foreign && ::geteuid() != 0) continue;
    fs::remove_all(data);
    const fs::path folder = *c.folder != '\0' ? data / c.folder : data;
    fs::create_directories(folder);
    // What the other user put there: an activation file of their own.
    if (std::string_view(c.folder).starts_with("dbus-1")) writeFile(data / "dbus-1/services/com.corvane.Test.service", "theirs\n");
    ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
    if (c.foreign) {
      ASSERT_EQ(::chown(folder.c_str(), other, other), 0);
    }
    const auto before = installtest::snapshot(data);

    installtest::RecordedLog log;
    EXPECT_FALSE(shared::installDesktopIntegration(app, data.string(), log.sink()));
    EXPECT_EQ(installtest::snapshot(data), before);
    EXPECT_THAT(log.errors(), ::testing::Contains(HasSubstr(folder.string() + " " + c.why)));
  }
}

// A failure part way (here the entry, written last, meets a folder in its place) leaves the data
// folder as it was: the files it replaced come back byte for byte, and what it made goes.
TEST_F(DesktopIntegration, AFailurePartWayPutsBackWhatItReplacedAndRemovesWhatItMade) {
  const auto paths = shared::desktopIntegrationPaths(data.string(), app.identifier);
  for (const bool earlier : {false, true}) {
    SCOPED_TRACE(earlier ? "over an earlier install" : "first install");
    fs::remove_all(data);
    if (earlier) {
      writeFile(paths.icon, "<svg id='earlier'/>\n");
      writeFile(paths.activation, "[D-BUS Service]\nName=com.corvane.Test\nExec=/earlier/Test hidden\n");
    }
    fs::create_directories(paths.entry);
    const auto before = installtest::snapshot(data);
    EXPECT_FALSE(shared::installDesktopIntegration(app, data.string()));
    EXPECT_EQ(installtest::snapshot(data), before);
  }
}

TEST(UserDataFolder, IsXdgDataHomeWhenAbsoluteElseUnderHome) {
  TempFolder temp;  // sets HOME
  const std::string home = std::getenv("HOME");
  ::setenv("XDG_DATA_HOME", "/data/here", 1);
  EXPECT_EQ(shared::userDataFolder(), "/data/here");
  ::setenv("XDG_DATA_HOME", "relative", 1);
  EXPECT_EQ(shared::userDataFolder(), home + "/.local/share");
  ::unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(shared::userDataFolder(), home + "/.local/share");
}

}  // namespace

namespace {

// The bus starts the app by name only when the first activation file it would read is ours.
TEST(ActivationFile, StartsTheAppOnlyWhenTheFirstFileTheBusReadsIsOurs) {
  TempFolder temp;
  const fs::path runtime = temp.path() / "run";
  const fs::path user = temp.path() / "user";
  const fs::path system = temp.path() / "system";
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  ::setenv("XDG_DATA_HOME", user.c_str(), 1);
  ::setenv("XDG_DATA_DIRS", (system.string() + ":relative:/usr/share").c_str(), 1);
  EXPECT_EQ(shared::sessionServiceFolders(),
            (std::vector<std::string>{runtime / "dbus-1/services", user / "dbus-1/services", system / "dbus-1/services",
                                      "/usr/share/dbus-1/services"}));

  const shared::InstalledApp app{"com.corvane.Test", (temp.path() / "Apps/Test.app").string()};
  const shared::InstalledApp other{"com.corvane.Test", (temp.path() / "Other/Test.app").string()};
  const auto startsApp = [](const shared::InstalledApp& a) { return shared::activationStartsProgram(a.identifier, a.programPath()); };
  EXPECT_FALSE(startsApp(app));  // no file anywhere
  writeFile(system / "dbus-1/services/com.corvane.Test.service", *shared::activationFileText(app));
  EXPECT_TRUE(startsApp(app));
  // The user's own file comes first, and it starts another copy.
  writeFile(user / "dbus-1/services/com.corvane.Test.service", *shared::activationFileText(other));
  EXPECT_FALSE(startsApp(app));
  EXPECT_TRUE(startsApp(other));
  ::unsetenv("XDG_RUNTIME_DIR");
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("XDG_DATA_DIRS");
}

}  // namespace
