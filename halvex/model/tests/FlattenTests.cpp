#include <gtest/gtest.h>

#include "halvex/model/LooseValue.h"

namespace {

using halvex::Data;
using halvex::flatten;
using halvex::LooseDictionary;
using halvex::LooseList;
using halvex::LooseValue;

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

TEST(Flatten, KeysWithTheSameCamelCaseFormLeaveOneEntry) {
  const auto out = flatten({{"os_version", "a"}, {"osVersion", "b"}});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out.at("osVersion") == LooseValue("a") || out.at("osVersion") == LooseValue("b"));
}

}  // namespace
