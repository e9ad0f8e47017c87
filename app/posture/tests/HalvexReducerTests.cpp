/*
 * Tests the rebuild of the posture record, from the first update to the available record. Some
 * tests call a reducer directly and look at the state it changes and the effect it returns; others
 * run a Store, which feeds the emitted actions back until nothing is left. A rebuild starts
 * fifteen collections, each raises its flag when its value is stored, and the record is complete
 * once all flags are up. The dependencies come from a scoped current environment with scripted
 * operations, and the clock is fixed by the fixture. Actions and states are compared by their
 * printed form.
 */
#include "app/posture/HalvexReducer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "architecture/Store.h"
#include "halvex/model/MetadataClock.h"
#include "shared/Config.h"

namespace app::posture {
namespace {

using architecture::Effect;
using Record = halvex::Halvex_v2;

template <class T>
std::vector<T> emitted(const Effect<T>& effect) {
  std::vector<T> out;
  // Refers to a local vector, so the effect has to finish emitting before run returns.
  effect.run([&](T value) { out.push_back(std::move(value)); });
  return out;
}

// Actions as their printed form (the record has no equality of its own).
std::vector<std::string> texts(const std::vector<HalvexAction>& actions) {
  std::vector<std::string> out;
  for (const auto& action : actions) out.push_back(architecture::describe(action));
  return out;
}

// A dependency record whose posture operations are `halvex`; the rest is the live record, which
// the posture feature never reads.
shell::LegacyEnvironment recordWith(HalvexEnvironment halvex) {
  shell::LegacyEnvironment record = shell::LegacyEnvironment::live();
  // Only this member is replaced, so a test controls exactly what the feature reads.
  record.halvex = std::move(halvex);
  return record;
}

// Fixed values for every posture operation, with the live labels.
HalvexEnvironment scripted() {
  // Operations not set below keep the fake's behaviour. The five set here deliver at once, which
  // lets a whole rebuild finish within one send.
  HalvexEnvironment env = HalvexEnvironment::fake();
  env.getModel = Effect<std::string>::named({}, "getModel(_:run:)", [](const Effect<std::string>::Callback& deliver) { deliver("Box-1"); });
  env.getUsername = Effect<std::string>::named({}, "getUsername(_:run:)", [](const Effect<std::string>::Callback& deliver) { deliver("ada"); });
  env.isUserAdmin = Effect<bool>::named({}, "isUserAdmin(_:run:)", [](const Effect<bool>::Callback& deliver) { deliver(true); });
  env.getHostName = Effect<std::string>::named({}, "getHostName(_:run:)", [](const Effect<std::string>::Callback& deliver) { deliver("desk"); });
  env.getHardwareUUID = Effect<std::optional<std::string>>::named(
      {}, "getHardwareUUID(_:run:)",
      [](const Effect<std::optional<std::string>>::Callback& deliver) { deliver(std::optional<std::string>("U-1")); });
  return env;
}

// A fixed completion time, so that the record's lastUpdated can be compared exactly.
const auto kCompleted = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));

class HalvexReducerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The clock is shared by the process, so TearDown has to reset it or the fixed time would
    // reach later tests.
    halvex::MetadataClock::set([] { return kCompleted; });
  }
  void TearDown() override { halvex::MetadataClock::reset(); }

  // The state travels with the app instance id, which a new record copies into its authenticator
  // part.
  static HalvexPair pair(HalvexState state) { return HalvexPair{std::move(state), root::AppInstanceId("id-7")}; }
};

// Covers the joining that the security software request relies on: no pair before both sides have
// a value, then one for each further value.
TEST(Zip, PairsTheLatestOfBothSidesInOrderWhicheverSideCompletesIt) {
  // Each side emits once: one pair, when the second emits.
  const auto once = architecture::zip(Effect<int>::value(1), Effect<std::string>::value("a"));
  EXPECT_EQ(emitted(once), (std::vector<std::tuple<int, std::string>>{{1, "a"}}));
  EXPECT_EQ(once.tree().value, "zip");
  ASSERT_EQ(once.tree().children().size(), 2u);
  // The children keep the order of the arguments, which the tree comparisons in later tests depend
  // on.
  EXPECT_EQ(once.tree().children()[0], Effect<int>::value(1).tree());

  // The first side emits twice after the second has emitted: two pairs, each with its newest value.
  std::function<void(int)> firstSide;
  // Keeps the callback instead of calling it, so the test decides when the first side emits.
  Effect<int> first([&](const Effect<int>::Callback& deliver) { firstSide = deliver; });
  const auto joined = architecture::zip(first, Effect<std::string>::value("b"));
  std::vector<std::tuple<int, std::string>> pairs;
  joined.run([&](auto value) { pairs.push_back(value); });
  // The second side has already delivered "b" during run, but one value alone makes no pair.
  EXPECT_TRUE(pairs.empty());
  firstSide(1);
  firstSide(2);
  // "b" was emitted once and is used twice: the zip keeps the latest value of a side and doesn't
  // consume it.
  EXPECT_EQ(pairs, (std::vector<std::tuple<int, std::string>>{{1, "b"}, {2, "b"}}));

  // A side that never emits: nothing.
  EXPECT_TRUE(emitted(architecture::zip(Effect<int>::none(), Effect<int>::value(3))).empty());
}

// Drives the main reducer alone through unavailable, updating and available, without the
// collection steps. Effects are inspected and not fed back, so each move of the state is caused by
// the action given here.
TEST_F(HalvexReducerTest, MainReducerStateMachine) {
  // Installs the scripted record as the current environment until the end of the scope;
  // shell::Current() below reads it.
  shell::ScopedCurrent current(recordWith(scripted()));
  const auto& main = halvexMainReducer();
  const auto env = shell::Current();

  // unavailable + update: a fresh record with the fixed fields, all flags down, fifteen requests.
  HalvexPair state = pair(HalvexState::unavailable());
  // The reducer changes `state` in place and returns the requests as an effect, so both have to be
  // checked.
  const auto fanOut = main.reduce(state, HalvexAction::update(), env);
  // This pointer and the references taken from it look into `state`. They have to be read before a
  // later action replaces the case.
  const auto* running = std::get_if<PC<"updating", std::tuple<Record, HalvexUpdates>>>(&state.one);
  ASSERT_NE(running, nullptr);
  const Record& fresh = std::get<0>(running->value);
  EXPECT_EQ(fresh.authenticator.version, shared::configValue(shared::ConfigKey::XCCONFIG_APP_VERSION));
  EXPECT_EQ(fresh.authenticator.appInstanceId, "id-7");
  EXPECT_TRUE(fresh.authenticator.profiles.empty());
  EXPECT_EQ(fresh.hardware.manufacturer, "Apple");
  EXPECT_EQ(fresh.os.platform, Record::OS::Platform::macos);
  // A default HalvexUpdates has all flags down, so equal text means that nothing counts as
  // collected yet.
  EXPECT_EQ(architecture::describe(std::get<1>(running->value)), architecture::describe(HalvexUpdates{}));
  EXPECT_EQ(state.two, root::AppInstanceId("id-7"));

  // The requests go out one by one in declaration order (disks before FileVault), merged right.
  const auto requests = emitted(fanOut);
  ASSERT_EQ(requests.size(), 15u);
  // Comparing the index checks which collection is addressed, not its payload. Software is first,
  // so disks are at 4 and FileVault at 5.
  EXPECT_EQ(requests[4].index(), HalvexAction(PC<"disks", DisksCollection>{DisksCollection::update()}).index());
  EXPECT_EQ(requests[5].index(), HalvexAction(PC<"fileVault", FileVaultCollection>{FileVaultCollection::update()}).index());
  EXPECT_EQ(fanOut.tree().value, "merge");
  // The merges nest to the right: the first child is a single request and the second holds the
  // remaining fourteen.
  EXPECT_EQ(fanOut.tree().children()[1].value, "merge");
  EXPECT_EQ(fanOut.tree().children()[0],
            Effect<HalvexAction>::value(HalvexAction(PC<"software", SoftwareCollection>{SoftwareCollection::update()})).tree());

  // update while updating: nothing moves.
  const HalvexPair before = state;
  EXPECT_EQ(main.reduce(state, HalvexAction::update(), env), Effect<HalvexAction>::none());
  // The printed form covers the whole pair, so a change in any printed field would show up here.
  EXPECT_EQ(architecture::describe(state), architecture::describe(before));

  // A collection action with a flag still down: nothing.
  const HalvexAction model = HalvexAction(PC<"model", ModelCollection>{ModelCollection::available("x")});
  // The value "x" isn't stored either: writing a member is the work of the collection's own step,
  // which isn't part of this reducer.
  EXPECT_EQ(main.reduce(state, model, env), Effect<HalvexAction>::none());
  EXPECT_EQ(architecture::describe(state), architecture::describe(before));

  // Every flag up: the next collection action completes the record with a renewed metadata.
  auto& updates = std::get<1>(std::get_if<PC<"updating", std::tuple<Record, HalvexUpdates>>>(&state.one)->value);
  // flags() gives references to the flags, so the fold writes straight into the state. The test
  // raises them itself because no step runs here.
  std::apply([](auto&... flag) { ((flag = true), ...); }, updates.flags());
  // Any collection action triggers the check for completion; `done` is the one a step sends after
  // storing its value.
  const auto done = main.reduce(state, HalvexAction(PC<"model", ModelCollection>{ModelCollection::done()}), env);
  const auto* available = std::get_if<PC<"available", Record>>(&state.one);
  ASSERT_NE(available, nullptr);
  // The time comes from the clock fixed in SetUp, which shows that the metadata was renewed on
  // completion.
  EXPECT_EQ(available->value.metadata.lastUpdated, kCompleted);
  EXPECT_TRUE(available->value.metadata.properties.empty());
  // The finished record is also sent out as an action, so that others can pick it up.
  EXPECT_EQ(done, Effect<HalvexAction>::value(HalvexAction::halvexUpdated(available->value)));

  // available: collection actions and halvexUpdated change nothing; update starts again.
  const HalvexPair finished = state;
  EXPECT_EQ(main.reduce(state, model, env), Effect<HalvexAction>::none());
  EXPECT_EQ(main.reduce(state, HalvexAction::halvexUpdated(Record::default_()), env), Effect<HalvexAction>::none());
  EXPECT_EQ(architecture::describe(state), architecture::describe(finished));
  // A second rebuild asks for the same fifteen requests, so its effect equals the first one.
  EXPECT_EQ(main.reduce(state, HalvexAction::update(), env), fanOut);
  EXPECT_NE((std::get_if<PC<"updating", std::tuple<Record, HalvexUpdates>>>(&state.one)), nullptr);
}

// Runs a complete rebuild through a Store. All operations deliver at once, so the state can be
// read right after send.
TEST_F(HalvexReducerTest, ImmediateValuesFinishInsideTheSendWithOneRecord) {
  shell::ScopedCurrent current(recordWith(scripted()));
  std::vector<Record> published;
  // Record what the feature publishes by watching the actions through a wrapping reducer.
  HalvexReducer watching([&published, inner = makeHalvexReducer()](HalvexPair& s, const HalvexAction& action,
                                                                   const shell::LegacyEnvironment& env) {
    // The action is only noted here and then passed on, so the wrapped feature behaves as it would
    // alone.
    if (const auto* updated = std::get_if<PC<"halvexUpdated", Record>>(&action)) published.push_back(updated->value);
    // The effect has to be returned as it is, because the store gets the follow-up actions from
    // it.
    return inner.reduce(s, action, env);
  });
  architecture::Store<HalvexPair, HalvexAction> watched(pair(HalvexState::unavailable()), watching, shell::Current());
  watched.send(HalvexAction::update());

  const HalvexPair end = watched.getState();
  const auto* available = std::get_if<PC<"available", Record>>(&end.one);
  ASSERT_NE(available, nullptr);
  // Many `done` actions pass through, but only the one that finds all flags up publishes. After it
  // the state is available, where collection actions change nothing.
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(architecture::describe(published[0]), architecture::describe(available->value));
  EXPECT_EQ(available->value.hardware.model, "Box-1");
  EXPECT_EQ(available->value.os.user.username, "ada");
  EXPECT_EQ(available->value.os.user.admin, true);
  EXPECT_EQ(available->value.hardware.uuid, "U-1");
  // The id from the state's second half is still in the finished record.
  EXPECT_EQ(available->value.authenticator.appInstanceId, "id-7");
  EXPECT_EQ(available->value.metadata.lastUpdated, kCompleted);
  EXPECT_TRUE(available->value.os.network.has_value());
}

// One operation holds back its answer, so the rebuild stays open across two sends until the test
// supplies the model.
TEST_F(HalvexReducerTest, AStepThatAnswersLaterKeepsTheRebuildRunningAndUpdateIgnored) {
  HalvexEnvironment env = scripted();
  // Declared before the environment that refers to it, because the operation writes the store's
  // callback into this variable when it runs.
  std::function<void(std::string)> answerModel;
  env.getModel = Effect<std::string>::named({}, "getModel(_:run:)",
                                            [&](const Effect<std::string>::Callback& deliver) { answerModel = deliver; });
  shell::ScopedCurrent current(recordWith(env));
  architecture::Store<HalvexPair, HalvexAction> store(pair(HalvexState::unavailable()), makeHalvexReducer(),
                                                      shell::Current());
  store.send(HalvexAction::update());
  const auto waiting = store.getState();
  // The other fourteen collections have answered, so the model's flag alone keeps the state in
  // updating.
  ASSERT_NE((std::get_if<PC<"updating", std::tuple<Record, HalvexUpdates>>>(&waiting.one)), nullptr);
  store.send(HalvexAction::update());
  // The second update neither starts a new record nor clears the values already collected.
  EXPECT_EQ(architecture::describe(store.getState()), architecture::describe(waiting));

  ASSERT_TRUE(answerModel);
  // Calling the kept callback sends the value into the store, and the step, its `done` and the
  // completion all follow within this call.
  answerModel("Late-2");
  const auto end = store.getState();
  const auto* available = std::get_if<PC<"available", Record>>(&end.one);
  ASSERT_NE(available, nullptr);
  EXPECT_EQ(available->value.hardware.model, "Late-2");
}

// Checks a single collection step by calling the combined reducer directly. Its effects aren't fed
// back, so `done` and `available` can be examined one at a time.
TEST_F(HalvexReducerTest, StepsDropValuesOutsideARebuildAndRerunOnUpdate) {
  shell::ScopedCurrent current(recordWith(scripted()));
  const HalvexReducer feature = makeHalvexReducer();
  const auto env = shell::Current();

  // A value while available: nothing changes, no done.
  HalvexPair state = pair(HalvexState::available(Record::default_()));
  const HalvexPair before = state;
  // A late value that arrives after completion is dropped, so a finished record isn't altered
  // afterwards.
  EXPECT_TRUE(emitted(feature.reduce(state, HalvexAction(PC<"model", ModelCollection>{ModelCollection::available("x")}), env)).empty());
  EXPECT_EQ(architecture::describe(state), architecture::describe(before));

  // Within a rebuild: two values overwrite and answer done twice; update lowers the flag and
  // keeps the member; done changes nothing.
  state = pair(HalvexState::updating(Record::default_(), HalvexUpdates{}));
  // Looks the member up in `state` at each call, since a reduce may replace what an earlier
  // pointer referred to. It needs the updating case; otherwise get_if returns null.
  auto modelOf = [&] { return std::get<0>(std::get_if<PC<"updating", std::tuple<Record, HalvexUpdates>>>(&state.one)->value).hardware.model; };
  auto flagOf = [&] { return std::get<1>(std::get_if<PC<"updating", std::tuple<Record, HalvexUpdates>>>(&state.one)->value).isModelUpdated; };
  const HalvexAction done(PC<"model", ModelCollection>{ModelCollection::done()});
  // A value needs no request before it: the second one replaces the first and is confirmed again.
  for (const char* value : {"one", "two"}) {
    const auto effect = feature.reduce(state, HalvexAction(PC<"model", ModelCollection>{ModelCollection::available(value)}), env);
    EXPECT_EQ(texts(emitted(effect)), texts({done}));
    EXPECT_EQ(modelOf(), value);
    EXPECT_TRUE(flagOf());
  }
  const auto rerun = feature.reduce(state, HalvexAction(PC<"model", ModelCollection>{ModelCollection::update()}), env);
  // Lowering the flag is what makes the record wait for the new answer.
  EXPECT_FALSE(flagOf());
  EXPECT_EQ(modelOf(), "two");
  // The scripted "Box-1" is only in the returned effect. As nothing feeds it back, the state still
  // holds "two".
  EXPECT_EQ(texts(emitted(rerun)), texts({HalvexAction(PC<"model", ModelCollection>{ModelCollection::available("Box-1")})}));
  const HalvexPair mid = state;
  EXPECT_TRUE(emitted(feature.reduce(state, done, env)).empty());
  EXPECT_EQ(architecture::describe(state), architecture::describe(mid));
}

// Compares the structure of the request: nested zips, a map to the info, a map to the step's
// action and a map to the feature's action.
TEST_F(HalvexReducerTest, SecuritySoftwareRequestHasThreeLayers) {
  shell::ScopedCurrent current(recordWith(scripted()));
  const HalvexReducer feature = makeHalvexReducer();
  HalvexPair state = pair(HalvexState::updating(Record::default_(), HalvexUpdates{}));
  const auto effect = feature.reduce(
      state, HalvexAction(PC<"securitySoftware", SecuritySoftwareCollection>{SecuritySoftwareCollection::update()}),
      shell::Current());
  // Find the step's own tree under the combination's merges and the pullback's embedding map.
  const HalvexEnvironment& env = shell::Current().halvex;
  // Built only for its tree and never run. The first map can therefore ignore its input and return
  // an empty info, as only the nesting and labels matter.
  const auto expected =
      architecture::zip(env.getFirewallInfo,
                        architecture::zip(env.getXProtectInfo, architecture::zip(env.getMRTInfo, env.isGateKeeperEnabled)))
          .map([](const auto&) { return SecuritySoftwareInfo{}; })
          .map([](SecuritySoftwareInfo info) { return SecuritySoftwareCollection::available(std::move(info)); })
          .map([](SecuritySoftwareCollection step) { return HalvexAction(PC<"securitySoftware", SecuritySoftwareCollection>{std::move(step)}); });
  const auto lines = effect.descriptionLines();
  const auto want = expected.descriptionLines();
  // The step's effect appears whole inside the combined one.
  std::string all, needle;
  for (const auto& line : lines) all += line + "\n";
  // The indentation is cut off because the same subtree sits deeper in the combined effect than
  // alone. The marker must be in each line, as substr would throw on a position of npos.
  for (const auto& line : want) needle += line.substr(line.find("▿")) + "\n";
  std::string flat;
  for (const auto& line : lines) flat += line.substr(line.find("▿")) + "\n";
  // The lines have to appear next to each other and in order, so a missing or additional layer in
  // between would fail the search.
  EXPECT_NE(flat.find(needle), std::string::npos) << all;
  // Pins the firewall as the first side of the outer zip, independent of the expected tree built
  // above.
  EXPECT_NE(flat.find("▿ zip\n▿ getFirewallInfo"), std::string::npos) << all;
  // The four sources emit once each, so the nested zips yield one action.
  ASSERT_EQ(emitted(effect).size(), 1u);
}

// The shared reducer keeps the operations that were current when it was first asked for. That
// makes the first call in the process decisive, which is why the other tests build their own with
// makeHalvexReducer().
TEST_F(HalvexReducerTest, TheFeatureKeepsTheOperationsItWasBuiltWith) {
  {
    // Ends with the inner block, so the later environment is installed after the reducer already
    // exists.
    shell::ScopedCurrent first(recordWith(scripted()));
    (void)halvexReducer();  // built now, with the scripted model
  }
  HalvexEnvironment other = scripted();
  other.getModel = Effect<std::string>::named({}, "getModel(_:run:)",
                                              [](const Effect<std::string>::Callback& deliver) { deliver("Other"); });
  shell::ScopedCurrent second(recordWith(other));
  architecture::Store<HalvexPair, HalvexAction> store(pair(HalvexState::unavailable()), halvexReducer(),
                                                      shell::Current());
  store.send(HalvexAction::update());
  const auto end = store.getState();
  const auto* available = std::get_if<PC<"available", Record>>(&end.one);
  ASSERT_NE(available, nullptr);
  // The current environment would answer "Other"; "Box-1" shows that the operations were taken at
  // construction.
  EXPECT_EQ(available->value.hardware.model, "Box-1");
}

// Runs the real operations of the machine, so the values can't be known and only the final case
// and the JSON form are checked.
TEST_F(HalvexReducerTest, LiveRebuildOnThisMachineEndsAvailableInsideTheSend) {
  // Undoes the fixed time of SetUp so that the record is stamped by the normal clock.
  halvex::MetadataClock::reset();
  shell::ScopedCurrent current(recordWith(HalvexEnvironment::live()));
  architecture::Store<HalvexPair, HalvexAction> store(pair(HalvexState::unavailable()), makeHalvexReducer(),
                                                      shell::Current());
  store.send(HalvexAction::update());
  const auto end = store.getState();
  const auto* available = std::get_if<PC<"available", Record>>(&end.one);
  // Holds only if all live operations answer before send returns; one that answered later would
  // leave the state in updating.
  ASSERT_NE(available, nullptr);
  const auto json = available->value.toJSONString();
  ASSERT_TRUE(json.has_value());
  // The text has to be readable by the record's own parser; the values aren't compared with the
  // original.
  EXPECT_TRUE(Record::fromJSONString(*json).has_value());
  std::printf("%s\n", json->c_str());
}

}  // namespace
}  // namespace app::posture
