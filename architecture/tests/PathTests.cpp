/*
 * Exercises the paths that connect a child's state, actions and environment to its parent's. Key
 * paths read and write part of a struct, through a member pointer or a getter and setter pair;
 * case paths extract the payload of one variant case and embed it again, yielding no value for
 * another case. Both compose with appending, and the tests check the composed result. The last
 * test lifts one reducer with different kinds of environment function and tells them apart by the
 * state it leaves.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>

#include "Fixtures.h"
#include "architecture/Architecture.h"

namespace {

using namespace architecture;
using fixtures::CardAction;
using fixtures::HomeAction;

struct Inner {
  int value = 0;
};
struct Outer {
  Inner inner;
  int first = 0;
  int second = 0;
};

TEST(KeyPath, MemberPathsComposeAndChangeInPlace) {
  const WritableKeyPath<Outer, Inner> toInner(&Outer::inner);
  const auto toValue = toInner.appending(WritableKeyPath<Inner, int>(&Inner::value));
  Outer outer;
  // set writes 3 through both members and modify multiplies it in place, giving 30.
  toValue.set(outer, 3);
  toValue.modify(outer, [](int& v) { v *= 10; });
  EXPECT_EQ(outer.inner.value, 30);
  EXPECT_EQ(toValue.get(outer), 30);
}

TEST(KeyPath, GetterSetterPairAssemblesAPartAndWritesItBackOnce) {
  int sets = 0;
  const WritableKeyPath<Outer, Tuple2<int, int>> pair(
      [](const Outer& o) { return Tuple2<int, int>{o.first, o.second}; },
      [&](Outer& o, Tuple2<int, int> p) {
        ++sets;
        o.first = p.one;
        o.second = p.two;
      });
  Outer outer;
  // modify hands the lambda an assembled copy, so the change reaches outer through a single setter
  // call, which also writes first back unchanged.
  pair.modify(outer, [](Tuple2<int, int>& p) { p.two = 7; });
  EXPECT_EQ(outer.second, 7);
  EXPECT_EQ(sets, 1);
  // Composed behind a member path, the setter still runs once per change.
  const auto twoOfPair = pair.appending(WritableKeyPath<Tuple2<int, int>, int>(&Tuple2<int, int>::two));
  // Setting one half needs the pair read first and then written back whole, which takes the setter
  // count from 1 to 2.
  twoOfPair.set(outer, 9);
  EXPECT_EQ(outer.second, 9);
  EXPECT_EQ(sets, 2);
}

TEST(CasePath, ComposedPairsExtractAndEmbedThroughBothCases) {
  // Three steps lead from HomeAction to Indexed<CardAction> to CardAction to the string. The
  // middle step drops the index when extracting and puts 0 in when embedding, so an index other
  // than 0 would not survive a round trip.
  const auto renameInCard = casePath<HomeAction, HomeAction::Card>()
                                .appending(CasePath<Indexed<CardAction>, CardAction>(
                                    [](const Indexed<CardAction>& i) -> std::optional<CardAction> { return i.value; },
                                    [](CardAction a) { return Indexed<CardAction>{0, std::move(a)}; }))
                                .appending(casePath<CardAction, CardAction::Rename>());
  const HomeAction embedded = renameInCard.embed("Work");
  EXPECT_EQ(describe(embedded), "card(Indexed(index: 0, value: rename(\"Work\")))");
  EXPECT_EQ(renameInCard.extract(embedded), std::optional<std::string>("Work"));
  // Refresh fails at the first step; the card action below passes the first two and fails at the
  // last, as its case is deleteTapped.
  EXPECT_EQ(renameInCard.extract(HomeAction(HomeAction::Refresh{})), std::nullopt);
  const HomeAction otherCardCase(HomeAction::Card{Indexed<CardAction>{0, CardAction(CardAction::DeleteTapped{})}});
  EXPECT_EQ(renameInCard.extract(otherCardCase), std::nullopt);

  // A case without a payload carries the empty tuple.
  const auto refresh = casePath<HomeAction, HomeAction::Refresh>();
  EXPECT_EQ(refresh.extract(HomeAction(HomeAction::Refresh{})), std::optional<Unit>(Unit{}));
  EXPECT_EQ(refresh.embed({}), HomeAction(HomeAction::Refresh{}));
}

struct Services {
  std::string log = "log";
  std::string camera = "camera";
};

TEST(Environment, EveryFormOfEnvironmentFunctionReachesTheChild) {
  const Reducer<int, int, std::string> child([](int& state, const int&, const std::string& environment) {
    // Storing the length of the string shows which environment arrived: "camera" gives 6, "log!" 4
    // and "log" 3.
    state = static_cast<int>(environment.size());
    return Effect<int>::none();
  });
  const auto identity = casePath<Either<int, Unit>, Either<int, Unit>::LeftCase>();
  struct Row {
    const char* form;
    Reducer<int, Either<int, Unit>, Services> reducer;
    int expected;
  };
  // The state path maps an int to itself, so the pullbacks differ only in their last argument. The
  // lambda in the third row is generic and names no parameter type, so environment<Services>
  // states it.
  const Row rows[] = {
      {"member pointer", child.pullback(WritableKeyPath<int, int>([](const int& s) { return s; }, [](int& s, int v) { s = v; }),
                                        identity, &Services::camera),
       6},
      {"function with a concrete parameter",
       child.pullback(WritableKeyPath<int, int>([](const int& s) { return s; }, [](int& s, int v) { s = v; }), identity,
                      [](const Services& s) { return s.log + "!"; }),
       4},
      {"environment<Parent>(generic function)",
       child.pullback(WritableKeyPath<int, int>([](const int& s) { return s; }, [](int& s, int v) { s = v; }), identity,
                      environment<Services>([](const auto& s) -> const std::string& { return s.log; })),
       3},
  };
  for (const auto& row : rows) {
    int state = 0;
    (void)row.reducer.reduce(state, Either<int, Unit>::left(1), Services{});
    EXPECT_EQ(state, row.expected) << row.form;
  }
  const auto same = child.pullback(WritableKeyPath<int, int>([](const int& s) { return s; }, [](int& s, int v) { s = v; }),
                                   identity, sameEnvironment);
  int state = 0;
  (void)same.reduce(state, Either<int, Unit>::left(1), std::string("twelve chars"));
  EXPECT_EQ(state, 12);
}

}  // namespace
