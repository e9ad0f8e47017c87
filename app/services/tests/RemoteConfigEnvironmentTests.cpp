// The live remote-configuration operations: the data file in a temporary Application Support
// folder, and our client against a flag service on 127.0.0.1.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <future>

#include <fstream>
#include <thread>

#include "FlagServer.h"
#include "app/services/RemoteConfigEnvironment.h"
#include "platform/dispatch/Queues.h"
#include "platform/dispatch/VirtualTimeLoop.h"

namespace {

using namespace app::services;
using namespace std::chrono_literals;
using platform::featureflags::FakeClient;
using platform::featureflags::testing::dataFile;
using platform::featureflags::testing::FlagServer;
using platform::featureflags::testing::onFeature;
namespace fs = std::filesystem;
template <class T>
using Result = std::expected<T, shared::RuntimeError>;

// Opened as binary so that the bytes compare unchanged. A file that cannot be opened gives an
// empty string, not an error.
std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs an effect whose outputs arrive on the calling thread before run returns.
template <class T>
std::vector<T> now(const architecture::Effect<T>& effect) {
  // The callback holds a reference to this local, so an effect that emits after run returns would
  // write to a vector that is gone. Effects that hop queues go through delivered instead.
  std::vector<T> out;
  effect.run([&out](T value) { out.push_back(std::move(value)); });
  return out;
}

// Used for prefix checks where the wording of an error belongs to the client and is not pinned by
// these tests.
std::string text(const RemoteConfigStartEvent& event) { return architecture::describe(event); }

// Each test gets a folder of its own, a local flag server, and a loop installed as the main queue.
// The global queue is not replaced, so work sent there runs off the test's thread, and the tests
// have to wait for it in real time.
class RemoteConfigEnvironmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep parallel runs apart. A folder left by an earlier
    // process with the same id is removed before the new one is made.
    support = fs::temp_directory_path() / ("remote-config-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(support);
    fs::create_directories(support);
  }
  void TearDown() override { fs::remove_all(support); }

  // Passing nullopt gives an app without a bundle identifier. The other two functions reach the
  // fixture through this and read the server's address and the folder when they are called.
  RemoteConfigEnvironment::LiveServices services(std::optional<std::string> bundle = "com.corvane.test") {
    return RemoteConfigEnvironment::LiveServices{
        .makeClient =
            [this](const std::string& key, std::chrono::seconds interval) {
              // Key and interval come from the operation under test; the base address is that of
              // the local server, so downloads stay on this machine.
              return platform::featureflags::makeLiveClient({server.base(), key, interval, 2s, nullptr});
            },
        .bundleIdentifier = [bundle] { return bundle; },
        .applicationSupport = [this] { return std::optional<fs::path>(support); },
    };
  }
  // The operation is configured first with key and interval and then called with a Unit to get the
  // effect, hence the two calls. The tests end each client made here by running destroyClient on
  // it.
  RemoteConfigClient createClient(const RemoteConfigEnvironment& environment) {
    auto made = now(environment.createClient(RemoteConfigSdkKey{"key-1"}, DownloadInterval{120})(architecture::Unit{}));
    EXPECT_EQ(made.size(), 1u);
    return made.at(0);
  }
  // Runs an effect that works on the global queue and delivers on the main queue (this loop),
  // until `count` outputs arrived, checking each arrives on this thread.
  template <class T>
  std::vector<T> delivered(const architecture::Effect<T>& effect, std::size_t count) {
    std::vector<T> out;
    // The test's thread is also the one that drives the main loop, so an output arriving on
    // another thread means that the hop back to main is absent.
    const auto self = std::this_thread::get_id();
    effect.run([&out, self](T value) {
      EXPECT_EQ(std::this_thread::get_id(), self);
      out.push_back(std::move(value));
    });
    while (out.size() < count && loop->waitForTask(5s)) loop->runUntilIdle();
    // Shorter than count if five seconds pass without a task. Callers therefore check the size or
    // use at(0), which throws instead of reading past the end.
    return out;
  }

  fs::path support;
  FlagServer server;
  std::shared_ptr<platform::dispatch::VirtualTimeLoop> loop = std::make_shared<platform::dispatch::VirtualTimeLoop>();
  platform::dispatch::ScopedMainQueue main{loop};
};

TEST_F(RemoteConfigEnvironmentTest, TheDataFileLivesInAFolderNamedAfterTheBundle) {
  const auto environment = RemoteConfigEnvironment::live(services());
  EXPECT_EQ(environment.dataFileURL.tree().value, "dataFileURL: () -> Effect<Result<URL, RuntimeError>>");

  // First run: the folder is made, and there is nothing to load yet.
  const auto url = now(environment.dataFileURL).at(0);
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(*url, support / "com.corvane.test" / "remoteConfigDataFile");
  // Asking for the location is what creates the folder; nothing else in this test does, and the
  // save below needs it.
  EXPECT_TRUE(fs::is_directory(support / "com.corvane.test"));
  // A missing file is a failure and not an empty data file. The reducer relies on the difference
  // to choose between starting from a file and downloading.
  EXPECT_EQ(now(environment.loadDataFile(*url)).at(0),
            Result<DataFile>(std::unexpected(shared::RuntimeError::description("Failed to load data from contents of file"))));

  // Saving replaces the file whole; only its owner can read it. A label shows the file's size.
  EXPECT_EQ(environment.saveDataFile(*url, "first version").tree().value,
            "saveDataFile: (" + url->string() + ", 13 bytes) -> Effect<Result<(), RuntimeError>>");
  ASSERT_TRUE(now(environment.saveDataFile(*url, "first version")).at(0).has_value());
  ASSERT_TRUE(now(environment.saveDataFile(*url, "second")).at(0).has_value());
  // The second text is shorter on purpose: writing it over the first without truncating would
  // leave "secondversion".
  EXPECT_EQ(now(environment.loadDataFile(*url)).at(0), Result<DataFile>("second"));
  struct stat info {};
  ASSERT_EQ(::stat(url->c_str(), &info), 0);
  // The mask drops the file type bits that stat puts in the same field.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // Counts the entries in the folder. After two saves there must be just the data file, with no
  // temporary file left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(url->parent_path()), fs::directory_iterator()), 1);
}

TEST_F(RemoteConfigEnvironmentTest, TheLocationFailsWithItsTexts) {
  // A regular file where the folder should be: taken as it is, and reading and writing then fail.
  std::ofstream(support / "com.corvane.test") << "in the way";
  const auto blocked = RemoteConfigEnvironment::live(services());
  const auto url = now(blocked.dataFileURL).at(0);
  // The location is still given although a file occupies the folder's path; the trouble shows up
  // later, in the load and the save.
  ASSERT_TRUE(url.has_value());
  EXPECT_FALSE(now(blocked.loadDataFile(*url)).at(0).has_value());
  EXPECT_EQ(now(blocked.saveDataFile(*url, "x")).at(0),
            Result<void>(std::unexpected(shared::RuntimeError::description("Failed to write to file"))));
  // The failed save must not have replaced or emptied the file that was in its way.
  EXPECT_EQ(readAll(support / "com.corvane.test"), "in the way");

  EXPECT_EQ(now(RemoteConfigEnvironment::live(services(std::nullopt)).dataFileURL).at(0).error().localizedDescription(),
            "No bundle identifier found");
  auto noSupport = services();
  noSupport.applicationSupport = [] { return std::optional<fs::path>(); };
  EXPECT_EQ(now(RemoteConfigEnvironment::live(noSupport).dataFileURL).at(0).error().localizedDescription(),
            "Failed to get application support directory");
  // Without write permission on the parent, the bundle's folder cannot be created. A second bundle
  // name is used because the first one's path already exists.
  fs::permissions(support, fs::perms::owner_read | fs::perms::owner_exec);
  auto readOnly = services("com.corvane.other");
  const auto denied = now(RemoteConfigEnvironment::live(readOnly).dataFileURL).at(0);
  // Restored before any check, since TearDown has to delete the contents of this folder.
  fs::permissions(support, fs::perms::owner_all);
  // Root is not bound by permission bits, so for root the folder is created and denied holds a
  // value. Calling error() on it would then be undefined.
  if (::geteuid() != 0) {
    EXPECT_EQ(denied.error().localizedDescription(),
              "Failed to create directory at path: " + (support / "com.corvane.other").string());
  }
}

TEST_F(RemoteConfigEnvironmentTest, DownloadsWithinTheTimeOutOffTheMainThreadAndDeliversOnIt) {
  const std::string file = dataFile(1, onFeature("new_halvex"));
  // Has to be set before the start effect runs, as that effect is what makes the request.
  server.serve(file, 200, "\"r1\"");
  const auto environment = RemoteConfigEnvironment::live(services());
  const auto client = createClient(environment);
  const auto start = environment.startWithoutDataFile(client, RemoteConfigResourceTimeout{3});
  const auto lines = start.descriptionLines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "▿ receive(on: main, when: immediately)");
  EXPECT_EQ(lines[1], "    ▿ observe(on: global, when: immediately)");
  EXPECT_EQ(lines[2], "        ▿ startWithoutDataFile: (RemoteConfigClient, 3.0) -> Effect<RemoteConfigStartEvent>");

  const auto events = delivered(start, 1);
  ASSERT_EQ(events.size(), 1u);
  // The event carries the served bytes unchanged, which lets the caller save the file exactly as
  // it was downloaded.
  EXPECT_EQ(events[0], RemoteConfigStartEvent::dataFile(file));

  // The client now answers from the file it has just downloaded, and does so before run returns.
  // The map pairs a feature's name with its variables as JSON text.
  const auto features = now(environment.getEnabledFeatures(client, RemoteConfigAttributes("user-1", false, "macos", "1.0")));
  EXPECT_EQ(features.at(0), (FeatureMap{{"new_halvex", R"({"v":1})"}}));
  // Building an effect does nothing by itself; passing it to now runs it and so ends the client.
  now(environment.destroyClient(client));
}

TEST_F(RemoteConfigEnvironmentTest, ASlowServerFailsTheStartWithTheClientsError) {
  server.hold();
  const auto environment = RemoteConfigEnvironment::live(services());
  const auto client = createClient(environment);
  // The limit of 0.05 seconds runs out while the server holds its reply, so the one event to
  // arrive has to be an error.
  const auto events = delivered(environment.startWithoutDataFile(client, RemoteConfigResourceTimeout{0.05}), 1);
  // Released ahead of the assertions, because a failing ASSERT returns from the test at once and
  // would leave the server holding.
  server.release();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(text(events[0]).rfind("error(", 0), 0u) << text(events[0]);
  now(environment.destroyClient(client));
}

TEST_F(RemoteConfigEnvironmentTest, ASavedFileTheClientRefusesIsSetAsideAndTheNextDownloadReplacesIt) {
  const auto environment = RemoteConfigEnvironment::live(services());
  const auto url = *now(environment.dataFileURL).at(0);
  const fs::path rejected = url.string() + ".rejected";
  // Saving does not check the contents: these bytes are stored without complaint, and the client
  // is the one to refuse them later.
  ASSERT_TRUE(now(environment.saveDataFile(url, "{corrupt")).at(0).has_value());

  // A failure that says nothing about the file leaves it where it is.
  const RemoteConfigClient none{[] { return std::shared_ptr<platform::featureflags::Client>(); }};
  EXPECT_EQ(now(environment.startWithDataFile(none, "{corrupt")).at(0),
            RemoteConfigStartEvent::error(shared::RuntimeError::description("Client not initialized")));
  EXPECT_TRUE(fs::exists(url));

  const auto client = createClient(environment);
  // The operation is given the bytes and not a path, yet it moves the file. It works out the
  // location from its own services, so the bytes passed in should be those of the saved file.
  const auto refused = now(environment.startWithDataFile(client, "{corrupt"));
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(text(refused[0]).rfind("error(", 0), 0u) << text(refused[0]);
  EXPECT_FALSE(fs::exists(url));
  // The refused bytes are kept under the new name, not deleted.
  EXPECT_EQ(readAll(rejected), "{corrupt");
  now(environment.destroyClient(client));

  // The next launch finds no saved file, downloads one and saves it.
  const std::string file = dataFile(2, onFeature("new_halvex"));
  server.serve(file);
  // A new client over the same folder plays the part of the next launch.
  const auto next = createClient(environment);
  EXPECT_FALSE(now(environment.loadDataFile(url)).at(0).has_value());
  const auto events = delivered(environment.startWithoutDataFile(next, RemoteConfigResourceTimeout{3}), 1);
  ASSERT_EQ(events.size(), 1u);
  // Alternative 0 of the start event is the downloaded file. The start operation does not save it;
  // the caller has to.
  ASSERT_TRUE(now(environment.saveDataFile(url, std::get<0>(events[0]).value)).at(0).has_value());
  EXPECT_EQ(readAll(url), file);
  now(environment.destroyClient(next));

  // And the launch after that starts from it.
  const auto third = createClient(environment);
  // A start from saved bytes answers with started and no file, so the caller can tell that there
  // is nothing new to save.
  EXPECT_EQ(now(environment.startWithDataFile(third, readAll(url))).at(0), RemoteConfigStartEvent::started());
  EXPECT_TRUE(fs::exists(url));
  now(environment.destroyClient(third));
}

TEST_F(RemoteConfigEnvironmentTest, AFifoAsTheDataFileFailsTheLoadAtOnceAndAnOversizedFileIsReadOnlyToItsBound) {
  const auto environment = RemoteConfigEnvironment::live(services());
  const auto url = *now(environment.dataFileURL).at(0);
  const auto cannotLoad = Result<DataFile>(std::unexpected(shared::RuntimeError::description("Failed to load data from contents of file")));

  // Loaded on another thread: a load that blocks fails the test, and a writer then releases it.
  ASSERT_EQ(::mkfifo(url.c_str(), 0600), 0);
  // Opening a FIFO for reading normally waits for a writer. The load runs on its own thread so
  // that the test can notice the wait and end it.
  auto loading = std::async(std::launch::async, [&] { return now(environment.loadDataFile(url)).at(0); });
  if (loading.wait_for(5s) != std::future_status::ready) {
    ADD_FAILURE() << "the FIFO held up the load";
    // A non-blocking open for writing fails at once if no reader is waiting, so this cannot hang.
    // If one is waiting, the open lets it go on and the close gives it end of file. Without that,
    // get() below would wait forever.
    const int writer = ::open(url.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) ::close(writer);
  }
  EXPECT_EQ(loading.get(), cannotLoad);
  // The path has to be free before a regular file can be written there.
  fs::remove(url);

  // A file of 8 MiB loads as one byte past the client's bound, which the client refuses; the
  // file is then set aside as any refused file is.
  const std::size_t bound = platform::featureflags::DataFile::kMaxBytes;
  std::ofstream(url, std::ios::binary) << std::string(8 * bound, ' ');
  const auto loaded = now(environment.loadDataFile(url)).at(0);
  ASSERT_TRUE(loaded.has_value());
  // With a bound of 1,048,576 bytes this is 1,048,577: enough for the client to see that the file
  // is too large, without reading the other seven megabytes.
  EXPECT_EQ(loaded->size(), bound + 1);
  const auto client = createClient(environment);
  const auto refused = now(environment.startWithDataFile(client, *loaded));
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_NE(text(refused[0]).find("larger than 1 MiB"), std::string::npos) << text(refused[0]);
  EXPECT_FALSE(fs::exists(url));
  // The file on disk is moved whole. Had the loaded bytes been written out instead, the size would
  // be bound + 1.
  EXPECT_EQ(fs::file_size(url.string() + ".rejected"), 8 * bound);
  now(environment.destroyClient(client));

  // A link in its place is not followed.
  const fs::path elsewhere = support / "elsewhere";
  // The target is a well-formed data file, so the failure below can come only from the link and
  // not from the contents.
  std::ofstream(elsewhere) << dataFile(1, onFeature("x"));
  fs::create_symlink(elsewhere, url);
  EXPECT_EQ(now(environment.loadDataFile(url)).at(0), cannotLoad);
}

TEST_F(RemoteConfigEnvironmentTest, TheListenerReportsItsIdAndEachNewFileOnTheMainThread) {
  const auto environment = RemoteConfigEnvironment::live(services());
  auto fake = std::make_shared<FakeClient>();
  const auto client = RemoteConfigClient::over(fake);
  std::vector<RemoteConfigUpdateEvent> out;
  // Run by hand and not through delivered, whose vector would be gone after the first output. This
  // effect goes on emitting for as long as the listener is registered.
  environment.startListeningForUpdates(client).run([&out](RemoteConfigUpdateEvent event) { out.push_back(event); });
  while (out.empty() && loop->waitForTask(5s)) loop->runUntilIdle();
  // Emitted only after the first output has arrived, because by then the listener is registered
  // and the file cannot be missed.
  fake->emitDataFile("new file");
  while (out.size() < 2 && loop->waitForTask(5s)) loop->runUntilIdle();
  ASSERT_EQ(out.size(), 2u);
  // Alternative 0 is the notification id, which has to come before any file.
  EXPECT_EQ(std::get<0>(out[0]).value, 1);
  EXPECT_EQ(out[1], RemoteConfigUpdateEvent::dataFile("new file"));

  now(environment.destroyClient(client));
  // Destroying the handle both removes the listeners and closes the client, once each.
  EXPECT_EQ(fake->removeAllListenersCalls, 1);
  EXPECT_EQ(fake->closeCalls, 1);

  // A registration that fails is reported as an error event; the effect does not just stay silent.
  fake->listenerRegistrationFails = true;
  EXPECT_EQ(delivered(environment.startListeningForUpdates(client), 1).at(0),
            RemoteConfigUpdateEvent::error(shared::RuntimeError::description("Failed to add data file changed listener")));
}

TEST_F(RemoteConfigEnvironmentTest, AHandleWithoutAClientAnswersEmptyAndNotInitialized) {
  const auto environment = RemoteConfigEnvironment::live(services());
  const RemoteConfigClient none{[] { return std::shared_ptr<platform::featureflags::Client>(); }};
  const auto notInitialized = shared::RuntimeError::description("Client not initialized");
  // The operations that start something report the missing client as an error, delivered on main
  // like their other outputs.
  EXPECT_EQ(delivered(environment.startListeningForUpdates(none), 1).at(0), RemoteConfigUpdateEvent::error(notInitialized));
  EXPECT_EQ(delivered(environment.startWithoutDataFile(none, RemoteConfigResourceTimeout{3}), 1).at(0),
            RemoteConfigStartEvent::error(notInitialized));
  // The map is empty but is still emitted, so whoever waits for the features gets an answer.
  // Tracking and destroying emit nothing.
  EXPECT_EQ(now(environment.getEnabledFeatures(none, RemoteConfigAttributes("u", false, "macos", "1"))).at(0), FeatureMap{});
  EXPECT_TRUE(now(environment.track(none, app::root::AppInstanceId{"u"}, RemoteConfigEvent::reportErrorToastButtonTapped)).empty());
  EXPECT_TRUE(now(environment.destroyClient(none)).empty());
}

TEST_F(RemoteConfigEnvironmentTest, AFeatureWhoseVariablesCannotBeReadIsLeftOut) {
  const auto environment = RemoteConfigEnvironment::live(services());
  auto fake = std::make_shared<FakeClient>();
  fake->features = {"a", "broken", "textless", "b"};
  // Two ways to be unreadable: for "broken" the lookup fails, and for "textless" it succeeds
  // without a text. Neither may spoil the result for "a" and "b".
  fake->variables = {{"a", std::optional<std::string>("{\"x\":1}")},
                     {"broken", std::unexpected(platform::featureflags::Error{})},
                     {"textless", std::optional<std::string>()},
                     {"b", std::optional<std::string>("{}")}};
  const auto client = RemoteConfigClient::over(fake);
  EXPECT_EQ(now(environment.getEnabledFeatures(client, RemoteConfigAttributes("u", false, "macos", "1"))).at(0),
            (FeatureMap{{"a", "{\"x\":1}"}, {"b", "{}"}}));
  fake->features.clear();
  // No features still gives one output, an empty map.
  EXPECT_EQ(now(environment.getEnabledFeatures(client, RemoteConfigAttributes("u", false, "macos", "1"))).at(0), FeatureMap{});

  // The enum value turns into the event key that the service knows, and the app instance id is
  // passed as the user.
  now(environment.track(client, app::root::AppInstanceId{"user-7"}, RemoteConfigEvent::reportErrorToastButtonTapped));
  ASSERT_EQ(fake->tracked.size(), 1u);
  EXPECT_EQ(fake->tracked[0].eventKey, "report_error_toast_button_tapped");
  EXPECT_EQ(fake->tracked[0].user, "user-7");
}

}  // namespace
