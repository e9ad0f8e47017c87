#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "architecture/Architecture.h"

namespace {

using namespace architecture;

struct State {
  int count = 0;
  std::optional<int> child;
  std::vector<int> items;
};

struct Action : std::variant<Case<"increment">, Case<"setChild", std::optional<int>>, Case<"incrementTwice">,
                             Case<"noop">, Case<"item", Indexed<int>>> {
  using variant::variant;
  using Increment = Case<"increment">;
  using SetChild = Case<"setChild", std::optional<int>>;
  using IncrementTwice = Case<"incrementTwice">;
  using Noop = Case<"noop">;
  using Item = Case<"item", Indexed<int>>;
};

}  // namespace

ARCHITECTURE_DISPLAY_NAME("Action", Action);

namespace {

const Action increment{Action::Increment{}};
const Action noop{Action::Noop{}};

// A reducer that records every action it applies, into `trace` when given.
Reducer<State, Action, Unit> counter(std::vector<std::string>* trace = nullptr,
                                     std::vector<Action>* received = nullptr) {
  return Reducer<State, Action, Unit>([trace, received](State& state, const Action& action, const Unit&) {
    if (trace) trace->push_back("reduce " + describe(action));
    if (received) received->push_back(action);
    if (std::get_if<Action::Increment>(&action)) ++state.count;
    if (const auto* set = std::get_if<Action::SetChild>(&action)) state.child = set->value;
    if (const auto* item = std::get_if<Action::Item>(&action)) {
      if (item->value.index >= 0 && item->value.index < static_cast<std::int64_t>(state.items.size())) {
        state.items[static_cast<std::size_t>(item->value.index)] += item->value.value;
      }
    }
    if (std::get_if<Action::IncrementTwice>(&action)) {
      return Effect<Action>([trace](const auto& send) {
        if (trace) trace->push_back("effect incrementTwice");
        send(increment);
        send(increment);
      });
    }
    return Effect<Action>::none();
  });
}

Store<State, Action> makeStore(State initial = {}, std::vector<std::string>* trace = nullptr,
                               std::vector<Action>* received = nullptr) {
  return Store<State, Action>(std::move(initial), counter(trace, received), Unit{});
}

TEST(Store, OneSendRunsReduceNotifyLogThenEffectAndNestedSendsDepthFirst) {
  std::vector<std::string> trace;
  auto reducer = counter(&trace).logActions([&](const std::string& text) {
    return Effect<Never>::named({"other", text}, "logInfo(_:_:)",
                                [&trace, text](const auto&) { trace.push_back("log " + text); });
  });
  Store<State, Action> store(State{}, reducer, Unit{});
  auto subscription = store.subscribe([&](const State& s) { trace.push_back("notify " + std::to_string(s.count)); });
  trace.clear();

  store.send(Action(Action::IncrementTwice{}));
  const std::vector<std::string> expected{
      "reduce incrementTwice", "notify 0", "log incrementTwice", "effect incrementTwice",
      "reduce increment",      "notify 1", "log increment",
      "reduce increment",      "notify 2", "log increment",
  };
  EXPECT_EQ(trace, expected);
  EXPECT_EQ(store.getState().count, 2);
}

TEST(Store, SubscribeCallsAtOnceAndCancelEndsTheSubscription) {
  auto store = makeStore(State{.count = 5, .child = {}, .items = {}});
  std::vector<int> seen;
  auto subscription = store.subscribe([&](const State& s) { seen.push_back(s.count); });
  EXPECT_EQ(seen, std::vector<int>{5});
  store.send(increment);
  subscription->cancel();
  subscription->cancel();
  store.send(increment);
  EXPECT_EQ(seen, (std::vector<int>{5, 6}));
}

TEST(Store, DroppedCancellableGetsOnlyTheImmediateCall) {
  auto store = makeStore();
  int calls = 0;
  (void)store.subscribe([&](const State&) { ++calls; });
  store.send(increment);
  EXPECT_EQ(calls, 1);
}

TEST(Store, SubscriptionCancelledDuringAPassIsStillCalledInThatPass) {
  auto store = makeStore();
  int victimCalls = 0;
  std::shared_ptr<Cancellable> victim = store.subscribe([&](const State&) { ++victimCalls; });
  auto killer = store.subscribe([&](const State& s) {
    if (s.count == 1) victim->cancel();
  });
  store.send(increment);  // whichever runs first, the victim is in this pass's snapshot
  EXPECT_EQ(victimCalls, 2);
  store.send(increment);
  EXPECT_EQ(victimCalls, 2);
}

TEST(Store, SubscriptionAddedDuringAPassStartsWithTheNextPass) {
  auto store = makeStore();
  std::vector<int> lateSeen;
  std::shared_ptr<Cancellable> late;
  auto adder = store.subscribe([&](const State& s) {
    if (s.count == 1 && !late) late = store.subscribe([&](const State& t) { lateSeen.push_back(t.count); });
  });
  store.send(increment);
  EXPECT_EQ(lateSeen, std::vector<int>{1});  // the immediate call only
  store.send(increment);
  EXPECT_EQ(lateSeen, (std::vector<int>{1, 2}));
}

TEST(Store, SendDuringTheImmediateCallIsNotToldToThatSubscriber) {
  auto store = makeStore();
  std::vector<int> seen;
  auto subscription = store.subscribe([&](const State& s) {
    seen.push_back(s.count);
    if (s.count == 0) store.send(increment);
  });
  EXPECT_EQ(seen, std::vector<int>{0});
  EXPECT_EQ(store.getState().count, 1);
  store.send(noop);
  EXPECT_EQ(seen, (std::vector<int>{0, 1}));
}

TEST(Store, TwoSubscribersThatSendInOnePassBothApplyAndEveryoneEndsOnTheFinalState) {
  auto store = makeStore();
  std::vector<std::shared_ptr<Cancellable>> subscriptions;
  std::vector<int> last(4, -1);
  for (int i = 0; i < 4; ++i) {
    subscriptions.push_back(store.subscribe([&, i, sent = false](const State& s) mutable {
      last[static_cast<std::size_t>(i)] = s.count;
      if (i < 2 && s.count >= 1 && !sent) {
        sent = true;
        store.send(increment);
      }
    }));
  }
  store.send(increment);
  EXPECT_EQ(store.getState().count, 3);
  EXPECT_EQ(last, (std::vector<int>{3, 3, 3, 3}));
}

TEST(Store, UnchangedStateStillNotifiesButObservationsStayQuiet) {
  auto store = makeStore();
  int notified = 0;
  std::vector<int> observed;
  auto subscription = store.subscribe([&](const State&) { ++notified; });
  auto observation = store.observe(&State::count, [&](int v) { observed.push_back(v); });
  store.send(noop);
  EXPECT_EQ(notified, 2);
  EXPECT_EQ(observed, std::vector<int>{0});
}

TEST(Store, ObservationDeliversFirstValueAndEachChange) {
  auto store = makeStore(State{.count = 0, .child = 1, .items = {}});
  std::vector<std::optional<int>> seen;
  auto observation = store.observe([](const State& s) { return s.child; }, [&](std::optional<int> v) { seen.push_back(v); });
  store.send(Action(Action::SetChild{2}));
  store.send(Action(Action::SetChild{1}));
  store.send(Action(Action::SetChild{1}));
  store.send(Action(Action::SetChild{std::nullopt}));
  store.send(Action(Action::SetChild{std::nullopt}));
  store.send(Action(Action::SetChild{4}));
  const std::vector<std::optional<int>> expected{1, 2, 1, std::nullopt, 4};
  EXPECT_EQ(seen, expected);
}

TEST(Store, ObserverThatSendsBackTheSameValueIsNotToldTwice) {
  auto store = makeStore();
  std::vector<int> seen;
  auto observation = store.observe(&State::count, [&](int v) {
    seen.push_back(v);
    if (v == 1) store.send(noop);  // the nested pass sees count 1 again
  });
  store.send(increment);
  EXPECT_EQ(seen, (std::vector<int>{0, 1}));
}

TEST(Store, OptionalScopeSkipsAbsentChildButStillSends) {
  auto store = makeStore();
  auto child = store.scope([](const State& s) { return s.child; }, [](const Action& a) { return a; });
  std::vector<int> seen;
  auto subscription = child.subscribe([&](const int& v) { seen.push_back(v); });
  EXPECT_TRUE(seen.empty());
  child.send(increment);
  EXPECT_EQ(store.getState().count, 1);
  EXPECT_TRUE(seen.empty());
  store.send(Action(Action::SetChild{7}));
  EXPECT_EQ(seen, std::vector<int>{7});
  EXPECT_EQ(child.getState(), 7);
}

TEST(Store, PlainScopeSeesEveryParentState) {
  auto store = makeStore();
  auto counts = store.scope(&State::count, [](const Unit&) { return increment; });
  std::vector<int> seen;
  auto subscription = counts.subscribe([&](const int& v) { seen.push_back(v); });
  counts.send(Unit{});
  EXPECT_EQ(seen, (std::vector<int>{0, 1}));
  EXPECT_EQ(counts.getState(), 1);
}

TEST(Store, ElementScopeOutsideTheListReceivesNothingAndSendsItsOldIndex) {
  std::vector<Action> received;
  auto store = makeStore(State{.count = 0, .child = {}, .items = {10, 20}}, nullptr, &received);
  auto second = store.scope(&State::items, 1, casePath<Action, Action::Item>());
  auto third = store.scope(&State::items, 2, [](Indexed<int> a) { return Action(Action::Item{a}); });
  std::vector<int> secondSeen;
  int thirdCalls = 0;
  auto s1 = second.subscribe([&](const int& v) { secondSeen.push_back(v); });
  auto s2 = third.subscribe([&](const int&) { ++thirdCalls; });
  second.send(5);
  third.send(1);
  EXPECT_EQ(secondSeen, (std::vector<int>{20, 25, 25}));  // plain subscriptions do not drop repeats
  EXPECT_EQ(thirdCalls, 0);
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[1], Action(Action::Item{Indexed<int>{2, 1}}));
  EXPECT_EQ(store.getState().items, (std::vector<int>{10, 25}));
}

TEST(StoreDeathTest, ReadingAnAbsentOptionalChildStopsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto store = makeStore();
  auto child = store.scope([](const State& s) { return s.child; }, [](const Action& a) { return a; });
  EXPECT_DEATH((void)child.getState(), "child state is absent");
}

TEST(Store, BagKeepsEveryCancellableUntilItIsDestroyed) {
  auto store = makeStore();
  int calls = 0;
  {
    CancellableBag bag;
    for (int i = 0; i < 3; ++i) store.subscribe([&](const State&) { ++calls; })->store(bag);
    EXPECT_EQ(bag.size(), 3u);
    store.send(increment);
    EXPECT_EQ(calls, 6);
  }
  store.send(increment);
  EXPECT_EQ(calls, 6);
}

TEST(Store, AnEffectStillAtWorkKeepsTheStoreAlive) {
  std::function<void(Action)> pending;
  int notified = 0;
  std::shared_ptr<Cancellable> subscription;
  {
    Store<State, Action> store(State{}, Reducer<State, Action, Unit>([&](State& s, const Action& a, const Unit&) {
                                 if (std::get_if<Action::Increment>(&a)) ++s.count;
                                 if (std::get_if<Action::Noop>(&a)) {
                                   return Effect<Action>([&](const auto& send) { pending = send; });
                                 }
                                 return Effect<Action>::none();
                               }),
                               Unit{});
    subscription = store.subscribe([&](const State& s) { notified = s.count; });
    store.send(noop);
  }
  pending(increment);  // every copy of the store is gone; its state and subscribers are not
  EXPECT_EQ(notified, 1);
}

// A form that closes itself from its own store's delivery: its cancel button sends through a
// store scoped twice from the root, the form's observer drops the form (and the scoped store
// with it) and tells the feature it has gone. The send under way, and every store it came
// through, must outlive the form.
TEST(Store, AViewThatDropsItselfDuringItsOwnSendLeavesTheSendSound) {
  std::vector<std::string> trace;
  auto root = makeStore(State{}, &trace);
  struct View {
    Store<int, Action> store;
    std::shared_ptr<Cancellable> watch;
  };
  std::unique_ptr<View> view;
  {
    auto middle = root.scope([](const State& s) { return s; }, [](const Action& a) { return a; });
    view = std::make_unique<View>(
        View{middle.scope([](const State& s) { return s.child; }, [](const Action& a) { return a; }), nullptr});
  }
  view->watch = view->store.subscribe([&](const int& child) {
    if (child != 1 || !view) return;
    view.reset();
    root.send(increment);
  });

  view->store.send(Action(Action::SetChild{1}));
  EXPECT_EQ(view, nullptr);
  EXPECT_EQ(trace, (std::vector<std::string>{"reduce setChild(1)", "reduce increment"}));
  EXPECT_EQ(root.getState().count, 1);
  root.send(increment);  // the root goes on as before
  EXPECT_EQ(root.getState().count, 2);
}

TEST(Store, TupleObservationComparesBothFields) {
  auto store = makeStore();
  std::vector<Tuple2<bool, int>> seen;
  auto observation = store.observe([](const State& s) { return Tuple2<bool, int>{s.count > 1, s.count / 2}; },
                                   [&](const Tuple2<bool, int>& v) { seen.push_back(v); });
  store.send(increment);  // (false, 0) again
  store.send(increment);  // (true, 1)
  store.send(increment);  // (true, 1) again
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen.back(), (Tuple2<bool, int>{true, 1}));
}

}  // namespace

namespace {

TEST(ActionRecord, ComparesActionStateAndEffectByItsTree) {
  using Record = ActionRecord<int, std::string>;
  const auto named = [](const char* label) {
    return Effect<std::string>::named({label}, "op(_:)", [](const auto& callback) { callback("ran"); });
  };
  const Record base{"a", 1, named("x")};
  EXPECT_EQ(base, (Record{"a", 1, Effect<std::string>::named({"x"}, "op(_:)", [](const auto&) {})}));
  EXPECT_NE(base, (Record{"b", 1, named("x")}));
  EXPECT_NE(base, (Record{"a", 2, named("x")}));
  EXPECT_NE(base, (Record{"a", 1, named("y")}));
}

}  // namespace
