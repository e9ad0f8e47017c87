/*
 * Checks flatten, which turns nested maps and lists into one dictionary whose keys join
 * camel-cased key pieces and list positions with dots. A table gives the rules on small inputs;
 * two further tests cover keys that collide and nesting a hundred thousand levels deep, which also
 * exercises the destruction of LooseValue.
 */
#include <gtest/gtest.h>

#include "halvex/model/LooseValue.h"

namespace {

using halvex::Data;
using halvex::flatten;
using halvex::LooseDictionary;
using halvex::LooseList;
using halvex::LooseValue;

// A list of maps is walked into, so disks holding two maps gives disks.0.name and disks.1.name.
// With a plain value among the elements, they are stored whole under key.0 and key.1. A key of
// punctuation alone becomes empty: at the top it adds no dot, so "__" over "Inner" gives "inner",
// while ".." below "outer" gives "outer." with its dot.
TEST(Flatten, NestedMapsListsAndBytes) {
  const struct {
    const char* name;
    LooseDictionary in;
    LooseDictionary out;
  } cases[] = {
      {"nested map", {{"Battery", LooseDictionary{{"Current Capacity", 12}}}}, {{"battery.currentCapacity", 12}}},
      {"list of maps",
       {{"disks", LooseList{LooseDictionary{{"name", "a"}}, LooseDictionary{{"Name", "b"}}}}},
       {{"disks.0.name", "a"}, {"disks.1.name", "b"}}},
      {"list of plain values", {{"key", LooseList{"text", 7}}}, {{"key.0", "text"}, {"key.1", 7}}},
      {"mixed list keeps its map unwalked",
       {{"key", LooseList{LooseDictionary{{"Inner Key", 1}}, 2}}},
       {{"key.0", LooseDictionary{{"Inner Key", 1}}}, {"key.1", 2}}},
      {"bytes become Base64",
       {{"b0", Data{}}, {"b1", Data{1}}, {"b2", Data{1, 2}}, {"b3", Data{1, 2, 3}}, {"b4", Data{0xfb, 0xff, 0xbf, 0x41}}},
       {{"b0", ""}, {"b1", "AQ=="}, {"b2", "AQI="}, {"b3", "AQID"}, {"b4", "+/+/QQ=="}}},
      {"bytes inside a list stay bytes", {{"raw", LooseList{Data{1, 2}}}}, {{"raw.0", Data{1, 2}}}},
      {"empty map and list vanish", {{"a", LooseDictionary{}}, {"b", LooseList{}}}, {}},
      {"punctuation-only key at the top level",
       {{" - ", 1}, {"__", LooseDictionary{{"Inner", 2}}}},
       {{"", 1}, {"inner", 2}}},
      {"punctuation-only key below the top level", {{"outer", LooseDictionary{{"..", 3}}}}, {{"outer.", 3}}},
      {"already flat keys stay", {{"hostName", "h"}, {"isRunning", true}, {"count", 3}}, 
       {{"hostName", "h"}, {"isRunning", true}, {"count", 3}}},
      {"values of every other kind are kept",
       {{"n", nullptr}, {"d", 1.5}, {"u", std::uint64_t{18446744073709551615ULL}}, {"url", halvex::URL{"https://x/"}}},
       {{"n", nullptr}, {"d", 1.5}, {"u", std::uint64_t{18446744073709551615ULL}}, {"url", halvex::URL{"https://x/"}}}},
  };
  for (const auto& c : cases) EXPECT_EQ(flatten(c.in), c.out) << c.name;
}

// Which entry survives is left open, so either value passes.
TEST(Flatten, KeysWithTheSameCamelCaseFormLeaveOneEntry) {
  const auto out = flatten({{"os_version", "a"}, {"osVersion", "b"}});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out.at("osVersion") == LooseValue("a") || out.at("osVersion") == LooseValue("b"));
}

// Nesting has no depth limit: flattening walks with its own stack, and the values themselves are
// built and destroyed without recursion.
TEST(Flatten, NestingHundredsOfThousandsDeep) {
  // Built by moving each level into the next (a braced list would copy the whole value).
  constexpr int depth = 100'000;
  LooseDictionary maps{{"Leaf Value", 1}};
  // Starts at 1 because the innermost map is already a level: depth - 1 wraps give depth - 1 "k."
  // pieces before leafValue.
  for (int i = 1; i < depth; ++i) {
    LooseDictionary outer;
    outer.emplace("k", std::move(maps));
    maps = std::move(outer);
  }
  std::string expected;
  for (int i = 1; i < depth; ++i) expected += "k.";
  expected += "leafValue";
  const auto flat = flatten(maps);
  ASSERT_EQ(flat.size(), 1u);
  EXPECT_EQ(flat.begin()->first, expected);
  EXPECT_EQ(flat.begin()->second, LooseValue(1));

  // Lists of maps nest too; each level adds the element's position.
  LooseDictionary lists{{"x", true}};
  for (int i = 1; i < depth; ++i) {
    LooseList list;
    // The empty map at position 0 leaves no entry, yet keeps this a list of maps, so it is walked
    // and the deep value sits at position 1.
    list.emplace_back(LooseDictionary{});
    list.emplace_back(std::move(lists));
    LooseDictionary outer;
    outer.emplace("k", std::move(list));
    lists = std::move(outer);
  }
  const auto listed = flatten(lists);
  ASSERT_EQ(listed.size(), 1u);
  // Each of the depth - 1 levels adds the four characters "k.1.", and the final x adds one: 99999
  // * 4 + 1 = 399997.
  EXPECT_EQ(listed.begin()->first.size(), static_cast<std::size_t>(depth - 1) * 4 + 1);
  EXPECT_TRUE(listed.begin()->first.starts_with("k.1.k.1."));

  // A deep value replaced by assignment, and plain nested lists, are taken apart the same way.
  maps = LooseDictionary{};
  LooseValue nestedLists = LooseList{};
  // No assertion follows: the test passes if destroying these values by the end of the scope does
  // not exhaust the stack.
  for (int i = 0; i < depth; ++i) {
    LooseList list;
    list.emplace_back(std::move(nestedLists));
    list.emplace_back("sibling");
    nestedLists = LooseValue(std::move(list));
  }
}

}  // namespace
