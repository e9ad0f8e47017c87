// copyAppBundle: what it installs, what it refuses, and that a failure never costs the earlier copy.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <map>
#include <regex>
#include <set>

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

}  // namespace
