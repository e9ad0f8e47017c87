/*
 * Checks how launch arguments, flow types and runtime errors are parsed, compared and turned into
 * text. These are plain values without shared state, so the tests need no fixture and can run in
 * any order. The parsing rules sit in one table of argument lists, and a failing row prints its
 * name.
 */
#include "shared/CommandLine.h"

#include <gtest/gtest.h>

#include "shared/FlowType.h"
#include "shared/RuntimeError.h"

namespace shared {
namespace {

TEST(CommandLineTest, Parse) {
  using Args = std::vector<std::string>;
  using A = CommandLineArgument;
  struct Case {
    const char* name;
    Args arguments;
    std::optional<A> expected;
  };
  // In "url then hidden only" just two words remain from "url" on, one too few, so the search for
  // "hidden" decides. In "url as the program path" the match is at index 0 with exactly three
  // words left, which shows that the first argument is not skipped. Words must match exactly, so
  // "URL" and "--hidden" count for nothing.
  const Case cases[] = {
      {"url form", {"/app", "url", "u", "localhost"}, A::url("u", FlowType::localhost)},
      {"unknown flow type", {"/app", "url", "u", "carrier-pigeon"}, A::url("u", FlowType::unknown)},
      {"url with one argument", {"/app", "url", "u"}, std::nullopt},
      {"url then hidden only", {"/app", "url", "hidden"}, A::hidden()},
      {"hidden before a complete url", {"/app", "hidden", "url", "u", "scheme"}, A::url("u", FlowType::scheme)},
      {"two url forms: the first", {"/app", "url", "a", "copy", "url", "b", "scheme"}, A::url("a", FlowType::copy)},
      {"letter case and dashes", {"/app", "URL", "u", "copy", "--hidden", "Hidden"}, std::nullopt},
      {"empty url text", {"/app", "url", "", "roaming_auth"}, A::url("", FlowType::roamingAuth)},
      {"url as the program path", {"url", "u", "universal_link"}, A::url("u", FlowType::universalLink)},
      {"hidden anywhere", {"/app", "x", "hidden", "y"}, A::hidden()},
      {"nothing", {"/app"}, std::nullopt},
      {"empty list", {}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(A::parse(c.arguments), c.expected) << c.name;
}

TEST(CommandLineTest, EqualityAndText) {
  using A = CommandLineArgument;
  EXPECT_EQ(A::url("u", FlowType::copy), A::url("u", FlowType::copy));
  EXPECT_NE(A::url("u", FlowType::copy), A::url("u", FlowType::scheme));
  EXPECT_NE(A::url("u", FlowType::copy), A::url("v", FlowType::copy));
  // A URL whose text happens to be "hidden" must stay distinct from the hidden case.
  EXPECT_NE(A::url("hidden", FlowType::copy), A::hidden());
  EXPECT_EQ(A::hidden(), A::hidden());
  // The description shows the case name roamingAuth, not the raw text "roaming_auth".
  EXPECT_EQ(architecture::describe(A::url("u", FlowType::roamingAuth)), "url(\"u\", roamingAuth)");
  EXPECT_EQ(architecture::describe(A::hidden()), "hidden");
}

TEST(FlowTypeTest, RawValuesRoundTripAndNothingElseParses) {
  const std::pair<FlowType, const char*> cases[] = {
      {FlowType::copy, "copy"},     {FlowType::localhost, "localhost"},          {FlowType::roamingAuth, "roaming_auth"},
      {FlowType::scheme, "scheme"}, {FlowType::universalLink, "universal_link"}, {FlowType::unknown, "unknown"},
  };
  for (const auto& [flowType, raw] : cases) {
    EXPECT_EQ(rawValue(flowType), raw);
    EXPECT_EQ(flowTypeFromRawValue(raw), flowType);
  }
  // "roamingAuth" is the case name of a real flow type, so refusing it shows that only raw texts
  // are parsed.
  for (const char* other : {"roamingAuth", "Copy", "", "universal-link"}) {
    // The result is no value, not FlowType::unknown; that replacement is made by the command line
    // parser alone.
    EXPECT_EQ(flowTypeFromRawValue(other), std::nullopt) << other;
  }
}

TEST(RuntimeErrorTest, CarriesItsTextAndComparesByIt) {
  const auto error = RuntimeError::description("The tool failed");
  EXPECT_EQ(error.localizedDescription(), "The tool failed");
  EXPECT_EQ(error, RuntimeError::description("The tool failed"));
  // The two texts differ only in their first letter, so the comparison has to respect letter case.
  EXPECT_NE(error, RuntimeError::description("the tool failed"));
  EXPECT_EQ(architecture::describe(error), "description(\"The tool failed\")");
}

}  // namespace
}  // namespace shared
