/*
 * Checks metadata in both directions: how the constructors fill properties, how dates and values
 * are written, and how they read back. Expected times rest on at(n), which is 2021-03-04T05:06:07Z
 * moved by n milliseconds. A default-constructed Metadata reads the process-wide MetadataClock, so
 * a test that replaces that clock must reset it, or later tests would see a frozen time.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "TestSupport.h"
#include "halvex/model/Halvex_v2.h"
#include "halvex/model/MetadataClock.h"

namespace {

using halvex::AnyJSON;
using halvex::Data;
using halvex::LooseDictionary;
using halvex::LooseList;
using halvex::LooseValue;
using halvex::testing::at;
using halvex::testing::Properties;
using Metadata = halvex::Halvex_v2::Metadata;

// Uses a non-fatal check, so a failed encode is reported and the caller still gets a value to
// compare.
nlohmann::json encoded(const Metadata& metadata) {
  nlohmann::json out;
  EXPECT_TRUE(metadata.encode(out).has_value());
  return out;
}

TEST(Metadata, LooseInitialiserFlattensIntoCamelCaseKeys) {
  const Metadata m(at(), LooseDictionary{{"os_version", "14.2"}, {"Battery", LooseDictionary{{"Current Capacity", 12}}}});
  EXPECT_EQ(m.properties, (Properties{{"osVersion", "14.2"}, {"battery.currentCapacity", 12}}));

  EXPECT_TRUE(Metadata(at(), LooseDictionary{}).properties.empty());
  EXPECT_TRUE(Metadata(at(), LooseDictionary{{"a", LooseDictionary{}}}).properties.empty());
  EXPECT_TRUE(Metadata(at(), LooseDictionary{{"a", LooseList{}}}).properties.empty());
}

TEST(Metadata, WrappedInitialiserKeepsKeysAsGiven) {
  const Metadata m(at(), Properties{{"os_version", 1}, {"Current Capacity", 2}});
  EXPECT_EQ(m.properties, (Properties{{"os_version", 1}, {"Current Capacity", 2}}));
  EXPECT_EQ(encoded(m)["properties"].dump(), R"({"Current Capacity":2,"os_version":1})");
}

TEST(Metadata, LastUpdatedIsWholeSecondsInUtc) {
  EXPECT_EQ(encoded(Metadata(at(0), Properties{})).dump(), R"({"lastUpdated":"2021-03-04T05:06:07Z","properties":{}})");
  // Two times within one whole second are written alike: fractions are dropped, never rounded.
  EXPECT_EQ(encoded(Metadata(at(999), Properties{}))["lastUpdated"], "2021-03-04T05:06:07Z");
  // at(-1) is 05:06:06.999, so dropping the fraction gives 06.
  EXPECT_EQ(encoded(Metadata(at(-1), Properties{}))["lastUpdated"], "2021-03-04T05:06:06Z");

  // A fresh metadata reads the settable clock, here half-way between two seconds.
  halvex::MetadataClock::set([] { return at(1500); });
  // Constructed between set and reset, so it reads 05:06:08.5; the object keeps the half second
  // and the written text loses it.
  const Metadata fresh;
  halvex::MetadataClock::reset();
  EXPECT_EQ(fresh.lastUpdated, at(1500));
  EXPECT_TRUE(fresh.properties.empty());
  EXPECT_EQ(encoded(fresh)["lastUpdated"], "2021-03-04T05:06:08Z");
}

TEST(Metadata, FreshValuesFollowTheSystemClock) {
  const Metadata first;
  const auto later = std::chrono::system_clock::now() + std::chrono::milliseconds(2);
  // Spins until the clock has moved on by 2 ms, so the strict comparison below cannot meet two
  // equal readings.
  while (std::chrono::system_clock::now() < later) {
  }
  EXPECT_LT(first.lastUpdated, Metadata().lastUpdated);
}

TEST(Metadata, PropertiesOfEveryWritableKind) {
  const struct {
    // An empty map survives here, unlike in the flattening constructor, because Properties are
    // stored as given. Map keys are written in sorted order, so b given before a comes out after
    // it.
    AnyJSON value;
    const char* json;
  } cases[] = {
      {nullptr, "null"},
      {true, "true"},
      {false, "false"},
      {std::int8_t{-8}, "-8"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {std::uint16_t{65535}, "65535"},
      {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
      {1.5f, "1.5"},
      {-0.25, "-0.25"},
      {"text", "\"text\""},
      {"bad\xC3", "\"bad\xEF\xBF\xBD\""},
      {at(700), "\"2021-03-04T05:06:07Z\""},
      {halvex::URL{"https://example.com/p"}, "\"https://example.com/p\""},
      {LooseList{nullptr, 1, LooseList{true}}, "[null,1,[true]]"},
      {LooseDictionary{{"b", 1}, {"a", LooseDictionary{}}}, R"({"a":{},"b":1})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encoded(Metadata(at(), Properties{{"k", c.value}}))["properties"]["k"].dump(), c.json) << c.json;
  }
}

TEST(Metadata, PropertiesReadBackByKind) {
  const auto decoded = Metadata::init(nlohmann::json::parse(
      R"({"lastUpdated":"2021-03-04T05:06:07.250+01:00","properties":{"int":5,"neg":-5,"big":18446744073709551615,
          "float":1.5,"whole":2.0,"exponent":1e3,"negWhole":-4.0,"wholeUnsigned":1e19,"tooBig":1e20,"yes":true,"nothing":null,"date":"2021-03-04T05:06:07Z","list":[1,"a"],"map":{"x":false}}})"));
  ASSERT_TRUE(decoded.has_value()) << decoded.error().description();
  // Taking off the +01:00 offset gives 04:06:07.250 in UTC; reading keeps the fraction that
  // writing drops.
  EXPECT_EQ(decoded->lastUpdated, at(250) - std::chrono::hours(1));
  // 1e19 is past the signed 64-bit maximum, about 9.22e18, but under the unsigned one, about
  // 1.84e19, so it becomes unsigned; 1e20 is past both. The date stays text, since nothing in a
  // JSON string marks it as a date.
  const Properties expected{
      {"int", std::int64_t{5}},
      {"neg", std::int64_t{-5}},
      {"big", std::numeric_limits<std::uint64_t>::max()},
      {"float", 1.5},
      // A whole number comes back as an integer however it is spelt; one past both integer
      // ranges stays floating-point.
      {"whole", std::int64_t{2}},
      {"exponent", std::int64_t{1000}},
      {"negWhole", std::int64_t{-4}},
      {"wholeUnsigned", std::uint64_t{10000000000000000000ULL}},
      {"tooBig", 1e20},
      {"yes", true},
      {"nothing", nullptr},
      {"date", "2021-03-04T05:06:07Z"},
      {"list", LooseList{std::int64_t{1}, "a"}},
      {"map", LooseDictionary{{"x", false}}},
  };
  EXPECT_EQ(decoded->properties, expected);
}

}  // namespace
