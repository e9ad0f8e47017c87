/*
 * Checks effects through three views: the label tree, which decides equality, the printed lines
 * derived from it, and the outputs delivered by running. Most cases build an effect and inspect
 * its tree without running it, so their work closures never execute. The cases that do run effects
 * expect outputs to arrive before run returns.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Fixtures.h"
#include "architecture/Architecture.h"

namespace {

using namespace architecture;
using fixtures::CardAction;
using Lines = std::vector<std::string>;

Effect<std::string> generateUUID() {
  return Effect<std::string>::named({}, "generateUUID()", [](const auto& callback) { callback("uuid"); });
}

// The work never calls back, matching an output type of Never; both arguments still show up in the
// label.
Effect<Never> logInfo(const std::string& category, const std::string& message) {
  return Effect<Never>::named({category, message}, "logInfo(_:_:)", [](const auto&) {});
}

TEST(Effect, WorkedExampleGivesFiveDescriptionLines) {
  // Each operator wraps the effect before it, so the last one applied, map, prints outermost and
  // the source prints deepest, four spaces further in per level.
  const auto x = generateUUID()
                     .observe(Scheduler::global(), Scheduler::When::immediately())
                     .receive(Scheduler::main(), Scheduler::When::immediately());
  // The merge itself has no line, which leaves its two children side by side at depth zero.
  const auto merged = Effect<CardAction>::merge(
      Effect<CardAction>::none(),
      x.map([](std::string name) { return CardAction(CardAction::Rename{std::move(name)}); }));
  const Lines expected{
      "▿ Effect.none",
      "▿ map(CardAction)",
      "    ▿ receive(on: main, when: immediately)",
      "        ▿ observe(on: global, when: immediately)",
      "            ▿ generateUUID: () -> Effect<String>",
  };
  EXPECT_EQ(merged.descriptionLines(), expected);
  // No label here holds a line break, so both views agree.
  EXPECT_EQ(merged.debugView(), expected);
}

TEST(Effect, EqualityComparesTreesOnly) {
  auto a = Effect<int>::named({"a"}, "op(_:)", [](const auto& callback) { callback(1); });
  // Same label as the effect above but a different output, to show that the work takes no part in
  // equality.
  auto sameLabelOtherWork = Effect<int>::named({"a"}, "op(_:)", [](const auto& callback) { callback(2); });
  auto b = Effect<int>::named({"b"}, "op(_:)", [](const auto&) {});
  auto c = Effect<int>::value(3);
  using E = Effect<int>;
  struct Row {
    const char* name;
    E left;
    E right;
    bool equal;
  };
  // Merge order and grouping count because children are compared position by position. Merge and
  // map each add a node, so even around none they differ from plain none. Retry and filter leave
  // just a label for the output type, which makes effects from unrelated sources equal.
  const std::vector<Row> table{
      {"same name, arguments and type, different work", a, sameLabelOtherWork, true},
      {"different argument", a, b, false},
      {"merge(a, b) against merge(b, a)", E::merge(a, b), E::merge(b, a), false},
      {"merge(a, a') against merge(a', a) with equal trees", E::merge(a, sameLabelOtherWork),
       E::merge(sameLabelOtherWork, a), true},
      {"regrouped merges", E::merge(E::merge(a, b), c), E::merge(a, E::merge(b, c)), false},
      {"merge of none and none against none", E::merge(E::none(), E::none()), E::none(), false},
      {"retried effects of one type", a.retry(100, [](int) { return true; }), c.retry(0, [](int) { return false; }),
       true},
      {"filtered against retried of one type", b.filter([](int) { return true; }),
       a.retry(1, [](int) { return true; }), true},
      {"map over none against none", E::none().map([](int v) { return v; }), E::none(), false},
      {"values with different texts", E::value(1), E::value(2), false},
  };
  // The row name is printed with a failure, and the remaining rows are still checked.
  for (const auto& row : table) EXPECT_EQ(row.left == row.right, row.equal) << row.name;

  // Regrouped merges differ, but print the same lines.
  EXPECT_EQ(E::merge(E::merge(a, b), c).descriptionLines(), E::merge(a, E::merge(b, c)).descriptionLines());
}

TEST(Effect, DescriptionLinesFlattenEveryMergeNode) {
  using E = Effect<int>;
  EXPECT_EQ(E::none().descriptionLines(), Lines{"▿ Effect.none"});
  EXPECT_EQ(E::merge(E::none(), E::none()).descriptionLines(), (Lines{"▿ Effect.none", "▿ Effect.none"}));

  // Flattening also works below the root: the merge sits at depth one under map, so both of its
  // children are indented by four spaces, not eight.
  const auto mappedMerge = E::merge(E::value(1), E::none()).map([](int v) { return std::to_string(v); });
  EXPECT_EQ(mappedMerge.descriptionLines(),
            (Lines{"▿ map(String)", "    ▿ Effect<Int32>(value: 1)", "    ▿ Effect.none"}));

  // A named operation that happens to be called "merge" is flattened too.
  const auto impostor = Effect<int>::named({}, "merge()", [](const auto&) {});
  EXPECT_EQ(impostor.descriptionLines(), Lines{"▿ merge: () -> Effect<Int32>"});
  // The merge node is still in the tree as the child of map; it is left out only when lines are
  // printed.
  const E exact = E::merge(E::none(), E::none()).map([](int v) { return v; });
  EXPECT_EQ(exact.tree().children().front().value, "merge");
}

TEST(Effect, DebugViewSplitsLabelsThatHoldLineBreaks) {
  // The label holds three line breaks. Two are adjacent and enclose an empty piece, which is
  // dropped, so three entries remain and the closing parenthesis starts the last one.
  const auto effect = logInfo("other", "first\n\nsecond\n");
  EXPECT_EQ(effect.debugView(), (Lines{"▿ logInfo: (other, first", "second", ") -> Effect<Never>"}));
}

TEST(Effect, NamedLabelsListArgumentsWithNilForAbsentOnes) {
  const std::optional<std::string> absent;
  EXPECT_EQ(describeArguments({absent, "abc"}), "(nil, abc)");
  EXPECT_EQ(describeArguments({std::nullopt, std::optional<int>(4)}), "(nil, 4)");
  EXPECT_EQ(describeArguments({}), "()");
  // The signature helper takes a span, so the arguments are kept in a named vector that outlives
  // the call.
  const std::vector<Argument> arguments{"abc"};
  EXPECT_EQ(describeEffectSignature("deleteProfile(_:run:)", arguments, "Never"),
            "deleteProfile: (abc) -> Effect<Never>");
  // An argument's text is used at the top level, so its inner quotes appear without escaping.
  EXPECT_EQ(logInfo("other", "rename(\"x\")").tree().value, "logInfo: (other, rename(\"x\")) -> Effect<Never>");
  EXPECT_EQ(Effect<Never>::named({}, "clearClipboard()", [](const auto&) {}).tree().value,
            "clearClipboard: () -> Effect<Never>");
}

TEST(Effect, RunningDeliversSynchronousOutputsInOrder) {
  std::vector<int> seen;
  // Captures the vector by reference, so each expectation below sees what the preceding runs
  // appended.
  const auto collect = [&](int v) { seen.push_back(v); };

  Effect<int>::none().run(collect);
  EXPECT_TRUE(seen.empty());

  const auto value = Effect<int>::value(7);
  // One effect can be run repeatedly, and each run delivers its value again.
  value.run(collect);
  value.run(collect);
  EXPECT_EQ(seen, (std::vector<int>{7, 7}));

  seen.clear();
  // The map applies to the outputs of both merged effects and keeps their order: 1 and 2 become 10
  // and 20.
  Effect<int>::merge(Effect<int>::value(1), Effect<int>::value(2)).map([](int v) { return v * 10; }).run(collect);
  EXPECT_EQ(seen, (std::vector<int>{10, 20}));
}

TEST(Effect, MapOfAnEffectWithoutOutputsNamesTheTargetType) {
  bool started = false;
  const auto silent = Effect<Never>([&](const auto&) { started = true; });
  EXPECT_EQ(silent.tree().value, "Effect<Never>");
  // With no outputs there is nothing to convert, so map takes only the target type and no
  // function.
  const auto mapped = silent.map<CardAction>();
  EXPECT_EQ(mapped.tree().value, "map(CardAction)");
  int outputs = 0;
  mapped.run([&](CardAction) { ++outputs; });
  // The source's work must still run although the mapped effect delivers nothing.
  EXPECT_TRUE(started);
  EXPECT_EQ(outputs, 0);
}

TEST(Effect, RetryAndFilterHideTheSourceTree) {
  // The named source would print getProfiles in its label; after retry and filter only the output
  // type is left, with std::expected shown as Result.
  const auto core = Effect<std::expected<int, fixtures::Error>>::named({}, "getProfiles(_:run:)", [](const auto&) {});
  const auto retried = core.retry(100, [](const auto& r) { return !r; }).filter([](const auto& r) { return r.has_value(); });
  EXPECT_EQ(retried.descriptionLines(), Lines{"▿ Effect<Result<Int32, Error>>"});
}

}  // namespace
