#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "Fixtures.h"
#include "architecture/Architecture.h"

namespace {

using namespace architecture;
using fixtures::CardAction;
using fixtures::Code;
using fixtures::Error;
using fixtures::Profile;

struct Outer {
  struct Initialized {};
};
struct RemoteConfigClient {};

}  // namespace

ARCHITECTURE_DISPLAY_NAME("Initialized", Outer::Initialized);
ARCHITECTURE_DISPLAY_NAME("RemoteConfigClient", RemoteConfigClient);

namespace {

TEST(DisplayName, FormsOfGenericTupleAndNestedTypes) {
  EXPECT_EQ(displayName<std::vector<Profile>>(), "Array<Profile>");
  EXPECT_EQ(displayName<std::optional<std::string>>(), "Optional<String>");
  EXPECT_EQ((displayName<std::expected<std::vector<Profile>, Error>>()), "Result<Array<Profile>, Error>");
  EXPECT_EQ(displayName<Never>(), "Never");
  EXPECT_EQ(displayName<Unit>(), "()");
  EXPECT_EQ((displayName<std::expected<void, Error>>()), "Result<(), Error>");
  EXPECT_EQ((displayName<std::tuple<bool, Profile>>()), "(Bool, Profile)");
  EXPECT_EQ(displayName<Outer::Initialized>(), "Initialized");
  EXPECT_EQ((displayName<LifecycleAction<Unit, RemoteConfigClient>>()), "LifecycleAction<(), RemoteConfigClient>");
  EXPECT_EQ((displayName<Either<int, std::string>>()), "Either<Int32, String>");
  EXPECT_EQ(displayName<Indexed<CardAction>>(), "Indexed<CardAction>");
  EXPECT_EQ((displayName<Tuple2<bool, Profile>>()), "Tuple2<Bool, Profile>");
}

TEST(ValueText, EnumerationsPrintCaseAndPayloadWithTextsQuotedInside) {
  EXPECT_EQ(describe(CardAction(CardAction::DeleteTapped{})), "deleteTapped");
  EXPECT_EQ(describe(CardAction(CardAction::Rename{"Work \"A\""})), "rename(\"Work \\\"A\\\"\")");
  EXPECT_EQ(describe(CardAction(CardAction::Renamed{Profile{"Work"}})), "renamed(success(Profile(name: \"Work\")))");
  EXPECT_EQ(describe(CardAction(CardAction::Renamed{std::unexpected(Error{"busy"})})), "renamed(failure(\"busy\"))");

  const fixtures::HomeAction home(fixtures::HomeAction::Card{Indexed<CardAction>{2, CardAction::Rename{"x"}}});
  EXPECT_EQ(describe(home), "card(Indexed(index: 2, value: rename(\"x\")))");
  EXPECT_EQ(describe(LifecycleAction<Unit, int>::start({})), "start(())");
  EXPECT_EQ(describe(LifecycleAction<Unit, int>::stop()), "stop");
}

TEST(ValueText, PlainValuesAtTheTopLevel) {
  EXPECT_EQ(describe(std::string("abc")), "abc");
  EXPECT_EQ(describe(std::optional<int>()), "nil");
  EXPECT_EQ(describe(std::optional<std::string>("x")), "x");
  EXPECT_EQ(describe(std::vector<std::string>{"a", "b"}), "[\"a\", \"b\"]");
  EXPECT_EQ(describe(std::make_tuple(1, std::string("b"))), "(1, \"b\")");
  EXPECT_EQ(describe(true), "true");
  EXPECT_EQ(describe(Tuple2<bool, int>{true, 3}), "Tuple2(one: true, two: 3)");
}

TEST(ValueText, LogRenderingRedactsWhatTheTypeMarksSecret) {
  const CardAction action(CardAction::Export{Code{"123456789"}});
  EXPECT_EQ(describe(action), "export(\"123456789\")");
  EXPECT_EQ(describeForLog(action), "export(\"<redacted>\")");
}

TEST(ValueText, DoublesKeepADigitAfterThePoint) {
  const std::vector<std::pair<double, std::string>> cases{
      {1.0, "1.0"}, {3.0, "3.0"}, {0.05, "0.05"}, {0.1, "0.1"}, {120.0, "120.0"}, {1e-07, "1e-07"}, {2.5, "2.5"}};
  for (const auto& [value, text] : cases) EXPECT_EQ(formatDouble(value), text) << value;
  // Single precision prints its own shortest form, not the digits of the widened double.
  EXPECT_EQ(describe(0.1f), "0.1");
  EXPECT_EQ(describe(2.0f), "2.0");
  EXPECT_EQ(Scheduler::When::after(1.0).text(), "after(1.0)");
  EXPECT_EQ(Scheduler::When::after(3).text(), "after(3.0)");
  EXPECT_EQ(Scheduler::When::immediately().text(), "immediately");
}

}  // namespace
