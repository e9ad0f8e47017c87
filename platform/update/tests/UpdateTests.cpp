/*
 * Exercises the update path from its settings to a started installer, with a test server standing
 * in for the update site. The path runs in one order: fetchFeed turns Settings into an optional
 * entry, downloadInstaller turns that entry into a bundle path, and launchInstaller starts the
 * bundle. Failures come back as an UpdateError, whose kind the tests compare. Fixture tests get a
 * new server and Settings each, and the tests that loop over cases clear or separate their folders
 * so that one round cannot affect the next. Feed parsing and unpacking are also tested alone,
 * without a server, and memory use is measured in a separate process.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <optional>
#include <string>
#include <vector>

#include "FeedServer.h"
#include "platform/codesign/BuildKey.h"
#include "platform/update/Update.h"

namespace platform::update::testing {
namespace {

using Kind = UpdateError::Kind;

// Whether a downloads folder holds nothing (or was never made).
bool holdsNothing(const std::filesystem::path& folder) {
  // With an error_code, is_empty answers false for a missing folder instead of throwing, so the
  // second test is what makes a folder that was never made count as empty.
  std::error_code error;
  return std::filesystem::is_empty(folder, error) || !std::filesystem::exists(folder);
}

// GoogleTest builds a new fixture for each test, so what one test serves or changes in its
// settings does not reach another.
class UpdateTest : public ::testing::Test {
 protected:
  FeedServer feed;
  // Initialised from feed, so it must stay declared after it: members are constructed in order of
  // declaration.
  Settings settings = feed.settings();
};

TEST(UpdateSettings, InfoKeysAndTheBuildKey) {
  foundation::PlistDictionary info;
  EXPECT_TRUE(Settings::fromInfo(info).feedURL.empty());
  info[std::string(kFeedURLInfoKey)] = "https://updates.corvane.example/feed.json";
  const Settings settings = Settings::fromInfo(info);
  EXPECT_EQ(settings.feedURL, "https://updates.corvane.example/feed.json");
  // The dictionary holds the feed URL and nothing else, so the certificates file stays empty, and
  // the key checked next has to come from the build instead of the dictionary.
  EXPECT_TRUE(settings.trustedCertificatesFile.empty());
  EXPECT_EQ(settings.publicKeyPem, codesign::buildPublicKeyPem());
}

TEST(UpdateFeed, ParsesOnlyCompleteEntries) {
  const std::string sha(64, 'a');
  // Builds a complete feed document and applies one change to it. A JSON merge patch replaces the
  // keys it names and removes those whose value is null, so {"version", nullptr} gives a document
  // without a version, and an empty object leaves it whole.
  const auto document = [&sha](nlohmann::json patch) {
    nlohmann::json j{{"version", "1.0.1"}, {"build", "2"}, {"url", "https://x.example/i.tar"}, {"size", 10},
                     {"sha256", sha}, {"releaseNotes", "https://x.example/notes"}};
    j.merge_patch(patch);
    return j.dump();
  };
  const auto entry = parseFeed(document(nlohmann::json::object()));
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->fullVersion(), "1.0.1.2");
  EXPECT_EQ(entry->size, 10u);
  EXPECT_EQ(entry->releaseNotesURL, "https://x.example/notes");
  EXPECT_TRUE(parseFeed(document({{"releaseNotes", nullptr}})));  // the notes are optional

  // Each patch spoils one field of a document that otherwise parses, so a refusal can be put down
  // to that field. A build must be text and not the number 2, a size must be a number above zero,
  // and a digest must be 64 hex digits in lower case: 64 capital A's have the right length and
  // still fail.
  const nlohmann::json broken[] = {
      {{"version", nullptr}},     {{"build", 2}},          {{"url", "http://x.example/i.tar"}},
      {{"size", 0}},              {{"size", -1}},          {{"size", "10"}},
      {{"sha256", "abc"}},        {{"sha256", std::string(64, 'A')}},
  };
  for (const auto& patch : broken) EXPECT_FALSE(parseFeed(document(patch))) << patch.dump();
  EXPECT_FALSE(parseFeed("not json"));
  // This one is valid JSON, but an array, so it takes a different way out of the parser than the
  // text before it.
  EXPECT_FALSE(parseFeed("[1]"));
}

// The whole road of a good update: signed feed, download with progress, checks, unpacking into a
// private folder, the installer started.
TEST_F(UpdateTest, ASignedFeedLeadsToAVerifiedInstallerThatRuns) {
  const std::string archive = feed.installerArchive();
  feed.serve("/installer.tar", archive);
  feed.serveFeed(FeedServer::feedDocument("1.0.1", "2", feed.url("/installer.tar"), archive));

  const auto entry = fetchFeed(settings);
  ASSERT_TRUE(entry) << entry.error().detail;
  // Two layers are checked in turn: the outer result says that the fetch and its checks succeeded,
  // the inner optional that the feed held an entry. Both must hold before **entry may be used.
  ASSERT_TRUE(*entry);
  EXPECT_EQ((*entry)->fullVersion(), "1.0.1.2");

  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
  const auto bundle = downloadInstaller(settings, **entry, [&progress](std::uint64_t received, std::uint64_t total) {
    progress.emplace_back(received, total);
  });
  ASSERT_TRUE(bundle) << bundle.error().detail;
  // Must hold before progress.back() is read, which is undefined on an empty vector.
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), std::make_pair(std::uint64_t(archive.size()), std::uint64_t(archive.size())));
  for (const auto& [received, total] : progress) EXPECT_EQ(total, archive.size());

  struct stat folder {};
  ASSERT_EQ(::stat(bundle->parent_path().c_str(), &folder), 0);
  // The mask keeps the permission, set-ID and sticky bits and drops the file type, so the
  // comparison fails on any extra bit as well as on a missing one.
  EXPECT_EQ(folder.st_mode & 07777, 0700u);
  // The bundle lies two levels down: the downloads folder, then a private folder for this
  // download, then the bundle. The folder tests further down climb the same levels with
  // parent_path().
  EXPECT_EQ(bundle->parent_path().parent_path(), settings.downloadsFolder);

  ASSERT_TRUE(launchInstaller(*bundle));
  EXPECT_TRUE(feed.installerRan());
}

// Every way the road can fail, each with the kind of failure it reports. Nothing is left in the
// downloads folder by a refused download.
TEST_F(UpdateTest, EachFailureIsReportedAndLeavesNothing) {
  const std::string good = feed.installerArchive();
  const std::string otherIdentifier = feed.installerArchive("com.corvane.other");
  const auto otherKey = codesign::Key::generate().value();
  struct Case {
    std::string name;
    std::string archive;
    std::function<void(FeedServer&, const std::string& archive)> publish;
    Kind expected;
  };
  // Publishes the archive with a signed feed that describes it correctly, for cases where the
  // archive's own content is at fault. It is static so that the lambdas in the table can call it
  // without capturing it.
  static const auto plain = [](FeedServer& f, const std::string& archive) {
    f.serve("/installer.tar", archive);
    f.serveFeed(FeedServer::feedDocument("1.0.1", "2", f.url("/installer.tar"), archive));
  };
  // In the archives made here '0' is a regular file, '2' a symbolic link and '5' a folder, as in
  // the tar format. The feeds for these archives are correctly signed and carry the right size and
  // digest, so a refusal must come from unpacking or from checking the bundle.
  const std::vector<Case> cases = {
      {"feed signed with another key", good,
       [&otherKey](FeedServer& f, const std::string& archive) {
         f.serve("/installer.tar", archive);
         f.serveFeed(FeedServer::feedDocument("1.0.1", "2", f.url("/installer.tar"), archive), &otherKey);
       },
       Kind::untrusted},
      {"feed changed after signing", good,
       [](FeedServer& f, const std::string& archive) {
         // The order matters: plain publishes the feed with its signature, then the document alone
         // is replaced, which leaves a signature made for the earlier text.
         plain(f, archive);
         f.serve("/feed.json", FeedServer::feedDocument("9.0.0", "1", f.url("/installer.tar"), archive));
       },
       Kind::untrusted},
      {"no signature", good,
       [](FeedServer& f, const std::string& archive) {
         // Uses serve instead of serveFeed, so the document is there without a signature. That
         // counts as unreachable, not untrusted, because something needed could not be fetched.
         f.serve("/feed.json", FeedServer::feedDocument("1.0.1", "2", f.url("/installer.tar"), archive));
       },
       Kind::unreachable},
      {"wrong digest", good,
       [](FeedServer& f, const std::string& archive) {
         std::string changed = archive;
         // Flips one bit in the middle and keeps the length, so the size agrees with the feed and
         // the digest alone can reveal the change.
         changed[changed.size() / 2] ^= 1;
         f.serve("/installer.tar", changed);
         f.serveFeed(FeedServer::feedDocument("1.0.1", "2", f.url("/installer.tar"), archive));
       },
       Kind::digest},
      {"longer than announced", good,
       [](FeedServer& f, const std::string& archive) {
         // The feed describes the archive without these 512 extra bytes, so more arrives than was
         // announced.
         f.serve("/installer.tar", archive + std::string(512, '\0'));
         f.serveFeed(FeedServer::feedDocument("1.0.1", "2", f.url("/installer.tar"), archive));
       },
       Kind::digest},
      {"shorter than announced", good,
       [](FeedServer& f, const std::string& archive) {
         // The server completes this response, though it is 512 bytes short, so the failure is one
         // of content. A connection cut in the middle is unreachable instead, as the large archive
         // test shows.
         f.serve("/installer.tar", archive.substr(0, archive.size() - 512));
         f.serveFeed(FeedServer::feedDocument("1.0.1", "2", f.url("/installer.tar"), archive));
       },
       Kind::digest},
      {"archive with ..", tarArchive({{"Corvane_Installer.app/../escaped", '0', "x"}}), plain, Kind::unsafeArchive},
      {"archive with an outward link",
       tarArchive({{"Corvane_Installer.app", '5', "", "", 0755}, {"Corvane_Installer.app/out", '2', "", "../../.."}}),
       plain, Kind::unsafeArchive},
      {"installer signed under another identifier", otherIdentifier, plain, Kind::untrusted},
      {"archive without an installer", tarArchive({{"readme.txt", '0', "hello"}}), plain, Kind::untrusted},
      {"archive missing on the server", good,
       [](FeedServer& f, const std::string& archive) {
         // The feed itself verifies, so the failure comes from the second stage, when its URL
         // leads to nothing.
         f.serveFeed(FeedServer::feedDocument("1.0.1", "2", f.url("/missing.tar"), archive));
       },
       Kind::unreachable},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, the case with no signature could find the one served by an earlier round. The
    // numbered downloads folder below keeps rounds apart on disk in the same way.
    feed.clear();
    Settings s = settings;
    s.downloadsFolder = feed.folder / ("downloads-" + std::to_string(round++));
    c.publish(feed, c.archive);
    // Collects the failure of whichever stage stops first. A case that passes both leaves it empty
    // and fails the assertion after the branches.
    std::optional<UpdateError> error;
    const auto entry = fetchFeed(s);
    if (!entry) {
      error = entry.error();
    } else {
      ASSERT_TRUE(*entry);
      const auto bundle = downloadInstaller(s, **entry);
      if (!bundle) error = bundle.error();
    }
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind, c.expected) << error->detail;
    std::error_code ignored;
    EXPECT_TRUE(std::filesystem::is_empty(s.downloadsFolder, ignored) || !std::filesystem::exists(s.downloadsFolder));
  }
}

TEST_F(UpdateTest, AServerThatIsDownOrUntrustedIsUnreachable) {
  const std::string archive = feed.installerArchive();
  // The feed is present and well signed, so the first fetch has nothing but the server's
  // certificate to fail on.
  feed.serveFeed(FeedServer::feedDocument("1.0.1", "2", feed.url("/installer.tar"), archive));
  Settings untrusting = settings;
  untrusting.trustedCertificatesFile.clear();  // the system's store does not know the test certificate
  const auto refused = fetchFeed(untrusting);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Kind::unreachable);

  feed.stop();
  const auto down = fetchFeed(settings);
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().kind, Kind::unreachable);
}

TEST_F(UpdateTest, ASignedFeedWithoutAnEntryMeansNoUpdate) {
  // Correctly signed but without build, url, size and digest, so no entry can be made of it. The
  // fetch still succeeds, with an empty optional, which callers must tell apart from an error.
  feed.serveFeed(R"({"version": "2.0.0"})");
  const auto entry = fetchFeed(settings);
  ASSERT_TRUE(entry);
  EXPECT_FALSE(*entry);
}

// Nothing is asked of any server when the update could not be downloaded safely anyway: without a
// cache folder there is nowhere private to put it, and a feed over http can be read and changed
// on the way.
TEST_F(UpdateTest, NothingIsFetchedWithoutACacheFolderOrOverHttp) {
  const std::string home = std::getenv("HOME") != nullptr ? std::getenv("HOME") : "";
  const char* cache = std::getenv("XDG_CACHE_HOME");
  // Copied before the environment changes, since setenv and unsetenv may invalidate what getenv
  // returned. Afterwards the pointer serves just to tell whether the variable was set.
  const std::string savedCache = cache != nullptr ? cache : "";
  ::unsetenv("HOME");
  ::setenv("XDG_CACHE_HOME", "relative/cache", 1);  // only an absolute path counts
  // The environment is read during this call, so it can be put back straight afterwards, before
  // anything is checked.
  const Settings homeless = Settings::fromInfo({});
  ::setenv("HOME", home.c_str(), 1);
  if (cache != nullptr) {
    ::setenv("XDG_CACHE_HOME", savedCache.c_str(), 1);
  } else {
    ::unsetenv("XDG_CACHE_HOME");
  }
  EXPECT_TRUE(homeless.downloadsFolder.empty()) << homeless.downloadsFolder;

  Settings noCache = settings;
  noCache.downloadsFolder.clear();
  Settings plain = settings;
  // Dropping the five characters of "https" leaves "://" and the rest, so the URL differs from the
  // served one in its scheme alone.
  plain.feedURL = "http" + settings.feedURL.substr(5);
  const struct {
    const char* name;
    Settings settings;
    Kind kind;
    const char* says;
  } cases[] = {
      {"no cache folder", noCache, Kind::launch, "neither XDG_CACHE_HOME nor HOME"},
      {"an http feed", plain, Kind::unreachable, "not https"},
  };
  // A good feed is on offer, so the refusals below cannot be explained by its absence.
  feed.serveFeed(FeedServer::feedDocument("1.0.1", "2", feed.url("/installer.tar"), "x"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto entry = fetchFeed(c.settings);
    ASSERT_FALSE(entry);
    EXPECT_EQ(entry.error().kind, c.kind);
    EXPECT_NE(entry.error().detail.find(c.says), std::string::npos) << entry.error().detail;
  }
  // An entry made by hand is held to the same rules.
  FeedEntry entry{"1.0.1", "2", "http" + feed.url("/installer.tar").substr(5), 1, std::string(64, 'a'), ""};
  EXPECT_EQ(downloadInstaller(settings, entry).error().kind, Kind::unreachable);
  entry.url = feed.url("/installer.tar");
  EXPECT_EQ(downloadInstaller(noCache, entry).error().kind, Kind::launch);
  // Covers all four refused calls at once, two fetches and two downloads, because the list of
  // requests has been growing since the test began.
  EXPECT_TRUE(feed.requests.empty());
}

// Every folder from the cache folder down to the installer is the user's own, not a link and
// writable by no one else, at the download and again at the start: another user who can write
// near it cannot put a program of theirs in the installer's place.
class UpdateFolders : public UpdateTest {
 protected:
  // The base fixture is complete before these members are initialised, so they may use feed. The
  // cache folder is named here but not made: the download creates it, or a case puts something
  // else in its place.
  std::filesystem::path cache = feed.folder / "cache";
  std::filesystem::path elsewhere = feed.folder / "elsewhere";
  std::string archive = feed.installerArchive();

  UpdateFolders() {
    settings.downloadsFolder = cache / "corvane-updates";
    feed.serve("/installer.tar", archive);
    std::filesystem::create_directories(elsewhere);
  }

  // Skips the feed and its signature. Size and digest are computed from the served archive, so the
  // download passes its content checks and a refusal must come from the folders.
  FeedEntry entry() const { return {"1.0.1", "2", feed.url("/installer.tar"), archive.size(), sha256Hex(archive), ""}; }

  // What another user would put in the installer's place: the same bundle with a program of
  // their own, which leaves a mark when it runs.
  std::filesystem::path attackerFolder() {
    const std::filesystem::path folder = elsewhere / "update-attacker";
    std::filesystem::create_directories(folder);
    unpackArchive(archive, folder).value();
    // Overwrites the program after unpacking and leaves the rest of the bundle as it was.
    writeFile(folder / kInstallerBundleName / kInstallerProgramName,
              "#!/bin/sh\ntouch '" + (feed.folder / "attacker-ran").string() + "'\n", std::filesystem::perms(0755));
    return folder;
  }

  // The mark lies outside both folders that reset() removes, so a run in one round would still
  // show in later ones.
  bool attackerRan() const { return std::filesystem::exists(feed.folder / "attacker-ran"); }

  // The cache folder is deliberately not made again, since a case may need its name free for a
  // link. remove_all deletes a link itself and not its target, so the second folder has to be
  // removed separately.
  void reset() {
    std::filesystem::remove_all(cache);
    std::filesystem::remove_all(elsewhere);
    std::filesystem::create_directories(elsewhere);
  }
};

using Tamper = std::function<void(const std::filesystem::path& cache, const std::filesystem::path& elsewhere)>;

TEST_F(UpdateFolders, FoldersThatAreLinksOrOpenToOthersAreRefusedAtTheDownload) {
  const struct {
    const char* name;
    Tamper tamper;
  } cases[] = {
      {"the downloads folder is a link",
       [](const auto& cache, const auto& elsewhere) {
         // A real cache folder comes first, so that the link is the last part of the path and
         // nothing above it is at fault.
         std::filesystem::create_directories(cache);
         std::filesystem::create_directory_symlink(elsewhere, cache / "corvane-updates");
       }},
      {"the cache folder is a link",
       [](const auto& cache, const auto& elsewhere) { std::filesystem::create_directory_symlink(elsewhere, cache); }},
      {"the cache folder is writable by others",
       [](const auto& cache, const auto&) {
         std::filesystem::create_directories(cache);
         // Set explicitly because the process's umask narrows the mode of a newly made folder.
         std::filesystem::permissions(cache, std::filesystem::perms(0777));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    c.tamper(cache, elsewhere);
    const auto bundle = downloadInstaller(settings, entry());
    ASSERT_FALSE(bundle);
    EXPECT_EQ(bundle.error().kind, Kind::launch);
    // Shows that nothing was written through the link before the refusal.
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
  }
  // A downloads folder left wider by an earlier version is the user's own: it is made private.
  reset();
  std::filesystem::create_directories(settings.downloadsFolder);
  std::filesystem::permissions(settings.downloadsFolder, std::filesystem::perms(0755));
  ASSERT_TRUE(downloadInstaller(settings, entry()));
  EXPECT_EQ(std::filesystem::status(settings.downloadsFolder).permissions(), std::filesystem::perms(0700));
}

// Between the download and the start, the verified folder is swapped for someone else's.
TEST_F(UpdateFolders, AFolderSwappedAfterTheDownloadDoesNotRun) {
  const bool root = ::geteuid() == 0;
  const struct {
    const char* name;
    bool needsRoot;
    // From the bundle, one parent_path() gives this download's folder, two the downloads folder
    // and three the cache folder.
    std::function<void(const std::filesystem::path& bundle, const std::filesystem::path& attacker)> swap;
  } cases[] = {
      {"the download's folder replaced by a link", false,
       [](const auto& bundle, const auto& attacker) {
         // The rename must come first, as a link cannot be made at a name still in use. It puts
         // the verified folder beside its old place with ".old" added.
         std::filesystem::rename(bundle.parent_path(), bundle.parent_path().string() + ".old");
         std::filesystem::create_directory_symlink(attacker, bundle.parent_path());
       }},
      {"the bundle replaced by a link", false,
       [](const auto& bundle, const auto& attacker) {
         std::filesystem::remove_all(bundle);
         std::filesystem::create_directory_symlink(attacker / kInstallerBundleName, bundle);
       }},
      {"the download's folder replaced by another user's", true,
       [](const auto& bundle, const auto& attacker) {
         std::filesystem::rename(bundle.parent_path(), bundle.parent_path().string() + ".old");
         std::filesystem::rename(attacker, bundle.parent_path());
         // A failed ASSERT returns from this lambda and not from the test, which goes on with the
         // failure recorded.
         ASSERT_EQ(std::system(("chown -R 4242:4242 '" + bundle.parent_path().string() + "'").c_str()), 0);
       }},
      {"the downloads folder given to another user", true,
       [](const auto& bundle, const auto&) {
         ASSERT_EQ(::chown(bundle.parent_path().parent_path().c_str(), 4242, 4242), 0);
       }},
      {"the cache folder given to another user", true,
       [](const auto& bundle, const auto&) {
         ASSERT_EQ(::chown(bundle.parent_path().parent_path().parent_path().c_str(), 4242, 4242), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Skips single cases instead of the whole test, because the two that use links work for any
    // user.
    if (c.needsRoot && !root) {
      std::cout << "[ SKIPPED  ] " << c.name << ": another user's folder needs root to make\n";
      continue;
    }
    reset();
    const auto bundle = downloadInstaller(settings, entry());
    ASSERT_TRUE(bundle) << bundle.error().detail;
    // reset() has emptied the folder this one is built in, so it is made anew each round, after
    // the download has succeeded.
    c.swap(*bundle, attackerFolder());
    const auto launched = launchInstaller(*bundle);
    ASSERT_FALSE(launched);
    EXPECT_EQ(launched.error().kind, Kind::launch) << launched.error().detail;
    EXPECT_FALSE(attackerRan());
  }
}

// The same, before the download: a downloads or cache folder of another user's is refused.
TEST_F(UpdateFolders, FoldersOfAnotherUserAreRefusedAtTheDownload) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user's folder needs root to make";
  for (const bool downloadsFolder : {true, false}) {
    SCOPED_TRACE(downloadsFolder ? "downloads folder" : "cache folder");
    reset();
    std::filesystem::create_directories(settings.downloadsFolder);
    ASSERT_EQ(::chown((downloadsFolder ? settings.downloadsFolder : cache).c_str(), 4242, 4242), 0);
    const auto bundle = downloadInstaller(settings, entry());
    ASSERT_FALSE(bundle);
    EXPECT_EQ(bundle.error().kind, Kind::launch);
    // Kind::launch also stands for links and open permissions, so the text is what proves that
    // ownership was the reason.
    EXPECT_NE(bundle.error().detail.find("belongs to another user"), std::string::npos) << bundle.error().detail;
    EXPECT_TRUE(holdsNothing(settings.downloadsFolder));
  }
}

// A download run by the probe program: how it ended ("ok" or the error kind's number) and how far
// that process's resident memory rose during it, in KiB.
std::pair<std::string, long> probeDownload(const Settings& settings, const std::string& url, std::uint64_t size,
                                           const std::string& sha256) {
  const char* asan = std::getenv("ASAN_OPTIONS");
  // Runs as its own process so that the memory of the test and its server is not counted.
  // AddressSanitizer's quarantine holds on to freed memory, which would look like growth, so it is
  // turned off after any options already set: "a=1" becomes "a=1:quarantine_size_mb=0".
  const std::string command = "ASAN_OPTIONS='" + std::string(asan != nullptr ? asan : "") + ":quarantine_size_mb=0' '" +
                              std::string(CORVANE_DOWNLOAD_PROBE) + "' '" + url + "' " + std::to_string(size) + " " + sha256 +
                              " '" + settings.trustedCertificatesFile + "' '" + settings.downloadsFolder.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {"popen failed", 0};
  char line[256] = {};
  const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
  ::pclose(pipe);
  std::istringstream words(read ? line : "");
  // These values survive when the probe prints nothing, since reading from an empty stream leaves
  // the text untouched. "no answer" equals no kind's number, so the caller's comparison fails with
  // a readable word.
  std::pair<std::string, long> result{"no answer", 0};
  words >> result.first >> result.second;
  return result;
}

// A large announced archive is streamed to disk: memory does not grow with it, and a cut
// transfer or a wrong digest leaves nothing behind.
TEST_F(UpdateTest, ALargeArchiveIsStreamedAndLeavesNothingWhenRefused) {
  constexpr std::size_t MiB = 1024 * 1024;
  const struct {
    const char* name;
    std::size_t announced;
    std::size_t sent;
    Kind kind;
  } cases[] = {
      {"1 GiB announced, the connection cut after 64 MiB", 1024 * MiB, 64 * MiB, Kind::unreachable},
      {"48 MiB whose digest is not the feed's", 48 * MiB, 48 * MiB, Kind::digest},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The path is named after the byte count, 67108864 for the first case and 50331648 for the
    // second, which keeps the two URLs apart.
    const std::string url = feed.serveGenerated(std::to_string(c.sent), c.announced, c.sent);
    const auto [ending, growthKiB] = probeDownload(settings, url, c.announced, std::string(64, 'a'));
    EXPECT_EQ(ending, std::to_string(static_cast<int>(c.kind)));
    // The limit is 16 MiB in KiB, well under the 64 and 48 MiB sent, so holding a whole body in
    // memory would exceed it.
    EXPECT_LT(growthKiB, 16 * 1024);
    EXPECT_TRUE(holdsNothing(settings.downloadsFolder));
  }
}

// A server that stops sending holds the check only as long as the deadlines allow.
TEST_F(UpdateTest, AStalledServerEndsAtTheDeadline) {
  using Clock = std::chrono::steady_clock;
  Settings quick = settings;
  quick.feedDeadline = std::chrono::seconds(1);
  quick.lowSpeedTime = std::chrono::seconds(1);
  // Announces 4096 bytes, sends 100 and then stalls, so the one-second deadline has to end the
  // fetch. The five seconds allowed below leave room for a slow machine.
  quick.feedURL = feed.serveGenerated("feed.json", 4096, 100, true);
  auto start = Clock::now();
  const auto entry = fetchFeed(quick);
  ASSERT_FALSE(entry);
  EXPECT_EQ(entry.error().kind, Kind::unreachable) << entry.error().detail;
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));

  // The archive has an hour in all, but may not crawl below the lowest rate for long.
  const FeedEntry archive{"1.0.1", "2", feed.serveGenerated("archive", 1024 * 1024, 100, true), 1024 * 1024,
                          std::string(64, 'a'), ""};
  start = Clock::now();
  // Here the one-second lowSpeedTime ends the transfer: 100 bytes of 1 MiB arrive and then
  // nothing.
  const auto bundle = downloadInstaller(quick, archive);
  ASSERT_FALSE(bundle);
  EXPECT_EQ(bundle.error().kind, Kind::unreachable) << bundle.error().detail;
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(holdsNothing(settings.downloadsFolder));
  feed.releaseStalled();
}

// The unpacker alone: what it refuses, and that a refused entry writes nothing outside.
TEST(UpdateArchive, RefusesEntriesThatReachOutside) {
  // A writable array and not a pointer to a literal, because mkdtemp replaces the X's in place.
  char pattern[] = "/tmp/corvane-unpack-test-XXXXXX";
  const std::filesystem::path base = ::mkdtemp(pattern);
  struct Case {
    std::string name;
    std::vector<TarEntry> entries;
    bool accepted;
  };
  // The link through another link needs its path followed, not just tidied as text. "d/x/../.."
  // reads as the folder itself, but d points to ".", so d/x is x at the top, the first ".."
  // returns to the top and the second leaves it.
  const std::vector<Case> cases = {
      {"files, folders and inward links", {{"a", '5', "", "", 0755}, {"a/b.txt", '0', "b", "", 04755},
                                           {"a/link", '2', "", "b.txt"}, {"top", '2', "", "a/../a"}},
       true},
      {"absolute path", {{"/tmp/x", '0', "x"}}, false},
      {"dot-dot in the middle", {{"a/../../x", '0', "x"}}, false},
      {"absolute link", {{"l", '2', "", "/etc"}}, false},
      {"link one level out", {{"a", '5'}, {"a/l", '2', "", "../.."}}, false},
      {"link out through another link", {{"d", '2', "", "."}, {"l", '2', "", "d/x/../.."}}, false},
      {"file written through a link", {{"d", '2', "", "."}, {"d/x", '0', "x"}}, false},
      {"hard link", {{"f", '0', "x"}, {"h", '1', "", "f"}}, false},
      {"character device", {{"c", '3'}}, false},
      {"block device", {{"b", '4'}}, false},
      {"FIFO", {{"p", '6'}}, false},
      {"second entry over a link", {{"l", '2', "", "x"}, {"l", '0', "x"}}, false},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The extra "in" level gives an escape somewhere to land that can be checked. "a/../../x" goes
    // into a, back to "in", then up to the round's folder, where the last check of the loop looks
    // for x.
    const std::filesystem::path into = base / std::to_string(round++) / "in";
    std::filesystem::create_directories(into);
    const auto result = unpackArchive(tarArchive(c.entries), into);
    EXPECT_EQ(result.has_value(), c.accepted) << (result ? "" : result.error().detail);
    if (!result) {
      EXPECT_EQ(result.error().kind, Kind::unsafeArchive);
    }
    EXPECT_FALSE(std::filesystem::exists(into.parent_path() / "x"));
  }
  // The accepted archive: contents, links, and no set-user-ID bit.
  const std::filesystem::path first = base / "0" / "in";
  EXPECT_EQ(readFile(first / "a/link"), "b");
  struct stat file {};
  ASSERT_EQ(::stat((first / "a/b.txt").c_str(), &file), 0);
  // The entry was packed with mode 04755, so 0755 means that the set-user-ID bit was dropped and
  // the rest kept.
  EXPECT_EQ(file.st_mode & 07777, 0755u);
  // Five bytes are less than one 512-byte tar header, so the input is refused before any entry can
  // be read.
  EXPECT_FALSE(unpackArchive("short", first));
  std::filesystem::remove_all(base);
}

}  // namespace
}  // namespace platform::update::testing
