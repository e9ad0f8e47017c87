// copyAppBundle: what it installs, what it refuses, and that a failure never costs the earlier copy.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "CodesignTestSupport.h"
#include "InstallTestSupport.h"
#include "shared/install/AppBundle.h"
#include "shared/install/DesktopEntry.h"

namespace {

using namespace codesigntest;
using installtest::RecordedLog;
using shared::InstallLogType;

class CopyAppBundle : public ::testing::Test {
 protected:
  TempFolder temp;
  fs::path source = makeSignedBundle(temp.path() / "source");
  fs::path folder = temp.path() / "dest" / "Applications";
  fs::path destination = folder / "Test.app";
  RecordedLog log;
  shared::CopyAppBundleOptions options{kAppIdentifier, log.sink(), testKey().publicPem(), {}, {}};

  bool copy(const std::string& from) { return shared::copyAppBundle(from, folder.string(), options); }
  bool copy() { return copy(source.string()); }

  std::set<std::string> folderEntries() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
  }

  // The source with an icon, so that the desktop integration can follow the copy.
  void addIcon() {
    writeFile(source / "Contents/Resources/AppIcon.svg", "<svg xmlns='http://www.w3.org/2000/svg'/>\n");
    ASSERT_TRUE(platform::codesign::signPath(source.string(), kAppIdentifier, testKey()));
  }

  // An earlier install: any folder of that name, marked so we can tell it apart.
  void installPrevious() { writeFile(destination / "previous-version", "1.0"); }
  void expectPreviousKept() const {
    EXPECT_EQ(readFile(destination / "previous-version"), "1.0");
    EXPECT_EQ(folderEntries(), std::set<std::string>{"Test.app"}) << "nothing staged is left behind";
  }
};

TEST_F(CopyAppBundle, InstallsIntoAFolderItCreatesAndChecksTheCopy) {
  ASSERT_TRUE(copy());
  EXPECT_TRUE(log.errors().empty());
  auto installed = platform::codesign::verifyPath(destination.string(), testKey(), kAppIdentifier);
  EXPECT_TRUE(installed) << installed.error().message;
  EXPECT_TRUE(fs::is_symlink(destination / "Contents/Frameworks/libDemo.so"));
  EXPECT_EQ(folderEntries(), std::set<std::string>{"Test.app"});

  ASSERT_EQ(log.lines.size(), 3u);
  EXPECT_EQ(log.lines[0], std::pair(InstallLogType::standard, "Verifying code signature: " + source.string()));
  EXPECT_EQ(log.lines[1], std::pair(InstallLogType::info, "Copying app: " + source.string() + ", to: " + destination.string()));
  // The staged copy, beside the destination, is checked again before it goes in.
  EXPECT_EQ(log.lines[2].first, InstallLogType::standard);
  EXPECT_TRUE(log.lines[2].second.starts_with("Verifying code signature: " + (folder / ".Test.app.").string())) << log.lines[2].second;
}

// With one exchange of the two names, and as on a file system that has none.
TEST_F(CopyAppBundle, ReplacesAnEarlierCopy) {
  for (const bool withoutExchange : {false, true}) {
    SCOPED_TRACE(withoutExchange ? "without an exchange" : "with an exchange");
    options.testHooks.withoutExchange = withoutExchange;
    installPrevious();
    ASSERT_TRUE(copy());
    EXPECT_TRUE(log.contains(InstallLogType::info, "Removing previous app: " + destination.string()));
    EXPECT_TRUE(log.errors().empty()) << log.errors().front();
    EXPECT_FALSE(fs::exists(destination / "previous-version"));
    EXPECT_TRUE(platform::codesign::verifyPath(destination.string(), testKey(), kAppIdentifier));
    EXPECT_EQ(folderEntries(), std::set<std::string>{"Test.app"});
  }
}

// The install's last step runs with the new copy in place and the earlier one still kept; when
// it fails, the folder is left as it was: the earlier copy back, or nothing (not even the folder
// made for the copy).
TEST_F(CopyAppBundle, AFailedLastStepLeavesTheFolderAsItWas) {
  for (const auto& [earlier, withoutExchange] : {std::pair{false, false}, {true, false}, {true, true}}) {
    SCOPED_TRACE(earlier ? (withoutExchange ? "over an earlier copy, without an exchange" : "over an earlier copy") : "first copy");
    options.testHooks.withoutExchange = withoutExchange;
    fs::remove_all(temp.path() / "dest");
    if (earlier) installPrevious();
    const auto before = installtest::snapshot(temp.path() / "dest");
    std::vector<std::string> seen;
    options.finishInstall = [&](const std::string& installed) {
      seen.push_back(installed);
      EXPECT_TRUE(platform::codesign::verifyPath(installed, testKey(), kAppIdentifier));
      return false;
    };
    EXPECT_FALSE(copy());
    EXPECT_EQ(seen, std::vector<std::string>{destination.string()});
    EXPECT_EQ(installtest::snapshot(temp.path() / "dest"), before);
  }
}

TEST_F(CopyAppBundle, ASourcePathEndingInASlashKeepsItsBundleName) {
  ASSERT_TRUE(copy(source.string() + "/"));
  EXPECT_TRUE(fs::is_directory(destination));
  EXPECT_TRUE(log.contains(InstallLogType::info, "Copying app: " + source.string() + "/, to: " + destination.string()));
}

struct Refusal {
  const char* name;
  std::function<std::string(const fs::path& temp, const fs::path& source, shared::CopyAppBundleOptions& options)> prepare;
  std::function<std::string(const std::string& path)> error;
};

void PrintTo(const Refusal& refusal, std::ostream* out) { *out << refusal.name; }

class CopyAppBundleRefuses : public CopyAppBundle, public ::testing::WithParamInterface<Refusal> {};

TEST_P(CopyAppBundleRefuses, WithoutTouchingTheDestination) {
  const std::string path = GetParam().prepare(temp.path(), source, options);
  EXPECT_FALSE(copy(path));
  EXPECT_EQ(log.errors(), std::vector<std::string>{GetParam().error(path)});
  EXPECT_FALSE(fs::exists(folder));
}

std::string signatureFailure(const std::string&) { return "Failed to validate signature"; }

INSTANTIATE_TEST_SUITE_P(
    Cases, CopyAppBundleRefuses,
    ::testing::Values(
        Refusal{"file_named_app",
                [](const fs::path& temp, const fs::path&, auto&) {
                  writeFile(temp / "File.app", "not a folder");
                  return (temp / "File.app").string();
                },
                [](const std::string& path) { return "Invalid app path: " + path; }},
        Refusal{"missing_source", [](const fs::path& temp, const fs::path&, auto&) { return (temp / "Missing.app").string(); },
                [](const std::string& path) { return "Invalid app path: " + path; }},
        Refusal{"upper_case_extension",
                [](const fs::path& temp, const fs::path& source, auto&) {
                  fs::rename(source, temp / "Test.App");
                  return (temp / "Test.App").string();
                },
                [](const std::string& path) { return "Invalid app extension: " + path; }},
        Refusal{"no_extension",
                [](const fs::path& temp, const fs::path& source, auto&) {
                  fs::rename(source, temp / "app");
                  return (temp / "app").string();
                },
                [](const std::string& path) { return "Invalid app extension: " + path; }},
        Refusal{"unsigned",
                [](const fs::path&, const fs::path& source, auto&) {
                  fs::remove_all(source / "Contents/CodeSignature");
                  return source.string();
                },
                signatureFailure},
        Refusal{"other_team",
                [](const fs::path&, const fs::path& source, auto&) {
                  EXPECT_TRUE(platform::codesign::signPath(source.string(), kAppIdentifier, otherKey()));
                  return source.string();
                },
                signatureFailure},
        Refusal{"other_identifier",
                [](const fs::path&, const fs::path& source, shared::CopyAppBundleOptions& options) {
                  options.expectedIdentifier = "com.corvane.other";
                  return source.string();
                },
                signatureFailure}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

TEST_F(CopyAppBundle, AFolderThatCannotBeMadeFailsWithItsReason) {
  writeFile(temp.path() / "dest", "a file where a folder should be");
  EXPECT_FALSE(copy());
  EXPECT_EQ(log.errors(), std::vector<std::string>{"Failed to create directory: " + folder.string() + ": Not a directory"});
}

TEST_F(CopyAppBundle, SomethingThatIsNotAFolderAtTheDestinationStays) {
  writeFile(destination, "keep me");
  EXPECT_FALSE(copy());
  EXPECT_EQ(log.errors(), std::vector<std::string>{"Failed to remove copy app: File exists"});
  EXPECT_EQ(readFile(destination), "keep me");
  EXPECT_EQ(folderEntries(), std::set<std::string>{"Test.app"});

  // A link is not followed into the folder it names.
  fs::remove(destination);
  fs::create_directories(temp.path() / "elsewhere");
  fs::create_directory_symlink(temp.path() / "elsewhere", destination);
  log.lines.clear();
  EXPECT_FALSE(copy());
  EXPECT_EQ(log.errors(), std::vector<std::string>{"Failed to remove copy app: File exists"});
  EXPECT_TRUE(fs::is_symlink(destination));
  EXPECT_TRUE(fs::is_empty(temp.path() / "elsewhere"));
}

TEST_F(CopyAppBundle, TheCopyCarriesNoUserAttributes) {
  if (::setxattr(source.c_str(), "user.quarantine", "x", 1, 0) != 0) GTEST_SKIP() << "no user attributes on this file system";
  ASSERT_EQ(::setxattr((source / "Test").c_str(), "user.origin", "download", 8, 0), 0);
  ASSERT_TRUE(copy());
  char value[16];
  EXPECT_LT(::getxattr(destination.c_str(), "user.quarantine", value, sizeof value), 0);
  EXPECT_LT(::getxattr((destination / "Test").c_str(), "user.origin", value, sizeof value), 0);
}

struct LateChange {
  const char* name;
  std::function<void(const fs::path& source)> change;
  std::string error;  // a regular expression
};

void PrintTo(const LateChange& change, std::ostream* out) { *out << change.name; }

class SourceChangedAfterItsCheck : public CopyAppBundle, public ::testing::WithParamInterface<LateChange> {};

TEST_P(SourceChangedAfterItsCheck, IsRefusedAndTheEarlierCopyStays) {
  installPrevious();
  options.testHooks.afterSourceCheck = [this] { GetParam().change(source); };
  EXPECT_FALSE(copy());
  const auto errors = log.errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(std::regex_match(errors[0], std::regex(GetParam().error))) << errors[0];
  EXPECT_FALSE(log.contains(InstallLogType::info, "Removing previous app: " + destination.string()));
  expectPreviousKept();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SourceChangedAfterItsCheck,
    ::testing::Values(
        LateChange{"changed_byte", [](const fs::path& source) { writeFile(source / "Test", "#!/bin/sh\necho swapped\n", 0755); },
                   "Failed to validate signature"},
        // What the checked bundle did not hold is never copied whole: the copy stops where it
        // passes the signed manifest's entries or bytes (which entry that is depends on the order
        // the folder lists them in).
        LateChange{"added_file", [](const fs::path& source) { writeFile(source / "Contents/payload", "x"); },
                   "Failed to remove copy app: .*: more than the signed manifest lists"},
        LateChange{"grown_file",
                   [](const fs::path& source) { writeFile(source / "Contents/Info.plist", std::string(1 << 20, 'x')); },
                   "Failed to remove copy app: .*: more than the signed manifest lists"},
        LateChange{"file_made_a_link",
                   [](const fs::path& source) {
                     fs::remove(source / "Test");
                     fs::create_symlink("/bin/sh", source / "Test");
                   },
                   "Failed to validate signature"},
        LateChange{"fifo_added",
                   [](const fs::path& source) { ASSERT_EQ(::mkfifo((source / "Contents/pipe").c_str(), 0644), 0); },
                   "Failed to remove copy app: Contents/pipe: not a file, folder or link"}),
    [](const ::testing::TestParamInfo<LateChange>& info) { return std::string(info.param.name); });

TEST_F(CopyAppBundle, ACopyFailingMidwayKeepsTheEarlierCopy) {
  installPrevious();
  options.testHooks.beforeCopyEntry = [](std::string_view path) { return path != "Contents/Frameworks/libDemo.so.1"; };
  EXPECT_FALSE(copy());
  EXPECT_EQ(log.errors(), std::vector<std::string>{"Failed to remove copy app: Contents/Frameworks/libDemo.so.1: Operation canceled"});
  expectPreviousKept();

  // Once the copy can finish, the same call replaces it.
  options.testHooks.beforeCopyEntry = nullptr;
  log.lines.clear();
  ASSERT_TRUE(copy());
  EXPECT_FALSE(fs::exists(destination / "previous-version"));
}

// The descriptors above 2 that a program started now would inherit, with what each names.
std::map<int, std::string> inheritable() {
  std::map<int, std::string> found;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    const int flags = ::fcntl(fd, F_GETFD);
    if (fd <= 2 || flags < 0 || (flags & FD_CLOEXEC) != 0) continue;
    std::error_code error;
    found[fd] = fs::read_symlink(entry.path(), error).string();
  }
  return found;
}

// The cache tools the desktop step starts inherit nothing the install holds open: not the
// destination folder, the staging folder or the earlier copy, not the data folder's descriptors,
// not the icon being copied.
TEST_F(CopyAppBundle, TheToolsItStartsInheritNoDescriptorOfTheInstall) {
  addIcon();
  installPrevious();
  const fs::path data = temp.path() / "data";
  writeFile(data / "icons/hicolor/index.theme", "[Icon Theme]\nName=Hicolor\nDirectories=\n");
  const auto before = inheritable();  // whatever the test program was started with
  std::vector<std::string> tools;
  std::map<int, std::string> leaked;
  shared::DesktopIntegrationHooks hooks{[&](const std::string& program) {
    tools.push_back(program);
    for (const auto& [fd, what] : inheritable()) {
      if (const auto was = before.find(fd); was == before.end() || was->second != what) leaked[fd] = what;
    }
  }};
  options.finishInstall = [&](const std::string& installed) {
    return shared::installDesktopIntegration({kAppIdentifier, installed}, data.string(), log.sink(), hooks);
  };
  ASSERT_TRUE(copy());
  EXPECT_EQ(tools, (std::vector<std::string>{"/usr/bin/update-desktop-database", "/usr/bin/gtk-update-icon-cache"}));
  EXPECT_EQ(leaked, (std::map<int, std::string>{}));
}

// The destination folder must be the installing user's own and writable by no one else (links to
// it are followed, and the folder they lead to is checked): one that another user holds or can
// change is refused before anything is written, and left exactly as it was, what an interrupted
// install seems to have left there included.
TEST_F(CopyAppBundle, ADestinationFolderThatAnotherUserCanChangeIsRefusedAndLeftAlone) {
  const struct {
    const char* name;
    bool foreign;  // owned by another user (needs root to make)
    mode_t mode;
    bool throughLink;
    std::string why;
  } cases[] = {
      {"another user's", true, 0755, false, "belongs to another user (uid " + std::to_string(::geteuid() + 4242) + ")"},
      {"writable by its group", false, 0775, false, "can be changed by other users"},
      {"writable by everyone", false, 01777, false, "can be changed by other users"},
      {"reached through a link", false, 0757, true, "can be changed by other users"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.foreign && ::geteuid() != 0) continue;
    fs::remove_all(temp.path() / "dest");
    const fs::path real = c.throughLink ? temp.path() / "dest" / "elsewhere" : folder;
    installPrevious();
    fs::create_directories(folder / ".Test.app.0a1b2c");
    if (c.throughLink) {
      fs::rename(folder, real);
      fs::create_directory_symlink(real, folder);
    }
    ASSERT_EQ(::chmod(real.c_str(), c.mode), 0);
    if (c.foreign) {
      ASSERT_EQ(::chown(real.c_str(), ::geteuid() + 4242, ::getegid()), 0);
    }
    const auto before = installtest::snapshot(temp.path() / "dest");
    bool finished = false;
    options.finishInstall = [&](const std::string&) { return finished = true; };
    log.lines.clear();

    EXPECT_FALSE(copy());
    EXPECT_EQ(installtest::snapshot(temp.path() / "dest"), before);
    EXPECT_FALSE(finished);
    EXPECT_EQ(log.errors(), std::vector<std::string>{"Refusing to install into " + folder.string() + ": the folder " + c.why});
  }
}

// Once the new app and its desktop step are in, the install is done even when the earlier copy
// cannot be deleted: what is left of it stays hidden beside the app, the log says where, and the
// next install removes it.
TEST_F(CopyAppBundle, AnEarlierCopyThatCannotBeDeletedIsLeftForTheNextInstall) {
  installPrevious();
  options.testHooks.beforeRemoveEntry = [](std::string_view path) { return !path.ends_with("/previous-version"); };
  ASSERT_TRUE(copy());
  EXPECT_TRUE(platform::codesign::verifyPath(destination.string(), testKey(), kAppIdentifier));
  auto names = folderEntries();
  names.erase("Test.app");
  ASSERT_EQ(names.size(), 1u);
  const fs::path left = folder / *names.begin();
  EXPECT_EQ(readFile(left / "Test.app/previous-version"), "1.0");
  const auto errors = log.errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "Failed to remove previous app: " + (left / "Test.app/previous-version").string() +
                           ": Operation canceled; what is left of it stays in " + left.string());

  options.testHooks.beforeRemoveEntry = nullptr;
  log.lines.clear();
  ASSERT_TRUE(copy());
  EXPECT_TRUE(log.contains(InstallLogType::info, "Removing what an interrupted install left: " + left.string()));
  EXPECT_TRUE(log.errors().empty());
  EXPECT_EQ(folderEntries(), std::set<std::string>{"Test.app"});
}

// The names in `folder`, but for the menu's cache that the system's tool may write there.
std::set<std::string> namesIn(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  names.erase("mimeinfo.cache");
  return names;
}

// An install killed part way (here in its desktop step, over an earlier copy) leaves the earlier
// copy in a hidden folder beside the app, and hidden files beside the desktop files; the next
// install removes exactly those: the installing user's own, of exactly that form, and nothing
// through a link.
TEST_F(CopyAppBundle, WhatAKilledInstallLeftGoesWithTheNextInstall) {
  addIcon();
  installPrevious();
  const fs::path data = temp.path() / "data";
  const std::string id = kAppIdentifier;
  const auto paths = shared::desktopIntegrationPaths(data.string(), id);

  // The install, in a process of its own, killed once the new copy is in place.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    options.log = {};
    options.finishInstall = [&](const std::string&) {
      (void)!::write(ready[1], "x", 1);
      while (true) ::pause();
      return true;
    };
    copy();
    ::_exit(1);
  }
  ::close(ready[1]);
  char byte = 0;
  EXPECT_EQ(::read(ready[0], &byte, 1), 1) << "the install reached its desktop step";
  ::close(ready[0]);
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  auto left = namesIn(folder);
  left.erase("Test.app");
  ASSERT_EQ(left.size(), 1u);
  const std::string killed = *left.begin();
  EXPECT_EQ(readFile(folder / killed / "Test.app/previous-version"), "1.0");

  // More of what interrupted installs leave (an earlier version's staging folder, read-only
  // inside), beside what must stay: other names, other kinds, another user's.
  const fs::path elsewhere = temp.path() / "elsewhere";
  writeFile(elsewhere / "kept", "kept\n");
  writeFile(folder / ".Test.app.AbC123/Test.app/Contents/Info.plist", "<plist/>", 0444);
  ::chmod((folder / ".Test.app.AbC123/Test.app/Contents").c_str(), 0555);
  const struct {
    fs::path folder;
    std::string name;  // beside which the leftovers lie
  } places[] = {{folder, "Test.app"},
                {fs::path(paths.entry).parent_path(), id + ".desktop"},
                {fs::path(paths.icon).parent_path(), id + ".svg"},
                {fs::path(paths.activation).parent_path(), id + ".service"}};
  std::map<fs::path, std::set<std::string>> kept;
  for (const auto& place : places) {
    const std::string hidden = "." + place.name + ".";
    fs::create_directories(place.folder);
    if (place.folder != folder) {
      writeFile(place.folder / (hidden + "0a1b2c"), "swept");
      writeFile(place.folder / (hidden + "Zz9Yy8"), "swept");
      fs::create_directory(place.folder / (hidden + "f0lder"));
    } else {
      writeFile(place.folder / (hidden + "f1le00"), "a file, not a folder");
    }
    writeFile(place.folder / (hidden + "0a1b2"), "too short");
    writeFile(place.folder / (hidden + "0a1b2c3"), "too long");
    writeFile(place.folder / (hidden + "0a-b2c"), "not a letter or digit");
    writeFile(place.folder / ("x" + hidden.substr(1) + "0a1b2c"), "no leading dot");
    fs::create_symlink(place.folder == folder ? elsewhere : elsewhere / "kept", place.folder / (hidden + "l1nk00"));
    std::set<std::string> stays{hidden + "0a1b2", hidden + "0a1b2c3", hidden + "0a-b2c", "x" + hidden.substr(1) + "0a1b2c",
                                hidden + "l1nk00", place.folder == folder ? hidden + "f1le00" : hidden + "f0lder"};
    if (::geteuid() == 0) {
      writeFile(place.folder / (hidden + "f0re1g") / "theirs", "theirs");
      ASSERT_EQ(::lchown((place.folder / (hidden + "f0re1g")).c_str(), 4242, 4242), 0);
      if (place.folder != folder) {
        fs::remove_all(place.folder / (hidden + "f0re1g"));
        writeFile(place.folder / (hidden + "f0re1g"), "theirs");
        ASSERT_EQ(::lchown((place.folder / (hidden + "f0re1g")).c_str(), 4242, 4242), 0);
      }
      stays.insert(hidden + "f0re1g");
    }
    kept[place.folder] = stays;
  }
  const auto elsewhereBefore = installtest::snapshot(elsewhere);

  options.finishInstall = [&](const std::string& installed) {
    return shared::installDesktopIntegration({id, installed}, data.string(), log.sink());
  };
  ASSERT_TRUE(copy());
  EXPECT_TRUE(log.errors().empty()) << log.errors().front();
  for (const auto& place : places) {
    std::set<std::string> expected = kept[place.folder];
    expected.insert(place.name);
    EXPECT_EQ(namesIn(place.folder), expected) << place.folder;
  }
  EXPECT_TRUE(log.contains(InstallLogType::info, "Removing what an interrupted install left: " + (folder / killed).string()));
  EXPECT_TRUE(log.contains(InstallLogType::info, "Removing what an interrupted install left: " +
                                                     (fs::path(paths.entry).parent_path() / ("." + id + ".desktop.0a1b2c")).string()));
  EXPECT_EQ(installtest::snapshot(elsewhere), elsewhereBefore);
}

// A log that another thread may write while the test reads it.
struct SharedLog {
  std::mutex mutex;
  std::vector<std::pair<InstallLogType, std::string>> lines;
  shared::InstallLog sink() {
    return [this](InstallLogType type, const std::string& text) {
      std::lock_guard lock(mutex);
      lines.emplace_back(type, text);
    };
  }
  bool has(const std::string& text) {
    std::lock_guard lock(mutex);
    return std::any_of(lines.begin(), lines.end(), [&](const auto& line) { return line.second == text; });
  }
  std::vector<std::string> errors() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& [type, text] : lines)
      if (type == InstallLogType::error) out.push_back(text);
    return out;
  }
};

// A second install into the same folder waits until the first is over, so it never takes the
// first one's staging folder, with the earlier copy in it, for a leftover; nor loses the folder
// when the first, failing, takes back the folder it made.
TEST_F(CopyAppBundle, ASecondInstallWaitsForTheFirst) {
  using namespace std::chrono_literals;
  for (const bool firstFails : {false, true}) {
    SCOPED_TRACE(firstFails ? "a first install that fails and takes its folder back" : "a reinstall");
    fs::remove_all(temp.path() / "dest");
    if (!firstFails) installPrevious();
    SharedLog firstLog;
    SharedLog secondLog;
    auto first = options;
    auto second = options;
    first.log = firstLog.sink();
    second.log = secondLog.sink();
    std::promise<void> reachedFinish;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    first.finishInstall = [&](const std::string&) {
      reachedFinish.set_value();
      released.wait();
      return !firstFails;
    };
    // Whatever happens below, the first install is let go before the futures are waited for.
    std::future<bool> firstDone;
    std::future<bool> secondDone;
    struct Release {
      std::promise<void>& promise;
      bool done = false;
      void operator()() {
        if (!done) promise.set_value();
        done = true;
      }
      ~Release() { (*this)(); }
    } letGo{release};
    firstDone = std::async(std::launch::async, [&] { return shared::copyAppBundle(source.string(), folder.string(), first); });
    ASSERT_EQ(reachedFinish.get_future().wait_for(60s), std::future_status::ready);
    auto staged = folderEntries();
    staged.erase("Test.app");
    ASSERT_EQ(staged.size(), 1u);
    const auto stagedBefore = installtest::snapshot(folder / *staged.begin());

    secondDone = std::async(std::launch::async, [&] { return shared::copyAppBundle(source.string(), folder.string(), second); });
    const std::string waiting = "Waiting for another install into " + folder.string() + " to end";
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!secondLog.has(waiting) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(secondLog.has(waiting));
    EXPECT_EQ(installtest::snapshot(folder / *staged.begin()), stagedBefore);

    letGo();
    EXPECT_EQ(firstDone.get(), !firstFails);
    EXPECT_TRUE(secondDone.get());
    EXPECT_THAT(firstLog.errors(), ::testing::IsEmpty());
    EXPECT_THAT(secondLog.errors(), ::testing::IsEmpty());
    EXPECT_EQ(folderEntries(), std::set<std::string>{"Test.app"});
    EXPECT_FALSE(fs::exists(destination / "previous-version"));
  }
}

// Anyone who can read the folder can lock it: another user's lock holds up no install. The
// install goes on without the lock, and so leaves alone what could be another install's.
TEST_F(CopyAppBundle, AnotherUsersLockOnTheFolderHoldsUpNoInstall) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to lock as another user";
  installPrevious();
  fs::create_directories(folder / ".Test.app.0a1b2c");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0 || ::setgid(4242) != 0 || ::setuid(4242) != 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
    (void)!::write(ready[1], "x", 1);
    while (true) ::pause();
  }
  ::close(ready[1]);
  char byte = 0;
  const bool locked = ::read(ready[0], &byte, 1) == 1;
  ::close(ready[0]);
  std::future<bool> installed;
  bool inTime = false;
  if (locked) {
    installed = std::async(std::launch::async, [this] { return copy(); });
    inTime = installed.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  }
  // The lock goes with its process, so an install that waited for it ends too.
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(locked) << "the other user's process could not lock the folder";
  EXPECT_TRUE(inTime) << "the install waited for another user's lock";
  EXPECT_TRUE(installed.get());
  EXPECT_TRUE(log.contains(InstallLogType::info, "Installing into " + folder.string() + " without its lock: another user holds it"));
  EXPECT_FALSE(fs::exists(destination / "previous-version"));
  EXPECT_EQ(folderEntries(), (std::set<std::string>{"Test.app", ".Test.app.0a1b2c"}));
}

}  // namespace
