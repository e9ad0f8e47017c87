/*
 * Tests the remote-configuration reducer against fake operations that answer at once and write
 * what they do to a journal. World holds the answers and the journal, and the fake environment
 * refers to it, so a test sets the answers, reduces an action, runs the effect and compares the
 * journal. The first group reduces single actions and records what they emit without sending it
 * back. The start-up group feeds emitted actions back in, so one start runs the whole chain from
 * making a client to ready flags. The last test checks decoding alone.
 */
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "app/services/RemoteConfigReducer.h"
#include "app/shell/LegacyEnvironment.h"
#include "architecture/ValueText.h"

namespace {

using namespace app::services;
using architecture::Effect;
using architecture::Never;
using shared::RuntimeError;
using Action = RemoteConfigAction;
template <class T>
using Result = std::expected<T, RuntimeError>;

// What the fake operations give, and the journal of every operation run, log line written and
// action emitted, in order.
struct World {
  // Operations, log lines and emitted actions share one list, so a test can check their order
  // relative to each other.
  std::vector<std::string> journal;
  Result<std::filesystem::path> url = std::filesystem::path("/data/remoteConfigDataFile");
  // These defaults describe a launch that goes well: the location is known, a saved file of 11
  // bytes loads, and the client starts from it.
  Result<DataFile> loaded = DataFile("{\"saved\":1}");
  // Emitted in one go as soon as listening starts. An empty list means a listener that registers
  // and says nothing.
  std::vector<RemoteConfigUpdateEvent> updates;
  RemoteConfigStartEvent startWith = RemoteConfigStartEvent::started();
  std::optional<RemoteConfigStartEvent> startWithout;  // nothing: the download never ends
  FeatureMap enabled{{"new_halvex", "{}"}};
  // A default-constructed Result<void> is a success, so saving works unless a test says otherwise.
  Result<void> saved;
  // Counted by the create and destroy operations that StartUpTest installs. The environment below
  // has neither of them, so both counts stay 0 in the single-action tests.
  int clients = 0;
  int destroyed = 0;
};

// The operations keep a reference to the world and read it when they run, not when they are built.
// A test may therefore change the answers after the environment is made, but the world must
// outlive it.
RemoteConfigLocalEnvironment fakeEnvironment(World& world) {
  // Takes no argument, so it is an effect itself, where the operations below are functions that
  // return one.
  auto dataFileURL = Effect<Result<std::filesystem::path>>::named({}, "dataFileURL", [&world](const auto& out) {
    world.journal.push_back("dataFileURL");
    out(world.url);
  });
  auto loadDataFile = [&world](const std::filesystem::path& url) {
    return Effect<Result<DataFile>>::named({url}, "loadDataFile(_:)", [&world, url](const auto& out) {
      world.journal.push_back("loadDataFile " + url.string());
      out(world.loaded);
    });
  };
  auto saveDataFile = [&world](const std::filesystem::path& url, const DataFile& bytes) {
    return Effect<Result<void>>::named({url}, "saveDataFile(_:_:)", [&world, url, bytes](const auto& out) {
      world.journal.push_back("saveDataFile " + url.string() + " " + bytes);
      out(world.saved);
    });
  };
  auto startListeningForUpdates = [&world](const RemoteConfigClient&) {
    return Effect<RemoteConfigUpdateEvent>::named({}, "startListeningForUpdates(_:)", [&world](const auto& out) {
      world.journal.push_back("startListeningForUpdates");
      for (const auto& event : world.updates) out(event);
    });
  };
  auto startWithDataFile = [&world](const RemoteConfigClient&, const DataFile& bytes) {
    return Effect<RemoteConfigStartEvent>::named({}, "startWithDataFile(_:_:)", [&world, bytes](const auto& out) {
      world.journal.push_back("startWithDataFile " + bytes);
      out(world.startWith);
    });
  };
  auto startWithoutDataFile = [&world](const RemoteConfigClient&, const RemoteConfigResourceTimeout& timeout) {
    return Effect<RemoteConfigStartEvent>::named({}, "startWithoutDataFile(_:_:)", [&world, timeout](const auto& out) {
      // The cast to int keeps the journal text short: a timeout of 3.0 is written as "3", where
      // to_string on the double gives "3.000000".
      world.journal.push_back("startWithoutDataFile " + std::to_string(static_cast<int>(timeout.rawValue)));
      // Without a value the effect runs, leaves its journal line and emits nothing, like a
      // download still under way.
      if (world.startWithout) out(*world.startWithout);
    });
  };
  auto getEnabledFeatures = [&world](const RemoteConfigClient&, const RemoteConfigAttributes& attributes) {
    return Effect<FeatureMap>::named({}, "getEnabledFeatures(_:_:)", [&world, attributes](const auto& out) {
      world.journal.push_back("getEnabledFeatures " + attributes.appInstanceId);
      out(world.enabled);
    });
  };
  // Makes one log operation per level. The level is put in front of the text, so the journal shows
  // whether a line went to the default or the error log.
  const auto log = [&world](std::string level) {
    return [&world, level](app::shell::LogCategory category, const std::string& text) {
      return Effect<Never>::named({category, text}, "log(_:_:)", [&world, level, category, text](const auto&) {
        // Sits in the fake so that it covers each line logged through this environment without a
        // check in the tests.
        EXPECT_EQ(category, app::shell::LogCategory::remoteConfig);
        world.journal.push_back(level + ": " + text);
      });
    };
  };
  // Passed by position, so the order must follow the order in which RemoteConfigLocalEnvironment
  // expects its operations. The two log entries have the same type, and swapping them would still
  // compile.
  return RemoteConfigLocalEnvironment{std::move(dataFileURL), loadDataFile,     saveDataFile,
                                      startListeningForUpdates, startWithDataFile, startWithoutDataFile,
                                      getEnabledFeatures,        log("default"),    log("error")};
}

// One handle is enough for the table, as the fake operations ignore which client they are given.
const auto client = RemoteConfigClient::over(std::make_shared<platform::featureflags::FakeClient>());
// The features are off but their keys are set. This is what building from empty maps gives, as
// opposed to a default Features, whose keys are nil.
const std::string noFlags =
    "Features(explicitToastErrorCopy: Feature(key: explicitToastErrorCopy, session: false, latest: false), "
    "newHalvex: Feature(key: newHalvex, session: false, latest: false), "
    "trustedAuthentication: Feature(key: trustedAuthentication, session: false, latest: false))";

template <class T>
Action make(T payload) {
  return Action(std::move(payload));
}
template <architecture::CaseName Name, class P>
Action act(P payload) {
  // Chooses the case by its name, whereas make lets the type of the payload decide.
  return Action::make<Name>(std::move(payload));
}

struct RemoteConfigReducerTest : ::testing::Test {
  World world;
  // Initialised after world, which it refers to. Members are built in declaration order, so these
  // two must not change places.
  RemoteConfigLocalEnvironment environment = fakeEnvironment(world);
  // The reducer works on the state, reached as pair.one, together with the attributes. The id
  // "instance" comes back in the journal as "getEnabledFeatures instance".
  RemoteConfigPair pair{RemoteConfigState{}, RemoteConfigAttributes("instance", false, "linux", "1.0")};

  // Reduces one action and runs its effect, journalling the actions it emits (not sent back).
  void reduceOnce(const Action& action) {
    // State changes are made during reduce; operations, logs and emitted actions wait until the
    // effect is run on the next line.
    const Effect<Action> effect = remoteConfigReducer().reduce(pair, action, environment);
    effect.run([this](Action out) { world.journal.push_back("-> " + architecture::describe(out)); });
  }
};

// One row per case of the feature's table: the action and the journal its effect leaves, in
// merge order.
TEST_F(RemoteConfigReducerTest, EveryRowRunsItsOperationsLogsAndActionsInOrder) {
  struct Row {
    std::string name;
    Action action;
    // Adjusts the answers or the state for one row. Rows with {} hold an empty function and use
    // the defaults.
    std::function<void(World&, RemoteConfigPair&)> given;
    std::vector<std::string> journal;
  };
  // Seven bytes, which is why the expected actions below show it as <7 bytes>.
  const std::string file = "{\"f\":1}";
  // Two rows show what order to expect. Without a location, the error is logged and
  // flagsReady([:]) comes before the download. With a location but no loadable file, the download
  // is begun first and flagsReady follows its answer, because the fake answers at once.
  const std::vector<Row> rows{
      {"lifecycle start", make(Action::ClientLifecycle{RemoteConfigClientLifecycleAction::start({})}), {}, {}},
      {"lifecycle stop", make(Action::ClientLifecycle{RemoteConfigClientLifecycleAction::stop()}), {}, {}},
      {"lifecycle available",
       make(Action::ClientLifecycle{RemoteConfigClientLifecycleAction::available(client)}),
       [](World& w, RemoteConfigPair&) { w.updates = {RemoteConfigUpdateEvent::notificationId(7)}; },
       {"dataFileURL", "-> dataFileURL(RemoteConfigClient, success(\"/data/remoteConfigDataFile\"))",
        "startListeningForUpdates", "-> serverUpdate(RemoteConfigClient, notificationId(7))"}},
      {"started with a downloaded file",
       act<"clientStared">(std::tuple{client, RemoteConfigStartEvent::dataFile(file)}),
       {},
       {"default: Client started successfully after fetching data file", "getEnabledFeatures instance",
        "-> flagsUpdated(<7 bytes>, [\"new_halvex\": \"{}\"])"}},
      {"started from the saved file",
       act<"clientStared">(std::tuple{client, RemoteConfigStartEvent::started()}),
       {},
       {"default: Client started successfully", "getEnabledFeatures instance", "-> flagsReady([\"new_halvex\": \"{}\"])"}},
      {"start failed",
       act<"clientStared">(std::tuple{client, RemoteConfigStartEvent::error(RuntimeError::description("Timed out"))}),
       {},
       {"error: Timed out", "-> flagsReady([:])"}},
      {"data file found",
       act<"dataFileURL">(std::tuple{client, Result<std::filesystem::path>(std::filesystem::path("/d/f"))}),
       {},
       {"loadDataFile /d/f", "-> dataFileLoaded(RemoteConfigClient, success(<11 bytes>))"}},
      {"data file not found",
       act<"dataFileURL">(std::tuple{client, Result<std::filesystem::path>(std::unexpected(RuntimeError::description("No folder")))}),
       [](World& w, RemoteConfigPair&) { w.startWithout = RemoteConfigStartEvent::started(); },
       {"error: No folder", "-> flagsReady([:])", "startWithoutDataFile 3", "-> clientStared(RemoteConfigClient, started)"}},
      {"data file loaded",
       act<"dataFileLoaded">(std::tuple{client, Result<DataFile>(file)}),
       {},
       {"startWithDataFile " + file, "-> clientStared(RemoteConfigClient, started)"}},
      {"data file not loaded: not logged",
       act<"dataFileLoaded">(std::tuple{client, Result<DataFile>(std::unexpected(RuntimeError::description("gone")))}),
       [](World& w, RemoteConfigPair& p) {
         // Not the default, which the row above shows to be 3, so the 5 in the journal proves that
         // the timeout is read from the state.
         p.one.resourceTimeout = RemoteConfigResourceTimeout{5.0};
         w.startWithout = RemoteConfigStartEvent::error(RuntimeError::description("x"));
       },
       {"startWithoutDataFile 5", "-> clientStared(RemoteConfigClient, error(description(\"x\")))", "-> flagsReady([:])"}},
      {"listener registered",
       act<"serverUpdate">(std::tuple{client, RemoteConfigUpdateEvent::notificationId(7)}),
       {},
       {"default: Listener added with notification Id: 7"}},
      {"changed data file",
       act<"serverUpdate">(std::tuple{client, RemoteConfigUpdateEvent::dataFile(file)}),
       {},
       {"getEnabledFeatures instance", "-> flagsUpdated(<7 bytes>, [\"new_halvex\": \"{}\"])"}},
      {"listener error",
       act<"serverUpdate">(std::tuple{client, RemoteConfigUpdateEvent::error(RuntimeError::description("Client not initialized"))}),
       {},
       {"error: Client not initialized"}},
      {"saved", act<"dataFileSaved">(Result<void>()), {}, {"default: Data file saved"}},
      {"not saved",
       act<"dataFileSaved">(Result<void>(std::unexpected(RuntimeError::description("Disk full")))),
       {},
       {"error: Disk full"}},
      {"save without a location", act<"save">(file), {}, {"error: Failed to unwrap dataFileURL"}},
      {"save", act<"save">(file),
       [](World&, RemoteConfigPair& p) { p.one.dataFileURL = "/d/f"; },
       {"saveDataFile /d/f " + file, "-> dataFileSaved(success(()))"}},
      {"processed", act<"flagsUpdatedAndProcessed">(std::tuple{Features{}, Features{}}), {}, {}},
      {"start", Action::start(), {}, {"-> remoteConfigClientLifecycle(start(()))"}},
      {"stop", Action::stop(), {}, {"-> remoteConfigClientLifecycle(stop)"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Assigned in place and not rebuilt elsewhere: the environment keeps referring to this same
    // object.
    world = World{};
    pair.one = RemoteConfigState{};
    if (row.given) row.given(world, pair);
    // Copied after the row's own preparation, so that what given sets up does not count as a
    // change made by the reducer.
    const RemoteConfigState before = pair.one;
    reduceOnce(row.action);
    EXPECT_EQ(world.journal, row.journal);
    // Storing the location is the one state change in the table. The row is recognised by its
    // name, so renaming it there means renaming it here.
    if (row.name != "data file found") {
      EXPECT_EQ(pair.one, before);
    } else {
      EXPECT_EQ(pair.one.dataFileURL, std::filesystem::path("/d/f"));
    }
  }
}

TEST_F(RemoteConfigReducerTest, FlagsReadySetsEachMapOnceAndLogsTheSameRenderingTwice) {
  // The first ready report fills both the session map and the latest map, as neither has been set
  // yet.
  reduceOnce(Action::flagsReady({{"new_halvex", "{}"}, {"trusted_authentication", "{\"a\":[1]}"}}));
  const auto first = pair.one.config;
  EXPECT_TRUE(first.sessionUpdated && first.latestUpdated);
  EXPECT_TRUE(first.features.newHalvex.session.isEnabled && first.features.newHalvex.latest.isEnabled);
  EXPECT_TRUE(first.features.trustedAuthentication.session.isEnabled);
  EXPECT_FALSE(first.features.explicitToastErrorCopy.latest.isEnabled);
  ASSERT_EQ(world.journal.size(), 2u);
  const std::string session = "default: Session flags ready: ", latest = "default: Latest flags updated: ";
  ASSERT_EQ(world.journal[0].rfind(session, 0), 0u);
  ASSERT_EQ(world.journal[1].rfind(latest, 0), 0u);
  // With the prefixes cut off, the two lines must be the same text, since both maps were filled
  // from the same report.
  EXPECT_EQ(world.journal[0].substr(session.size()), world.journal[1].substr(latest.size()));

  // The second report (a start that failed after the empty one) changes no map.
  world.journal.clear();
  reduceOnce(Action::flagsReady({}));
  // Both maps are already set, so the empty report does not clear them. The two lines are logged
  // all the same.
  EXPECT_EQ(pair.one.config, first);
  EXPECT_EQ(world.journal.size(), 2u);
}

TEST_F(RemoteConfigReducerTest, AnUpdateBeforeTheFirstReadyLeavesTheSessionMapForIt) {
  reduceOnce(act<"flagsUpdated">(std::tuple{DataFile("d"), FeatureMap{{"new_halvex", "{}"}}}));
  // A reference into the state, not a copy, so the checks after the second action below see the
  // new values.
  const auto& config = pair.one.config;
  EXPECT_FALSE(config.sessionUpdated);
  EXPECT_TRUE(config.latestUpdated);
  EXPECT_FALSE(config.features.newHalvex.session.isEnabled);
  EXPECT_TRUE(config.features.newHalvex.latest.isEnabled);
  // The log line comes first, then the request to save the file, here "d" with its single byte,
  // then the notice that carries the flags.
  ASSERT_EQ(world.journal.size(), 3u);
  EXPECT_EQ(world.journal[0].rfind("default: Latest flags updated: ", 0), 0u);
  EXPECT_EQ(world.journal[1], "-> save(<1 bytes>)");
  EXPECT_EQ(world.journal[2].rfind("-> flagsUpdatedAndProcessed(", 0), 0u);

  world.journal.clear();
  // The update has already set the latest map, so this report may fill the session map alone. The
  // two maps end up different: trusted_authentication is in the session and new_halvex in the
  // latest.
  reduceOnce(Action::flagsReady({{"trusted_authentication", "{}"}}));
  EXPECT_TRUE(config.sessionUpdated);
  EXPECT_TRUE(config.features.trustedAuthentication.session.isEnabled);
  EXPECT_FALSE(config.features.trustedAuthentication.latest.isEnabled);  // the latest map stays
  EXPECT_TRUE(config.features.newHalvex.latest.isEnabled);
}

TEST_F(RemoteConfigReducerTest, UpdatesCarryTheOldAndNewFlags) {
  reduceOnce(Action::flagsReady({}));
  // A copy, because the next reduce changes the state in place and the old flags are needed for
  // the comparison.
  const Features before = pair.one.config.features;
  // Reduced by hand and not through reduceOnce, which would turn the actions into text; here they
  // are compared as values.
  const Effect<Action> effect = remoteConfigReducer().reduce(
      pair, act<"flagsUpdated">(std::tuple{DataFile("d"), FeatureMap{{"new_halvex", "{}"}}}), environment);
  std::vector<Action> out;
  effect.run([&out](Action action) { out.push_back(std::move(action)); });
  // The log effect emits no action, so there are two: the save and the notice.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1], act<"flagsUpdatedAndProcessed">(std::tuple{before, pair.one.config.features}));
  // Once the session map is set, an update moves only the latest one, so a flag turned on during a
  // run shows up there alone.
  EXPECT_FALSE(pair.one.config.features.newHalvex.session.isEnabled);
  EXPECT_TRUE(pair.one.config.features.newHalvex.latest.isEnabled);
  EXPECT_NE(before, pair.one.config.features);
}

// The whole feature as the app wires it, with every emitted action sent back at once, as the
// store does.
struct StartUpTest : RemoteConfigReducerTest {
  // Installs the record as the current environment for the life of the test, which is where the
  // combined reducer finds the operations that make and destroy clients. The lambdas in it use the
  // world of the base class, which is already built by now.
  app::shell::ScopedCurrent current{record()};
  RemoteConfigReducer combined = combinedRemoteConfigReducer(RemoteConfigSdkKey{"key"}, DownloadInterval{120});
  std::vector<std::string> sent;

  // Begins with the live record and replaces the two client operations. What the feature does
  // after that goes through the fake environment that send passes to reduce.
  app::shell::LegacyEnvironment record() {
    app::shell::LegacyEnvironment record = app::shell::LegacyEnvironment::live();
    record.remoteConfig.createClient = [this](const RemoteConfigSdkKey& key, const DownloadInterval& interval) {
      return std::function<Effect<RemoteConfigClient>(architecture::Unit)>([this, key, interval](architecture::Unit) {
        return Effect<RemoteConfigClient>([this, key, interval](const auto& out) {
          world.journal.push_back("createClient " + key.rawValue + " " + std::to_string(static_cast<int>(interval.rawValue)));
          ++world.clients;
          // A new fake for each run, so that handles from two starts compare unequal.
          out(RemoteConfigClient::over(std::make_shared<platform::featureflags::FakeClient>()));
        });
      });
    };
    record.remoteConfig.destroyClient = [this](const RemoteConfigClient&) {
      // Counted when the effect is run, so a destroy effect that is built and dropped does not
      // count.
      return Effect<Never>([this](const auto&) { ++world.destroyed; });
    };
    return record;
  }

  // Goes depth first: an emitted action is reduced and its effect run to the end before the effect
  // that emitted it continues. The journal orders checked below follow from this.
  void send(const Action& action) {
    sent.push_back(architecture::describe(action));
    const Effect<Action> effect = combined.reduce(pair, action, environment);
    effect.run([this](Action out) { send(out); });
  }
  bool sentStartingWith(const std::string& prefix) const {
    return std::ranges::any_of(sent, [&](const std::string& s) { return s.rfind(prefix, 0) == 0; });
  }
};

TEST_F(StartUpTest, FromTheSavedDataFile) {
  world.updates = {RemoteConfigUpdateEvent::notificationId(3)};
  send(Action::start());
  // The ten entries are: client created, location, load, start from the file, start logged,
  // features read, session flags, latest flags, listening started, listener id logged. Entries 1
  // to 7 come from the location action, which send follows to its end before listening begins.
  ASSERT_EQ(world.journal.size(), 10u);
  EXPECT_EQ(world.journal[0], "createClient key 120");
  EXPECT_EQ(world.journal[3], "startWithDataFile {\"saved\":1}");
  EXPECT_EQ(world.journal[6].rfind("default: Session flags ready: ", 0), 0u);
  EXPECT_EQ(world.journal[8], "startListeningForUpdates");  // after the flags are ready
  EXPECT_TRUE(pair.one.client.has_value());
  EXPECT_TRUE(pair.one.config.features.newHalvex.session.isEnabled);
  EXPECT_EQ(pair.one.dataFileURL, std::filesystem::path("/data/remoteConfigDataFile"));
}

TEST_F(StartUpTest, WithoutASavedDataFileTheFlagsAreReadyAtOnceAndTheDownloadUpdatesTheLatest) {
  world.loaded = std::unexpected(RuntimeError::description("missing"));
  // The failed load leads to this download. Its file gives flagsUpdated, which sets the latest map
  // and asks for the save; the empty ready report then finds only the session map unset.
  world.startWithout = RemoteConfigStartEvent::dataFile("downloaded");
  send(Action::start());
  // Ready with the empty map comes after the download here only because the fake start is
  // synchronous; the session map is the empty one either way.
  EXPECT_FALSE(pair.one.config.features.newHalvex.session.isEnabled);
  EXPECT_TRUE(pair.one.config.features.newHalvex.latest.isEnabled);
  EXPECT_TRUE(std::ranges::find(world.journal, "saveDataFile /data/remoteConfigDataFile downloaded") != world.journal.end());
  EXPECT_TRUE(std::ranges::find(world.journal, "default: Data file saved") != world.journal.end());
  // A missing saved file is the normal case on a first launch, so its error must not reach the
  // log.
  EXPECT_TRUE(std::ranges::none_of(world.journal, [](const std::string& s) { return s.find("missing") != std::string::npos; }));
}

TEST_F(StartUpTest, WhenTheDownloadFailsTheErrorIsLoggedAndTheMapsStayEmpty) {
  world.loaded = std::unexpected(RuntimeError::description("missing"));
  world.startWithout = RemoteConfigStartEvent::error(RuntimeError::description("Request timed out"));
  send(Action::start());
  EXPECT_TRUE(std::ranges::find(world.journal, "error: Request timed out") != world.journal.end());
  // One report comes from the failed start and one from the missing saved file. Whichever is
  // second changes nothing, because the first has already set both maps.
  EXPECT_EQ(std::ranges::count(sent, std::string("flagsReady([:])")), 2);
  // Empty maps still count as set, so code waiting for the flags can go on after a failed
  // download.
  EXPECT_TRUE(pair.one.config.sessionUpdated && pair.one.config.latestUpdated);
  EXPECT_EQ(architecture::describe(pair.one.config.features), noFlags);
}

TEST_F(StartUpTest, WithoutADataFileLocationTheDownloadedFileIsNotSaved) {
  world.url = std::unexpected(RuntimeError::description("No Application Support"));
  world.startWithout = RemoteConfigStartEvent::dataFile("downloaded");
  send(Action::start());
  const auto ready = std::ranges::find(sent, std::string("flagsReady([:])"));
  const auto started = std::ranges::find_if(sent, [](const std::string& s) { return s.rfind("clientStared", 0) == 0; });
  // Positions in the same vector, so they compare by order. A missing ready report would be the
  // end position and fail here.
  EXPECT_LT(ready, started);  // ready first, then the asynchronous start
  EXPECT_EQ(world.journal[1], "dataFileURL");
  EXPECT_EQ(world.journal[2], "error: No Application Support");
  // The downloaded flags still produce a save action, but the state has no location to save to, so
  // the reducer logs this line and does not run the save operation.
  EXPECT_TRUE(std::ranges::find(world.journal, "error: Failed to unwrap dataFileURL") != world.journal.end());
  EXPECT_TRUE(std::ranges::none_of(world.journal, [](const std::string& s) { return s.rfind("saveDataFile", 0) == 0; }));
  // Having nowhere to store the file does not keep its flags from taking effect for this run.
  EXPECT_TRUE(pair.one.config.features.newHalvex.latest.isEnabled);
}

TEST_F(StartUpTest, ASecondStartReplacesTheClientAndStopDestroysItOnce) {
  send(Action::start());
  // A copy of the handle, as the second start puts another one in the state.
  const auto first = pair.one.client;
  send(Action::start());
  EXPECT_EQ(world.clients, 2);
  ASSERT_TRUE(pair.one.client.has_value());
  EXPECT_NE(*pair.one.client, *first);
  send(Action::stop());
  EXPECT_FALSE(pair.one.client.has_value());
  // The first stop has already emptied the client from the state, so this one finds nothing to
  // destroy and the count stays at 1.
  send(Action::stop());
  EXPECT_EQ(world.destroyed, 1);
}

TEST(DecodeFeature, EntriesDecodeToEnabledOnlyAsWellFormedJSONObjects) {
  // The whole text has to be one JSON object. Spaces around it are accepted, while a trailing
  // character, another JSON kind or a byte that is not UTF-8 leaves the feature off.
  const std::vector<std::pair<std::string, bool>> cases{
      {"{}", true},      {"{\"a\":{\"b\":[1,2]}}", true}, {" { } ", true}, {"", false},   {"{", false},
      {"[]", false},     {"null", false},                 {"1", false},    {"\"{}\"", false}, {"{}x", false},
      {"{\"a\":\"\xff\"}", false},
  };
  for (const auto& [bytes, enabled] : cases) {
    // The bytes go into the session map and the latest map is empty, so the two flags are decided
    // separately, each from its own map.
    const auto feature = decodeFeature<NewHalvex>(FeatureKey::newHalvex, {{"new_halvex", bytes}}, {});
    EXPECT_EQ(feature.session.isEnabled, enabled) << bytes;
    EXPECT_FALSE(feature.latest.isEnabled);
  }
  // Without a key there is nothing to look up, so the feature stays off even though both maps
  // contain an entry for it.
  const auto keyless = decodeFeature<NewHalvex>(std::nullopt, {{"new_halvex", "{}"}}, {{"new_halvex", "{}"}});
  EXPECT_FALSE(keyless.key || keyless.session.isEnabled || keyless.latest.isEnabled);
  const Features features = buildFeatures({{"other", "{}"}}, {{"trusted_authentication", "{}"}});
  // The key is set though neither map mentions the feature. The unknown name "other" is passed
  // over without an error.
  EXPECT_EQ(features.newHalvex.key, FeatureKey::newHalvex);
  EXPECT_FALSE(features.trustedAuthentication.session.isEnabled);
  EXPECT_TRUE(features.trustedAuthentication.latest.isEnabled);
}

}  // namespace
