/*
 * Checks that a `Tagged` value compares, orders, hashes and prints like the raw value inside it,
 * while its type's display name still shows the tag. The tag types are only declared here, since
 * they serve as template arguments and no object of them is made.
 */
#include "shared/Tagged.h"

#include <gtest/gtest.h>

#include <set>
#include <unordered_set>

namespace shared::testing {
struct HandleTag;
struct CountTag;
using Handle = Tagged<HandleTag, std::string>;
using Count = Tagged<CountTag, int>;
}  // namespace shared::testing

ARCHITECTURE_DISPLAY_NAME("HandleTag", shared::testing::HandleTag);

namespace shared::testing {
namespace {

TEST(TaggedTest, ComparesOrdersAndHashesAsItsRawValue) {
  EXPECT_EQ(Handle("a"), Handle("a"));
  EXPECT_NE(Handle("a"), Handle("b"));
  EXPECT_LT(Handle("a"), Handle("b"));
  // Numeric order: as text, "10" would come before "2".
  EXPECT_LT(Count(2), Count(10));
  EXPECT_EQ(std::hash<Handle>{}(Handle("a")), std::hash<std::string>{}("a"));
  const std::set<Handle> ordered = {Handle("b"), Handle("a"), Handle("b")};
  // The repeated "b" collapses, leaving "a" and "b".
  EXPECT_EQ(ordered.size(), 2u);
  EXPECT_EQ(ordered.begin()->rawValue, "a");
  const std::unordered_set<Count> counts = {Count(1), Count(1), Count(2)};
  EXPECT_EQ(counts.size(), 2u);
}

TEST(TaggedTest, PrintsBareWhereverItStands) {
  struct Case {
    std::string text, expected;
  };
  // No quotes or tag mark an element, so an empty handle shows as nothing after the comma.
  const Case cases[] = {
      {architecture::describe(Handle("abc")), "abc"},
      {architecture::describe(std::vector<Handle>{Handle("a b"), Handle("")}), "[a b, ]"},
      {architecture::describe(std::optional<Handle>(Handle("x"))), "x"},
      {architecture::describe(std::vector<Count>{Count(3)}), "[3]"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.text, c.expected);
  EXPECT_EQ(architecture::displayName<Handle>(), "Tagged<HandleTag, String>");
}

}  // namespace
}  // namespace shared::testing
