/*
 * Checks the effects that liveCore builds, against a fake core, a virtual clock and recorded
 * services. A test queues answers on the fake, takes an environment from core(), runs an effect
 * through collect, and then compares the values delivered with what the fixture recorded: core
 * requests, log lines, stop lines and excluded folders. The start-up tests add a real temporary
 * folder, because they check permissions, links and attributes on disk. Answers must be queued
 * before the effect runs, or before the call itself in the case of createTest.
 */
#include "app/credentials/core/LiveCore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>
#include <vector>

#include "app/credentials/core/TeskError.h"
#include "platform/dispatch/Queues.h"
#include "platform/dispatch/ThreadPool.h"
#include "platform/dispatch/VirtualTimeLoop.h"
#include "platform/nexal/FakeNexal.h"

namespace app::credentials::core {
namespace {

namespace nexal = platform::nexal;
using architecture::Effect;
using architecture::Never;
using nexal::BridgeError;
using nexal::FakeNexal;
using shared::ConfigKey;
using shared::RuntimeError;
using namespace std::chrono_literals;

template <class T>
using Result = std::expected<T, RuntimeError>;
using Imported = CoreEnvironment::ImportedProfiles;

// Builds the error side of a Result, so that expected values can be written as plain text.
std::unexpected<RuntimeError> failure(std::string text) { return std::unexpected(RuntimeError::description(std::move(text))); }

// Holds the state that the faked services read and write. The services capture this fixture by
// pointer, so an environment from core() must not be used after the test ends.
class LiveCoreTest : public ::testing::Test {
 protected:
  std::shared_ptr<platform::dispatch::VirtualTimeLoop> loop = std::make_shared<platform::dispatch::VirtualTimeLoop>();
  // Makes the virtual loop the main queue while the fixture lives. It is declared after loop
  // because it is initialized from it.
  platform::dispatch::ScopedMainQueue mainQueue{loop};
  std::shared_ptr<FakeNexal> fake = std::make_shared<FakeNexal>();
  std::vector<std::chrono::nanoseconds> coreValues;  // virtual time of each makeNexal
  std::vector<std::string> logs;
  std::vector<std::string> stops;
  std::vector<std::filesystem::path> excluded;
  // What the faked backup exclusion returns; the default value means success.
  std::error_code exclusionError;
  bool testHost = false;
  // These folders start without a value, so a test that needs one on disk has to set it first.
  std::optional<std::filesystem::path> support;
  std::optional<std::filesystem::path> state;
  std::optional<std::filesystem::path> caches;
  std::filesystem::path keychain;
  std::map<ConfigKey, std::string> config = {
      {ConfigKey::XCCONFIG_CATALOG_FOLDER_NAME_MACOS, "Catalog"},
      {ConfigKey::XCCONFIG_URL_SCHEME, "corvane"},
      {ConfigKey::XCCONFIG_RETIREMENT_SWITCH_ADDR, "switch.example/v"},
      {ConfigKey::XCCONFIG_MIGRATED_EXPORT_ADDR, "export.example"},
      {ConfigKey::XCCONFIG_MIGRATED_IMPORT_ADDR, "import.example"},
      {ConfigKey::XCCONFIG_APP_VERSION, "1.2.3"},
      {ConfigKey::XCCONFIG_PRODUCT_BUNDLE_IDENTIFIER_MACOS, "com.example.App"},
  };

  // Starts from the live services and replaces those that the tests control. The replacements read
  // the fixture's fields when they are called, not when the environment is built, so a changed
  // field also reaches an environment made earlier.
  CoreEnvironment core() {
    CoreServices s = CoreServices::live();
    s.makeNexal = [this] {
      // One entry is added for each request for a core, so the size of coreValues counts attempts
      // and its differences give the waits between them.
      coreValues.push_back(loop->now());
      return std::static_pointer_cast<nexal::Nexal>(fake);
    };
    // at throws for a key that is not in the map, so an operation that needs a further setting
    // also needs an entry in config.
    s.configValue = [this](ConfigKey key) { return config.at(key); };
    s.appInstanceId = [] { return std::string("instance"); };
    // The string_view makes this a comparison of characters; two const char pointers would be
    // compared by address.
    s.hasEnvironmentVariable = [this](const char* name) { return testHost && name == std::string_view(kTestConfigurationVariable); };
    s.applicationSupportDirectory = [this] { return support; };
    s.stateDirectory = [this] { return state; };
    s.cachesDirectory = [this] { return caches; };
    s.keychainFolder = [this] { return keychain; };
    s.excludeFromBackup = [this](const std::filesystem::path& folder) {
      excluded.push_back(folder);
      return exclusionError;
    };
    s.log = [this](platform::log::LogType, const std::string& line) { logs.push_back(line); };
    // Only records the line and returns, so a test can go on and look at what happened after the
    // stop.
    s.stop = [this](const std::string& line) { stops.push_back(line); };
    s.newUUID = [] { return std::string("uuid-1"); };
    s.secondsSince1970 = [] { return std::int64_t{1700000000}; };
    return liveCore(std::move(s));
  }

  // Runs the effect, then drains the loop, whose clock is virtual, so delayed retries happen
  // without a real wait. The result holds the values in order of delivery and is empty if none
  // came.
  template <class T>
  std::vector<T> collect(const Effect<T>& effect) {
    // Shared with the callback, so the vector stays valid if the effect keeps the callback after
    // this function has returned.
    auto out = std::make_shared<std::vector<T>>();
    effect.run([out](T value) { out->push_back(std::move(value)); });
    loop->runAll();
    return *out;
  }
};

// Compares effects by their description without running them. Retried operations show only their
// output type, while the others carry a name and, where they have them, their arguments.
TEST_F(LiveCoreTest, TreesHideTheRetriedOperationsAndNameTheOthers) {
  const CoreEnvironment c = core();
  // A single node naming only the output type.
  const auto leaf = [](std::string label) { return std::vector<std::string>{"\xE2\x96\xBF " + label}; };
  const auto voidResult = leaf("Effect<Result<(), RuntimeError>>");
  EXPECT_EQ(c.initializeCore.descriptionLines(), voidResult);
  EXPECT_EQ(c.cancelExport.descriptionLines(), voidResult);
  EXPECT_EQ(c.cancelImport.descriptionLines(), voidResult);
  EXPECT_EQ(c.deleteProfile(nexal::Profile("a", "A")).descriptionLines(), voidResult);
  // Different profiles still give equal effects, because the description holds the output type and
  // not the argument.
  EXPECT_EQ(c.deleteProfile(nexal::Profile("a", "A")), c.deleteProfile(nexal::Profile("b", "B")));
  EXPECT_EQ(c.getProfiles.descriptionLines(), leaf("Effect<Result<Array<Profile>, RuntimeError>>"));
  EXPECT_EQ(c.handleURL("x", nexal::TrustedSource::trustedSource).descriptionLines(),
            leaf("Effect<Result<URLResult, RuntimeError>>"));
  EXPECT_EQ(c.isValidURL("x").descriptionLines(), leaf("Effect<Result<Bool, RuntimeError>>"));
  EXPECT_EQ(c.exportProfiles({}).descriptionLines(),
            leaf("Effect<Result<ExportResult, RuntimeError>>"));
  EXPECT_EQ(c.importProfiles(profiles::add::Code("c")).descriptionLines(),
            leaf("Effect<Result<Optional<Dictionary<String, Profile>>, RuntimeError>>"));

  // Serves as the body of each expected effect. The comparisons hold although the real bodies
  // differ, so equality rests on the name and arguments.
  auto noop = [](const auto&) {};
  EXPECT_EQ(c.checkRetirement, (Effect<std::optional<nexal::CheckRetireResponse>>::named({}, "checkRetirement", noop)));
  EXPECT_EQ(c.getHalvexAsDictionary,
            (Effect<std::expected<nlohmann::json, halvex::HalvexError>>::named({}, "getHalvexAsDictionary", noop)));
  EXPECT_EQ(c.testTeskCrash, Effect<Never>::named({}, "testTeskCrash", noop));
  EXPECT_EQ(c.informClient, Effect<Never>::named({}, "informClient", noop));
  EXPECT_EQ(c.getUrlResultType("u", shared::FlowType::copy),
            (Effect<Result<url::URLResultType>>::named({std::string("u"), shared::FlowType::copy}, "getUrlResultType", noop)));
  // Here the argument is part of the description, so "u" and "v" must make a difference.
  EXPECT_NE(c.getUrlResultType("u", shared::FlowType::copy), c.getUrlResultType("v", shared::FlowType::copy));
  // The outermost step comes first: delivery on the main queue, then the work on the global queue,
  // then the named effect itself.
  const auto halvexLines = c.getHalvex.descriptionLines();
  ASSERT_EQ(halvexLines.size(), 3u);
  EXPECT_NE(halvexLines[0].find("receive(on: main, when: immediately)"), std::string::npos) << halvexLines[0];
  EXPECT_NE(halvexLines[1].find("observe(on: global, when: immediately)"), std::string::npos) << halvexLines[1];
  EXPECT_NE(halvexLines[2].find("getHalvex"), std::string::npos) << halvexLines[2];
  EXPECT_EQ(c.createTest(std::nullopt, std::nullopt), Effect<Never>::none());
  // Building the other effects must not ask for a core, as that would raise the count above one.
  EXPECT_TRUE(coreValues.size() == 1);  // createTest alone reached the core
}

// Three busy answers and one success make four attempts, but the caller sees a single value. The
// upper-case text shows that the busy check ignores letter case.
TEST_F(LiveCoreTest, BusyFailuresAreRetriedOnTheMainQueueAndDropped) {
  for (int i = 0; i < 3; ++i) fake->answerGetProfiles(std::unexpected(BridgeError::coreError("REENTRANT call refused")));
  fake->answerGetProfiles(std::vector<nexal::Profile>{nexal::Profile("h", "n")});
  const auto outputs = collect(core().getProfiles);
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_EQ(outputs[0], (Result<std::vector<nexal::Profile>>(std::vector<nexal::Profile>{nexal::Profile("h", "n")})));
  ASSERT_EQ(coreValues.size(), 4u);
  // Starts at 1 because each gap needs a predecessor: four attempts give three gaps, each of which
  // has to lie between 50 and 100 ms of virtual time.
  for (std::size_t i = 1; i < coreValues.size(); ++i) {
    const auto gap = coreValues[i] - coreValues[i - 1];
    EXPECT_GE(gap, 50ms);
    EXPECT_LE(gap, 100ms);
  }
}

// The first text contains "reentrant" inside "non-reentrant" and is dropped as busy; the second
// does not, so it reaches the caller as the only value.
TEST_F(LiveCoreTest, NonReentrantCountsAsBusyAndOtherFailuresPassAtOnce) {
  fake->answerIsValidUrl(std::unexpected(BridgeError::coreError("Nexal is busy: non-reentrant call")));
  fake->answerIsValidUrl(std::unexpected(BridgeError::coreError("disk full")));
  EXPECT_EQ(collect(core().isValidURL("corvane://register?token=t")), std::vector<Result<bool>>{failure("disk full")});
  // The second argument is the configured URL scheme, which the environment adds to the caller's
  // URL.
  EXPECT_EQ(fake->calls().at(0).arguments, (std::vector<std::string>{"corvane://register?token=t", "corvane"}));
}

// The first run and 100 re-runs make 101 attempts. The last failure is delivered even though its
// text is a busy one, so a caller is not left without an answer.
TEST_F(LiveCoreTest, TheFailureAfterTheLastReRunReachesTheCaller) {
  for (int i = 0; i < 101; ++i) fake->answerCancel(std::unexpected(BridgeError::coreError("reentrant")));
  EXPECT_EQ(collect(core().cancelExport), std::vector<Result<void>>{failure("reentrant")});
  EXPECT_EQ(coreValues.size(), 101u);
}

TEST_F(LiveCoreTest, ExportMapsStatusesAndCompletions) {
  using S = nexal::CoreExportStatus;
  const auto c = core();
  const std::vector<nexal::Profile> profiles = {nexal::Profile("h1", "a"), nexal::Profile("h2", "b")};

  // Three statuses and a successful end give three values: started and token each pass their code
  // on, while received and the end together give one done. The text "x" of received does not
  // appear.
  fake->scriptExportStatuses({{S::Case::started, "CODE-1"}, {S::Case::token, "CODE-2"}, {S::Case::received, "x"}});
  fake->answerExport({});
  EXPECT_EQ(collect(c.exportProfiles(profiles)),
            (std::vector<Result<ExportResult>>{ExportResult::token("CODE-1"), ExportResult::token("CODE-2"),
                                               ExportResult::done()}));
  EXPECT_EQ(fake->calls().back().arguments.back(), "https://export.example");

  // A decode error that contains "aborted" in any letter case becomes the fixed text for a
  // cancellation by the user.
  fake->answerExport(std::unexpected(BridgeError::decodeError("transfer ABORTED by peer")));
  EXPECT_EQ(collect(c.exportProfiles(profiles)),
            std::vector<Result<ExportResult>>{failure(std::string(kUserCanceledErrorText))});
  // The same kind of error without that word keeps its own text.
  fake->answerExport(std::unexpected(BridgeError::decodeError("transfers are not available yet")));
  EXPECT_EQ(collect(c.exportProfiles(profiles)),
            std::vector<Result<ExportResult>>{failure("transfers are not available yet")});
  // "aborted" only counts in a decode error.
  fake->answerExport(std::unexpected(BridgeError::coreError("aborted")));
  EXPECT_EQ(collect(c.exportProfiles(profiles)), std::vector<Result<ExportResult>>{failure("aborted")});
}

TEST_F(LiveCoreTest, ImportEmitsPlaceholdersThenTheImportedProfiles) {
  using S = nexal::CoreImportStatus;
  const auto c = core();
  nexal::Profile first("a", "First");
  // Shares the handle "a" with the first profile; the later entry of the answer must win in the
  // resulting map.
  nexal::Profile second("a", "Second");
  second.logoURL = "later";
  // Splitting "|a||b|a|" at the bars gives empty pieces, which are dropped, and "a" twice, which
  // becomes one key. That leaves "a" and "b".
  fake->scriptImportStatuses({{S::Case::started, "x"}, {S::Case::manifestReceived, "|a||b|a|"}, {S::Case::requestsToSign, ""}});
  fake->answerImport(std::vector<nexal::Profile>{first, second, nexal::Profile("b", "Bee")});
  const auto outputs = collect(c.importProfiles(profiles::add::Code("4711")));
  const std::map<std::string, nexal::Profile> placeholders = {{"a", nexal::Profile("a", "asdf")},
                                                               {"b", nexal::Profile("b", "asdf")}};
  const std::map<std::string, nexal::Profile> imported = {{"a", second}, {"b", nexal::Profile("b", "Bee")}};
  EXPECT_EQ(outputs, (std::vector<Result<Imported>>{Imported(placeholders), Imported(imported)}));
  EXPECT_EQ(fake->calls().back().arguments, (std::vector<std::string>{"4711", "https://import.example"}));

  // Neither manifest names a handle. An empty map must still be delivered before the failure, and
  // it is a present map, not a missing one.
  for (const std::string manifest : {"", "|"}) {
    fake->scriptImportStatuses({{S::Case::manifestReceived, manifest}});
    fake->answerImport(std::unexpected(BridgeError::structured("rendezvous", "unknownToken", "no")));
    const auto out = collect(c.importProfiles(profiles::add::Code("1")));
    ASSERT_EQ(out.size(), 2u) << manifest;
    EXPECT_EQ(out[0], Result<Imported>(Imported(std::map<std::string, nexal::Profile>{}))) << manifest;
    EXPECT_FALSE(out[1].has_value());
  }
}

// The action and the profile are carried over from either kind of response. Only the sign-in has
// an address, which lands in the third field; the registration leaves that field without a value.
TEST_F(LiveCoreTest, HandleURLBecomesAURLResult) {
  const auto c = core();
  nexal::HandleUrlResponse registration{nexal::HandleUrlResponse::Registration{nexal::Profile("h", "n"), "register"}};
  nexal::HandleUrlResponse signIn{nexal::HandleUrlResponse::SelfIssue{nexal::Profile("h", "n"), "selfIssue", "https://r"}};
  // The fake hands its answers out in the order they were queued, so the registration belongs to
  // the first call below.
  fake->answerHandleURL(registration);
  fake->answerHandleURL(signIn);
  EXPECT_EQ(collect(c.handleURL("u", nexal::TrustedSource::untrustedSource)),
            (std::vector<Result<url::URLResult>>{url::URLResult{"register", nexal::Profile("h", "n"), std::nullopt, std::nullopt}}));
  EXPECT_EQ(collect(c.handleURL("u", nexal::TrustedSource::trustedSource)),
            (std::vector<Result<url::URLResult>>{url::URLResult{"selfIssue", nexal::Profile("h", "n"), "https://r", std::nullopt}}));
}

// The effect's type has no error side, so a failure has to become a value: the default response,
// even when the text is a busy one.
TEST_F(LiveCoreTest, RetirementNeverFails) {
  const auto c = core();
  const nexal::CheckRetireResponse retired{7, true, "old", "https://info"};
  fake->answerCheckRetirement(retired);
  fake->answerCheckRetirement(std::unexpected(BridgeError::coreError("reentrant")));
  EXPECT_EQ(collect(c.checkRetirement), std::vector<std::optional<nexal::CheckRetireResponse>>{retired});
  EXPECT_EQ(collect(c.checkRetirement), std::vector<std::optional<nexal::CheckRetireResponse>>{nexal::CheckRetireResponse{}});
  EXPECT_EQ(fake->calls().at(0).arguments, std::vector<std::string>{"https://switch.example/v"});
}

// Every sign-in checks retirement first: an answer of the switch is asked for anew each time, but
// after a failure "not retired" is given again without waiting on the switch once more.
TEST_F(LiveCoreTest, AFailedRetirementCheckIsNotRepeatedAtOnce) {
  // All four checks must use this one environment, since a new one from core() might not know of
  // the earlier failure.
  const auto c = core();
  using Answers = std::vector<std::optional<nexal::CheckRetireResponse>>;
  const nexal::CheckRetireResponse current{3, false, "", ""};
  fake->answerCheckRetirement(current);
  fake->answerCheckRetirement(current);
  fake->answerCheckRetirement(std::unexpected(BridgeError::coreError("checkRetirement: request failed")));
  EXPECT_EQ(collect(c.checkRetirement), Answers{current});
  EXPECT_EQ(collect(c.checkRetirement), Answers{current});
  EXPECT_EQ(collect(c.checkRetirement), Answers{nexal::CheckRetireResponse{}});
  // No fourth answer is queued: this check repeats the default response without reaching the fake,
  // which is why four checks leave three calls.
  EXPECT_EQ(collect(c.checkRetirement), Answers{nexal::CheckRetireResponse{}});
  const auto calls = fake->calls();
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                          [](const auto& call) { return call.call == FakeNexal::Call::checkRetirement; }),
            3);
}

// The same URL gives the trusted type for the localhost flow and the plain one for the scheme
// flow. No core is requested, so the answer comes from the text and the flow alone.
TEST_F(LiveCoreTest, ClassificationDependsOnlyOnTheLocalhostFlow) {
  const auto c = core();
  using T = url::URLResultType;
  EXPECT_EQ(collect(c.getUrlResultType("corvane://self-issue?x", shared::FlowType::localhost)),
            std::vector<Result<T>>{T::trustedSelfIssue});
  EXPECT_EQ(collect(c.getUrlResultType("corvane://self-issue?x", shared::FlowType::scheme)),
            std::vector<Result<T>>{T::selfIssue});
  EXPECT_TRUE(coreValues.empty());
}

TEST_F(LiveCoreTest, CreateTestCallsTheCoreWhenCalledAndInformClientNothing) {
  const auto c = core();
  fake->answerCreateProfile({});
  const auto effect = c.createTest(std::string("https://login"), std::nullopt);
  // Checked before the effect is run: the call to createTest has already reached the core.
  ASSERT_EQ(fake->calls().size(), 1u);
  // The fixed UUID and time make the arguments predictable: the UUID is used twice, the time ends
  // the picture address, and the missing second parameter is passed as "nil".
  EXPECT_EQ(fake->calls()[0].arguments,
            (std::vector<std::string>{"uuid-1", "uuid-1", "https://picsum.photos/200/200/?random&t=1700000000",
                                      "https://login", "nil"}));
  // Running the effect must not call the core again; the count at the end of the test is still
  // one.
  collect(effect);
  bool called = false;
  c.informClient.run([&](Never) { called = true; });
  // Drains the loop first, so that a delivery put off until later would be noticed too.
  loop->runAll();
  EXPECT_FALSE(called);
  EXPECT_EQ(fake->calls().size(), 1u);
}

// Gives each start-up test its own folder on disk. SetUp only names the support folder and does
// not create it, so a test decides what exists before initializeCore runs.
class InitializeCoreTest : public LiveCoreTest {
 protected:
  void SetUp() override {
    // The process id and the test name keep test processes that run at the same time out of each
    // other's folders.
    root = std::filesystem::temp_directory_path() /
           ("core-init-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an interrupted run with the same process id may have left behind.
    std::filesystem::remove_all(root);
    support = root / "share";
  }
  void TearDown() override { std::filesystem::remove_all(root); }
  std::filesystem::path root;
};

// With the test variable present, start-up reports success at once, without asking for a core or
// creating the support folder.
TEST_F(InitializeCoreTest, UnderTheTestHostNothingIsTouched) {
  testHost = true;
  EXPECT_EQ(collect(core().initializeCore), std::vector<Result<void>>{Result<void>()});
  EXPECT_TRUE(coreValues.empty());
  EXPECT_FALSE(std::filesystem::exists(*support));
}

TEST_F(InitializeCoreTest, CreatesThePrivateFolderExcludesItAndMigrates) {
  // Two answers for two runs on the same environment: the first migration succeeds and the second
  // fails.
  fake->answerMigrate({});
  fake->answerMigrate(std::unexpected(BridgeError::coreError("store schema is newer")));
  const auto c = core();
  EXPECT_EQ(collect(c.initializeCore), std::vector<Result<void>>{Result<void>()});
  const auto folder = *support / "Catalog";
  struct stat info {};
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  // The mask keeps the permission bits and drops the file type, which st_mode also holds. 0700
  // leaves access to the owner only.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ(logs, (std::vector<std::string>{"Directory does not exist at path: " + folder.string() + ". Creating one now...",
                                            "Created directory at path: " + folder.string()}));
  EXPECT_EQ(fake->calls().at(0).arguments,
            (std::vector<std::string>{(folder / "Catalog.db").string(), (folder / "Catalog-rust.db").string()}));

  // Again, with the folder there: no creation lines, excluded again, the failure mapped.
  logs.clear();
  EXPECT_EQ(collect(c.initializeCore), std::vector<Result<void>>{failure("store schema is newer")});
  EXPECT_TRUE(logs.empty());
  EXPECT_EQ(excluded, (std::vector<std::filesystem::path>{folder, folder}));
  EXPECT_TRUE(stops.empty());
}

// The app's own folders become the user's alone at start, made by an earlier version at 0755 or
// not; a link, and the folders they lie in, are left as they are, a link said so.
TEST_F(InitializeCoreTest, TheAppsOwnFoldersBecomePrivateButNotLinksOrTheFoldersTheyLieIn) {
  namespace fs = std::filesystem;
  state = root / "state";
  caches = root / "cache";
  keychain = *support / "corvane" / "keychain";
  const fs::path elsewhere = root / "elsewhere";
  // These five are expected to end at 0700. The keychain lies inside the "corvane" folder, and
  // both are tightened.
  const std::vector<fs::path> own = {*support / "Catalog", *support / "com.example.App", *support / "corvane", keychain,
                                     *caches / "Catalog"};
  const std::vector<fs::path> left = {*support, *state, *caches, elsewhere};
  for (const auto& folder : own) fs::create_directories(folder);
  for (const auto& folder : left) fs::create_directories(folder);
  // Set explicitly, because the mode of a newly created folder depends on the process's umask.
  for (const auto& folder : own) ::chmod(folder.c_str(), 0755);
  for (const auto& folder : left) ::chmod(folder.c_str(), 0755);
  // Points to a folder outside the app's own. Since stat and chmod follow links, a change made
  // through this one would show in the mode of elsewhere.
  fs::create_directory_symlink(elsewhere, *state / "Catalog");
  auto modeOf = [](const fs::path& folder) {
    struct stat info {};
    EXPECT_EQ(::stat(folder.c_str(), &info), 0) << folder;
    return info.st_mode & 07777;
  };

  fake->answerMigrate({});
  EXPECT_EQ(collect(core().initializeCore), std::vector<Result<void>>{Result<void>()});
  for (const auto& folder : own) EXPECT_EQ(modeOf(folder), 0700u) << folder;
  for (const auto& folder : left) EXPECT_EQ(modeOf(folder), 0755u) << folder;
  EXPECT_TRUE(fs::is_symlink(*state / "Catalog"));
  EXPECT_EQ(logs, std::vector<std::string>{"Left the app's folder at path: " + (*state / "Catalog").string() +
                                           " as it is: it is a link"});

  // A keychain folder named to be one of the user's shared folders is not made private either.
  keychain = *caches;
  logs.clear();
  fake->answerMigrate({});
  EXPECT_EQ(collect(core().initializeCore), std::vector<Result<void>>{Result<void>()});
  EXPECT_EQ(modeOf(*caches), 0755u);
  EXPECT_EQ(logs, (std::vector<std::string>{
                      "Left the app's folder at path: " + (*state / "Catalog").string() + " as it is: it is a link",
                      "Left the app's folder at path: " + caches->string() + " as it is: it is not the app's own"}));
}

// The folder already exists, so no creation lines are logged and the one expected line is about
// the exclusion. Success is still delivered and nothing is stopped.
TEST_F(InitializeCoreTest, AFailedBackupExclusionIsLoggedAndStartUpGoesOn) {
  std::filesystem::create_directories(*support / "Catalog");
  exclusionError = std::make_error_code(std::errc::operation_not_supported);
  fake->answerMigrate({});
  EXPECT_EQ(collect(core().initializeCore), std::vector<Result<void>>{Result<void>()});
  EXPECT_EQ(logs, std::vector<std::string>{"Failed to exclude directory from backup at path: " + (*support / "Catalog").string()});
  EXPECT_TRUE(stops.empty());
}

TEST_F(InitializeCoreTest, NoFolderStopsTheProgram) {
  std::filesystem::create_directories(root);
  { std::ofstream(root / "share") << "a file"; }
  const auto outputs = collect(core().initializeCore);
  // After a stop no value may be delivered, neither success nor failure.
  EXPECT_TRUE(outputs.empty());
  const std::string line = "Failed to create directory at path: " + (*support / "Catalog").string();
  EXPECT_EQ(stops, std::vector<std::string>{line});
  EXPECT_EQ(logs.back(), line);

  stops.clear();
  // Without any support folder there is no path to name, so the stop line is a different one.
  support.reset();
  EXPECT_TRUE(collect(core().initializeCore).empty());
  EXPECT_EQ(stops, std::vector<std::string>{"Failed to get application support directory"});
  // Covers both runs: the stop comes before a core is requested, so no migration is attempted.
  EXPECT_TRUE(coreValues.empty());
}

// Calls the real excludeFromBackup instead of the recorded one, and skips the test where the file
// system refuses user attributes.
TEST_F(InitializeCoreTest, BackupExclusionIsAUserAttribute) {
  std::filesystem::create_directories(root);
  const auto error = excludeFromBackup(root);
  if (error) GTEST_SKIP() << "no user attributes here: " << error.message();
  char value[16] = {};
  const auto size = ::getxattr(root.c_str(), "user.xdg.robots.backup", value, sizeof value);
  // getxattr does not end the value with a zero byte and returns -1 on failure, so the string is
  // built from the size, with a failure read as empty.
  EXPECT_EQ(std::string(value, size > 0 ? static_cast<std::size_t>(size) : 0), "false");
}

TEST_F(LiveCoreTest, AnswersFromAForeignThreadArriveOnTheMainQueue) {
  auto pool = std::make_shared<platform::dispatch::ThreadPool>();
  // The pool makes the fake answer from another thread, while the callback has to run on the
  // thread that drives the loop.
  fake->answerGetProfiles(std::vector<nexal::Profile>{nexal::Profile("h", "n")}, pool);
  std::vector<std::thread::id> threads;
  // The environment is a temporary that ends with this statement, so the running effect has to
  // manage without it. The vector needs no lock as long as the callback stays on this thread.
  core().getProfiles.run([&](const Result<std::vector<nexal::Profile>>&) { threads.push_back(std::this_thread::get_id()); });
  // Waits in real time for the pool's answer to be queued on the loop; runAll alone could find the
  // loop still empty and return too early.
  ASSERT_TRUE(loop->waitForTask(5s));
  loop->runAll();
  EXPECT_EQ(threads, std::vector<std::thread::id>{std::this_thread::get_id()});
}

}  // namespace
}  // namespace app::credentials::core
