/*
 * Checks how reducers are built from smaller ones: combined in order, pulled back to a parent, run
 * for one element of a list or on an optional state, and wrapped with logging. Many tests start
 * from cardReducer, call reduce on a local state, and then look at the state, the returned
 * effect's description or its outputs. A mismatch is expected to return exactly Effect::none and
 * leave the state alone, which differs from a matched action whose child has nothing to do.
 * Because reduce only returns an effect, a test can examine it before running it.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "Fixtures.h"
#include "architecture/Architecture.h"

namespace {

using namespace architecture;
using fixtures::CardAction;
using fixtures::CardState;
using fixtures::Environment;
using fixtures::HomeAction;
using fixtures::HomeState;
using Lines = std::vector<std::string>;

// Sends the effect's synchronous outputs to a list, for inspection.
template <class A>
std::vector<A> outputs(const Effect<A>& effect) {
  std::vector<A> out;
  // The lambda holds out by reference, so the effect must make its calls before run returns; a
  // later call would write to a vector that no longer exists.
  effect.run([&](A a) { out.push_back(std::move(a)); });
  return out;
}

// Acts as a save that succeeds at once: the effect hands back the name and map turns it into a
// renamed action holding a Profile, the success side of the expected.
Effect<CardAction> saveName(const std::string& name) {
  return Effect<std::string>::named({name}, "saveName(_:run:)", [name](const auto& callback) { callback(name); })
      .map([](std::string saved) { return CardAction(CardAction::Renamed{fixtures::Profile{std::move(saved)}}); });
}

// Just rename changes the state and has an effect; the renamed action that comes back falls
// through to none, so a store would not loop.
const Reducer<CardState, CardAction, Environment> cardReducer(
    [](CardState& state, const CardAction& action, const Environment&) -> Effect<CardAction> {
      if (const auto* rename = std::get_if<CardAction::Rename>(&action)) {
        state.profile.name = rename->value;
        ++state.renames;
        return saveName(rename->value);
      }
      return Effect<CardAction>::none();
    });

const CardAction deleteTapped{CardAction::DeleteTapped{}};
CardAction rename(std::string name) { return CardAction(CardAction::Rename{std::move(name)}); }
HomeAction card(std::int64_t index, CardAction action) {
  return HomeAction(HomeAction::Card{Indexed<CardAction>{index, std::move(action)}});
}
const HomeAction refresh{HomeAction::Refresh{}};

using IntReducer = Reducer<int, int, Unit>;

TEST(Reducer, CombineOfNothingReturnsNoneAndLeavesTheState) {
  int state = 4;
  EXPECT_EQ(IntReducer::combine({}).reduce(state, 1, {}), Effect<int>::none());
  EXPECT_EQ(state, 4);
}

TEST(Reducer, CombineOfOneKeepsTheLeadingNone) {
  IntReducer quiet([](int&, const int&, const Unit&) { return Effect<int>::none(); });
  int state = 0;
  // combine starts from none and merges each result onto it, so a single quiet reducer yields
  // merge(none, none), which prints two nodes and is not equal to a bare none.
  const auto effect = IntReducer::combine({quiet}).reduce(state, 1, {});
  EXPECT_EQ(effect.descriptionLines(), (Lines{"▿ Effect.none", "▿ Effect.none"}));
  EXPECT_NE(effect, Effect<int>::none());
}

TEST(Reducer, CombineRunsInOrderOnTheSameStateAndMergesLeftToRight) {
  std::vector<std::string> seen;
  // Each reducer sees what the one before it left: 3 doubles to 6, adding 10 gives 16, and
  // doubling again gives 32.
  IntReducer doubler([&](int& s, const int&, const Unit&) {
    seen.push_back("double sees " + std::to_string(s));
    s *= 2;
    return Effect<int>::value(1);
  });
  IntReducer adder([&](int& s, const int& a, const Unit&) {
    seen.push_back("add sees " + std::to_string(s));
    s += a;
    return Effect<int>::value(2);
  });
  int state = 3;
  const auto effect = IntReducer::combine({doubler, adder, doubler}).reduce(state, 10, {});
  EXPECT_EQ(state, 32);
  EXPECT_EQ(seen, (Lines{"double sees 3", "add sees 6", "double sees 16"}));
  // merge(merge(merge(none, e1), e2), e3)
  const auto e1 = Effect<int>::value(1);
  const auto e2 = Effect<int>::value(2);
  using E = Effect<int>;
  // Effects compare by structure, so the nesting matters here as well as the outputs; the last
  // operand is e1 again because doubler runs twice.
  EXPECT_EQ(effect, E::merge(E::merge(E::merge(E::none(), e1), e2), e1));
  EXPECT_EQ(outputs(effect), (std::vector<int>{1, 2, 1}));
}

TEST(Reducer, PullbackThatDoesNotMatchReturnsExactlyNoneAndTouchesNothing) {
  int environmentCalls = 0;
  int getterCalls = 0;
  int setterCalls = 0;
  const WritableKeyPath<HomeState, CardState> firstCard(
      [&](const HomeState& home) {
        ++getterCalls;
        return home.cards.at(0);
      },
      [&](HomeState& home, CardState value) {
        ++setterCalls;
        home.cards.at(0) = std::move(value);
      });
  const auto cardCase = casePath<HomeAction, HomeAction::Card>().appending(CasePath<Indexed<CardAction>, CardAction>(
      [](const Indexed<CardAction>& i) -> std::optional<CardAction> { return i.value; },
      [](CardAction a) { return Indexed<CardAction>{0, std::move(a)}; }));
  const auto home = cardReducer.pullback(firstCard, cardCase, [&](const Environment& e) {
    ++environmentCalls;
    return e;
  });

  HomeState state{.cards = {CardState{}}, .refreshes = 0};
  EXPECT_EQ(home.reduce(state, refresh, Environment{}), Effect<HomeAction>::none());
  EXPECT_EQ(environmentCalls + getterCalls + setterCalls, 0);

  // A matched action whose child returns none still gets its map node, and the setter runs once.
  const auto effect = home.reduce(state, card(0, deleteTapped), Environment{});
  // deleteTapped matches the path, so the child's none is wrapped in map and the card is written
  // back although nothing in it changed.
  EXPECT_EQ(effect.descriptionLines(), (Lines{"▿ map(HomeAction)", "    ▿ Effect.none"}));
  EXPECT_NE(effect, Effect<HomeAction>::none());
  EXPECT_EQ(setterCalls, 1);
  EXPECT_EQ(getterCalls, 1);
  EXPECT_EQ(environmentCalls, 1);

  (void)home.reduce(state, card(0, rename("Work")), Environment{});
  EXPECT_EQ(setterCalls, 2);
  EXPECT_EQ(state.cards[0].profile.name, "Work");
}

struct Root {
  struct Initialized {
    CardState card;
  };
};

struct RootState : std::variant<Case<"initializing">, Case<"onInitialized", Root::Initialized>> {
  using variant::variant;
  using Initializing = Case<"initializing">;
  using OnInitialized = Case<"onInitialized", Root::Initialized>;
};

struct RootAction : std::variant<Case<"onInitialized", CardAction>> {
  using variant::variant;
  using OnInitialized = Case<"onInitialized", CardAction>;
};

}  // namespace

ARCHITECTURE_DISPLAY_NAME("Initialized", Root::Initialized);
// The display name need not follow the type's name: descriptions of RootAction effects read
// map(AppAction).
ARCHITECTURE_DISPLAY_NAME("AppAction", RootAction);

namespace {

TEST(Reducer, PullbackAlongAStateCaseRunsOnlyInThatCase) {
  const Reducer<Root::Initialized, CardAction, Environment> running(
      [](Root::Initialized& s, const CardAction& a, const Environment& e) { return cardReducer.reduce(s.card, a, e); });
  const auto app = running.pullback(casePath<RootState, RootState::OnInitialized>(),
                                    casePath<RootAction, RootAction::OnInitialized>(), sameEnvironment);

  RootState state(RootState::Initializing{});
  const RootAction action(RootAction::OnInitialized{rename("Home")});
  // The action matches but the state is in the other case, so the child is skipped and the state
  // stays initializing.
  EXPECT_EQ(app.reduce(state, action, Environment{}), Effect<RootAction>::none());
  EXPECT_TRUE(std::holds_alternative<RootState::Initializing>(state));

  state = RootState(RootState::OnInitialized{});
  const auto effect = app.reduce(state, action, Environment{});
  EXPECT_EQ(std::get<RootState::OnInitialized>(state).value.card.profile.name, "Home");
  EXPECT_EQ(effect.tree().value, "map(AppAction)");
  EXPECT_EQ(outputs(effect),
            std::vector<RootAction>{RootAction(RootAction::OnInitialized{CardAction(CardAction::Renamed{fixtures::Profile{"Home"}})})});
}

TEST(Reducer, ForEachRunsTheElementAtTheIndexAndDropsIndicesOutsideTheList) {
  const auto home = cardReducer.forEach(&HomeState::cards, casePath<HomeAction, HomeAction::Card>(), sameEnvironment);
  HomeState state{.cards = {CardState{}, CardState{}}, .refreshes = 0};
  const HomeState before = state;
  // For a list of two, 2 is the first index past the end and -1 lies before the start.
  for (std::int64_t index : {std::int64_t{2}, std::int64_t{-1}}) {
    EXPECT_EQ(home.reduce(state, card(index, rename("x")), Environment{}), Effect<HomeAction>::none()) << index;
    EXPECT_EQ(state, before);
  }
  const auto effect = home.reduce(state, card(1, rename("Second")), Environment{});
  EXPECT_EQ(state.cards[1].renames, 1);
  EXPECT_EQ(state.cards[0], CardState{});
  EXPECT_EQ(outputs(effect),
            std::vector<HomeAction>{card(1, CardAction(CardAction::Renamed{fixtures::Profile{"Second"}}))});
}

TEST(Reducer, ForEachThroughAGetterAndSetterLeavesTheListAloneForAnIndexOutside) {
  int sets = 0;
  const WritableKeyPath<HomeState, std::vector<CardState>> cards(
      [](const HomeState& home) { return home.cards; },
      [&](HomeState& home, std::vector<CardState> list) {
        ++sets;
        home.cards = std::move(list);
      });
  const auto home = cardReducer.forEach(cards, casePath<HomeAction, HomeAction::Card>(), sameEnvironment);
  HomeState state{.cards = {CardState{}}, .refreshes = 0};
  EXPECT_EQ(home.reduce(state, card(1, rename("x")), Environment{}), Effect<HomeAction>::none());
  // An index outside the list must not cause a write-back, even of an unchanged copy; index 0
  // below causes exactly one.
  EXPECT_EQ(sets, 0);
  (void)home.reduce(state, card(0, rename("x")), Environment{});
  EXPECT_EQ(sets, 1);
  EXPECT_EQ(state.cards[0].profile.name, "x");
}

TEST(Reducer, ForEachEmbedsLateOutputsWithTheIndexTheActionCarried) {
  std::function<void(CardAction)> later;
  const Reducer<CardState, CardAction, Unit> slowCard([&](CardState&, const CardAction&, const Unit&) {
    // Keeping the callback lets the test deliver the output after run has returned and the list
    // has changed.
    return Effect<CardAction>([&](const auto& callback) { later = callback; });
  });
  const auto home = slowCard.forEach(&HomeState::cards, casePath<HomeAction, HomeAction::Card>(), sameEnvironment);
  HomeState state{.cards = {CardState{}, CardState{}, CardState{}}, .refreshes = 0};
  std::vector<HomeAction> delivered;
  home.reduce(state, card(2, deleteTapped), Unit{}).run([&](HomeAction a) { delivered.push_back(a); });
  state.cards.erase(state.cards.begin());  // an element before it leaves the list
  later(deleteTapped);
  // The card that was at 2 now sits at 1, yet the output still says 2: the index is a position
  // fixed when the action was reduced, not an identity that follows the element.
  EXPECT_EQ(delivered, std::vector<HomeAction>{card(2, deleteTapped)});
}

TEST(Reducer, IndexedComparesIndexFirst) {
  EXPECT_EQ((Indexed<int>{1, 5}), (Indexed<int>{1, 5}));
  EXPECT_NE((Indexed<int>{1, 5}), (Indexed<int>{2, 5}));
  EXPECT_NE((Indexed<int>{1, 5}), (Indexed<int>{1, 6}));
}

TEST(Reducer, OptionalRunsOnlyOnAPresentStateAndAddsNoNode) {
  const auto optionalCard = cardReducer.optional();
  std::optional<CardState> state;
  EXPECT_EQ(optionalCard.reduce(state, rename("x"), Environment{}), Effect<CardAction>::none());
  EXPECT_FALSE(state);
  state = CardState{};
  // Equality with a plain saveName("x") shows that optional wraps nothing around the child's
  // effect, unlike a pullback, which adds a map node.
  EXPECT_EQ(optionalCard.reduce(state, rename("x"), Environment{}), saveName("x"));
  EXPECT_EQ(state->profile.name, "x");
}

// Stands in for the app's global dependency record, whose logging is read anew for every action.
std::function<Effect<Never>(const std::string&)> currentLogInfo;

TEST(Reducer, LogActionsMergesTheLogEffectBeforeTheActionsOwnEffect) {
  std::vector<std::string> firstLog;
  std::vector<std::string> secondLog;
  const auto logTo = [](std::vector<std::string>& sink) {
    return [&sink](const std::string& text) {
      // text is copied into the effect, but sink is a reference, so the vector must outlive both
      // the effect and the global that holds this function.
      return Effect<Never>::named({"other", text}, "logInfo(_:_:)", [&sink, text](const auto&) { sink.push_back(text); });
    };
  };
  currentLogInfo = logTo(firstLog);
  // The lambda looks currentLogInfo up for each action, so replacing the global later also
  // redirects this reducer.
  const auto logged = cardReducer.logActions([](const std::string& text) { return currentLogInfo(text); });

  CardState state;
  const auto effect = logged.reduce(state, CardAction(CardAction::Export{fixtures::Code{"123"}}), Environment{});
  // The log effect comes first in the merge, under a map node that gives it the CardAction output
  // type; cardReducer has no effect for export, hence the trailing none.
  EXPECT_EQ(effect.descriptionLines(),
            (Lines{"▿ map(CardAction)", "    ▿ logInfo: (other, export(\"<redacted>\")) -> Effect<Never>", "▿ Effect.none"}));
  EXPECT_TRUE(firstLog.empty());  // rendered during the reduction, written only when run
  effect.run([](CardAction) {});
  EXPECT_EQ(firstLog, Lines{"export(\"<redacted>\")"});

  currentLogInfo = logTo(secondLog);
  logged.reduce(state, deleteTapped, Environment{}).run([](CardAction) {});
  EXPECT_EQ(firstLog.size(), 1u);
  EXPECT_EQ(secondLog, Lines{"deleteTapped"});
  // The stored function refers to a vector local to this test, so it is cleared before that vector
  // goes away.
  currentLogInfo = nullptr;
}

}  // namespace
