#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "FeedServer.h"
#include "platform/codesign/BuildKey.h"
#include "platform/update/Update.h"

namespace platform::update::testing {
namespace {

using Kind = UpdateError::Kind;

class UpdateTest : public ::testing::Test {
 protected:
  FeedServer feed;
  Settings settings = feed.settings();
};

TEST(UpdateSettings, InfoKeysAndTheBuildKey) {
  foundation::PlistDictionary info;
  EXPECT_TRUE(Settings::fromInfo(info).feedURL.empty());
  info[std::string(kFeedURLInfoKey)] = "https://updates.corvane.example/feed.json";
  const Settings settings = Settings::fromInfo(info);
  EXPECT_EQ(settings.feedURL, "https://updates.corvane.example/feed.json");
  EXPECT_TRUE(settings.trustedCertificatesFile.empty());
  EXPECT_EQ(settings.publicKeyPem, codesign::buildPublicKeyPem());
}

TEST(UpdateFeed, ParsesOnlyCompleteEntries) {
  const std::string sha(64, 'a');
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

  const nlohmann::json broken[] = {
      {{"version", nullptr}},     {{"build", 2}},          {{"url", "http://x.example/i.tar"}},
      {{"size", 0}},              {{"size", -1}},          {{"size", "10"}},
      {{"sha256", "abc"}},        {{"sha256", std::string(64, 'A')}},
  };
  for (const auto& patch : broken) EXPECT_FALSE(parseFeed(document(patch))) << patch.dump();
  EXPECT_FALSE(parseFeed("not json"));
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
  ASSERT_TRUE(*entry);
  EXPECT_EQ((*entry)->fullVersion(), "1.0.1.2");

  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
  const auto bundle = downloadInstaller(settings, **entry, [&progress](std::uint64_t received, std::uint64_t total) {
    progress.emplace_back(received, total);
  });
  ASSERT_TRUE(bundle) << bundle.error().detail;
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), std::make_pair(std::uint64_t(archive.size()), std::uint64_t(archive.size())));
  for (const auto& [received, total] : progress) EXPECT_EQ(total, archive.size());

  struct stat folder {};
  ASSERT_EQ(::stat(bundle->parent_path().c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 07777, 0700u);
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
  static const auto plain = [](FeedServer& f, const std::string& archive) {
    f.serve("/installer.tar", archive);
    f.serveFeed(FeedServer::feedDocument("1.0.1", "2", f.url("/installer.tar"), archive));
  };
  const std::vector<Case> cases = {
      {"feed signed with another key", good,
       [&otherKey](FeedServer& f, const std::string& archive) {
         f.serve("/installer.tar", archive);
         f.serveFeed(FeedServer::feedDocument("1.0.1", "2", f.url("/installer.tar"), archive), &otherKey);
       },
       Kind::untrusted},
      {"feed changed after signing", good,
       [](FeedServer& f, const std::string& archive) {
         plain(f, archive);
         f.serve("/feed.json", FeedServer::feedDocument("9.0.0", "1", f.url("/installer.tar"), archive));
       },
       Kind::untrusted},
      {"no signature", good,
       [](FeedServer& f, const std::string& archive) {
         f.serve("/feed.json", FeedServer::feedDocument("1.0.1", "2", f.url("/installer.tar"), archive));
       },
       Kind::unreachable},
      {"wrong digest", good,
       [](FeedServer& f, const std::string& archive) {
         std::string changed = archive;
         changed[changed.size() / 2] ^= 1;
         f.serve("/installer.tar", changed);
         f.serveFeed(FeedServer::feedDocument("1.0.1", "2", f.url("/installer.tar"), archive));
       },
       Kind::digest},
      {"longer than announced", good,
       [](FeedServer& f, const std::string& archive) {
         f.serve("/installer.tar", archive + std::string(512, '\0'));
         f.serveFeed(FeedServer::feedDocument("1.0.1", "2", f.url("/installer.tar"), archive));
       },
       Kind::digest},
      {"shorter than announced", good,
       [](FeedServer& f, const std::string& archive) {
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
         f.serveFeed(FeedServer::feedDocument("1.0.1", "2", f.url("/missing.tar"), archive));
       },
       Kind::unreachable},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    feed.clear();
    Settings s = settings;
    s.downloadsFolder = feed.folder / ("downloads-" + std::to_string(round++));
    c.publish(feed, c.archive);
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
  feed.serveFeed(R"({"version": "2.0.0"})");
  const auto entry = fetchFeed(settings);
  ASSERT_TRUE(entry);
  EXPECT_FALSE(*entry);
}

// The unpacker alone: what it refuses, and that a refused entry writes nothing outside.
TEST(UpdateArchive, RefusesEntriesThatReachOutside) {
  char pattern[] = "/tmp/corvane-unpack-test-XXXXXX";
  const std::filesystem::path base = ::mkdtemp(pattern);
  struct Case {
    std::string name;
    std::vector<TarEntry> entries;
    bool accepted;
  };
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
  EXPECT_EQ(file.st_mode & 07777, 0755u);
  EXPECT_FALSE(unpackArchive("short", first));
  std::filesystem::remove_all(base);
}

}  // namespace
}  // namespace platform::update::testing
