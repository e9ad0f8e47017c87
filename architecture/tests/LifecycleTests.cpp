/*
 * Checks a reducer that creates a resource on start, keeps it in an optional state once available
 * arrives, and gives it up on stop. The fixture supplies create and destroy effects that hand out
 * numbered handles and record the destroyed numbers. One test drives the cycle through a store,
 * another calls reduce directly so that state changes can be seen apart from running the effects.
 * A last test combines two pulled-back reducers and checks that an action for one leaves the other
 * untouched.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "architecture/Architecture.h"

namespace {

using namespace architecture;

// A resource handle that counts how many live.
struct RemoteConfigClient {
  // Equality compares the pointers, not the numbers behind them, so two clients made separately
  // differ even when both hold 1.
  std::shared_ptr<int> handle;
  friend bool operator==(const RemoteConfigClient&, const RemoteConfigClient&) = default;
};

}  // namespace

ARCHITECTURE_DISPLAY_NAME("RemoteConfigClient", RemoteConfigClient);

namespace {

using Action = LifecycleAction<Unit, RemoteConfigClient>;
using ClientState = std::optional<RemoteConfigClient>;
using Lines = std::vector<std::string>;

// Both lambdas capture this, so a Fixture has to stay at its address and outlive the reducer and
// any effect made from it.
struct Fixture {
  int created = 0;
  std::vector<int> destroyed;
  Reducer<ClientState, Action, Unit> reducer = Reducer<ClientState, Action, Unit>::lifecycle(
      [this](Unit) {
        // The number is taken when the effect runs, so describing a create effect without running
        // it uses up no number.
        return Effect<RemoteConfigClient>::named({}, "createClient(_:_:)", [this](const auto& callback) {
          callback(RemoteConfigClient{std::make_shared<int>(++created)});
        });
      },
      [this](RemoteConfigClient client) {
        return Effect<Never>::named({*client.handle}, "destroyClient(_:)",
                                    [this, id = *client.handle](const auto&) { destroyed.push_back(id); });
      });
};

TEST(Lifecycle, StartCreatesThroughTheStoreAndStopDestroys) {
  Fixture fixture;
  Store<ClientState, Action> store(std::nullopt, fixture.reducer, Unit{});
  // The create effect calls back synchronously, so its available action has already filled the
  // state when send returns.
  store.send(Action::start({}));
  ASSERT_TRUE(store.getState());
  EXPECT_EQ(*store.getState()->handle, 1);
  store.send(Action::stop());
  EXPECT_FALSE(store.getState());
  EXPECT_EQ(fixture.destroyed, std::vector<int>{1});
}

TEST(Lifecycle, ReducerEdgeCases) {
  Fixture fixture;
  ClientState state;

  EXPECT_EQ(fixture.reducer.reduce(state, Action::stop(), {}), Effect<Action>::none());
  EXPECT_FALSE(state);

  const auto first = RemoteConfigClient{std::make_shared<int>(1)};
  EXPECT_EQ(fixture.reducer.reduce(state, Action::available(first), {}), Effect<Action>::none());
  EXPECT_EQ(state, first);

  // A second resource replaces the first without destroying it; the first is only released.
  std::weak_ptr<int> firstHandle = first.handle;
  EXPECT_EQ(fixture.reducer.reduce(state, Action::available(RemoteConfigClient{std::make_shared<int>(2)}), {}),
            Effect<Action>::none());
  EXPECT_EQ(*state->handle, 2);
  EXPECT_TRUE(fixture.destroyed.empty());

  // Start while holding a resource creates another and leaves the state alone.
  const auto start = fixture.reducer.reduce(state, Action::start({}), {});
  EXPECT_EQ(start.descriptionLines(),
            (Lines{"▿ map(LifecycleAction<(), RemoteConfigClient>)", "    ▿ createClient: () -> Effect<RemoteConfigClient>"}));
  EXPECT_EQ(*state->handle, 2);

  const auto stop = fixture.reducer.reduce(state, Action::stop(), {});
  EXPECT_FALSE(state);  // cleared in the reduction, before the destroy effect runs
  EXPECT_EQ(stop.descriptionLines(),
            (Lines{"▿ map(LifecycleAction<(), RemoteConfigClient>)", "    ▿ destroyClient: (2) -> Effect<Never>"}));
  EXPECT_TRUE(fixture.destroyed.empty());
  // The effect carries 2 by value, so it still records the right number although the state is
  // already empty.
  stop.run([](Action) {});
  EXPECT_EQ(fixture.destroyed, std::vector<int>{2});
  // With the state cleared, another stop finds nothing to destroy, so 2 is not recorded twice.
  EXPECT_EQ(fixture.reducer.reduce(state, Action::stop(), {}), Effect<Action>::none());
}

// Two features side by side: the left counts, the right appends text.
TEST(SideBySide, EachSideSeesOnlyItsOwnActionsStateAndEnvironment) {
  int leftRuns = 0;
  const Reducer<int, int, int> left([&](int& s, const int& a, const int& step) {
    ++leftRuns;
    s += a * step;
    return Effect<int>::none();
  });
  const Reducer<std::string, std::string, std::string> right(
      [](std::string& s, const std::string& a, const std::string& suffix) {
        s += a + suffix;
        return Effect<std::string>::none();
      });
  using State = Both<int, std::string>;
  using Action = Either<int, std::string>;
  using Env = Both<int, std::string>;
  const auto both = Reducer<State, Action, Env>::combine({
      left.pullback(&State::left, Action::leftPath(), &Env::left),
      right.pullback(&State::right, Action::rightPath(), &Env::right),
  });
  State state{1, "a"};
  const Env environment{10, "!"};
  (void)both.reduce(state, Action::right("b"), environment);
  EXPECT_EQ(state.left, 1);
  EXPECT_EQ(state.right, "ab!");
  EXPECT_EQ(leftRuns, 0);
  (void)both.reduce(state, Action::left(2), environment);
  // 1 + 2 * 10 = 21, with the 10 taken from the left half of the environment.
  EXPECT_EQ(state.left, 21);
  EXPECT_EQ(state.right, "ab!");
}

}  // namespace
