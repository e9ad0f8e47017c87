/*
 * Checks what a document writes as compact text, pretty text, bytes and a loose dictionary, and
 * how a text is read into such a dictionary. Many tests start from filledDocument(), which they
 * can change freely because they hold their own copy. A value JSON cannot hold fails the whole
 * encoding, while invalid UTF-8 is replaced and does not. The string enumerations are checked at
 * the end through one template.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "TestSupport.h"
#include "halvex/model/Halvex_v2.h"

namespace {

using halvex::Data;
using halvex::Halvex_v2;
using halvex::LooseDictionary;
using halvex::LooseList;
using halvex::LooseValue;
using halvex::RawRepresentable;
using halvex::testing::filledDocument;
using halvex::testing::readFixture;

TEST(Document, FilledDocumentMatchesItsFixtures) {
  const Halvex_v2 document = filledDocument();
  EXPECT_EQ(document.toJSONString(false).value(), readFixture("filled.json"));
  EXPECT_EQ(document.toJSONString(true).value(), readFixture("filled-pretty.json"));
  // Called without an argument, toJSONData must give the compact form, so its default is fixed
  // here too.
  const auto bytes = document.toJSONData().value();
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), readFixture("filled.json"));
}

TEST(Document, VersionDefaultsToOne) {
  Halvex_v2 document = filledDocument();
  // The four-argument constructor sets version itself; nothing is passed on from document.version.
  const Halvex_v2 rebuilt(document.os, document.hardware, document.authenticator, document.metadata);
  EXPECT_EQ(rebuilt.version, 1);
}

TEST(Document, CopiesAreIndependent) {
  const Halvex_v2 original = filledDocument();
  Halvex_v2 copy = original;
  copy.os.applications.clear();
  copy.hardware.memory.swap.reset();
  copy.metadata.properties.clear();
  EXPECT_EQ(original.os.applications.size(), 3u);
  EXPECT_TRUE(original.hardware.memory.swap.has_value());
  EXPECT_FALSE(original.metadata.properties.empty());
}

TEST(Document, DictionaryOfTheDocument) {
  const auto dictionary = filledDocument().toJSONDictionary();
  ASSERT_TRUE(dictionary.has_value()) << dictionary.error().text();
  // The count and the loop together pin the exact set of keys: five entries, and these five are
  // present.
  ASSERT_EQ(dictionary->size(), 5u);
  for (const char* key : {"authenticator", "hardware", "metadata", "os", "version"}) {
    EXPECT_TRUE(dictionary->contains(key)) << key;
  }
  // Equality compares the stored variants, so the kind must match as well as the number: a 1 held
  // as a double would not be equal.
  EXPECT_EQ(dictionary->at("version"), LooseValue(std::int64_t{1}));
  const auto* os = dictionary->at("os").getIf<LooseDictionary>();
  ASSERT_NE(os, nullptr);
  EXPECT_EQ(os->at("platform"), LooseValue("macos"));
  const auto* hardware = dictionary->at("hardware").getIf<LooseDictionary>();
  ASSERT_NE(hardware, nullptr);
  EXPECT_EQ(hardware->at("memory").getIf<LooseDictionary>()->at("totalBytes"), LooseValue(std::int64_t{17179869184}));
}

// Bad input yields one of two messages: invalid UTF-8 has its own, and the other cases here, from
// an empty text to 600 nested lists, share the one about the cast.
TEST(Document, DictionaryOfAText) {
  const std::string notAMap = "Failed to cast json to [String:Any]";
  const struct {
    // A std::string, not a char pointer, so that a text can hold a NUL. In the last case the
    // length 15 is 7 characters of JSON, the NUL and 7 letters.
    std::string text;
    std::string error;
  } failures[] = {
      {"[1]", notAMap},
      {"5", notAMap},
      {"\"x\"", notAMap},
      {"", notAMap},
      {"not json", notAMap},
      {"{\"a\":1", notAMap},
      {"{\"a\":" + std::string(600, '[') + std::string(600, ']') + "}", notAMap},
      {"{\"a\":\"\xFF\"}", "Failed to convert JSON string to Data"},
      {std::string("{\"a\":1}\0garbage", 15), notAMap},  // the parser would stop at the NUL
  };
  for (const auto& f : failures) {
    const auto result = halvex::toJSONDictionary(f.text);
    ASSERT_FALSE(result.has_value()) << f.text.substr(0, 20);
    EXPECT_EQ(result.error().text(), f.error) << f.text.substr(0, 20);
  }
  // Here 2.0 stays a double, whereas Metadata::init turns a whole 2.0 into an integer, so the two
  // readers are not interchangeable.
  const auto parsed = halvex::toJSONDictionary(R"({"n":5,"f":1.5,"w":2.0,"b":true,"z":null,"l":[1,{"k":"v"}]})");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(*parsed, (LooseDictionary{{"n", std::int64_t{5}},
                                      {"f", 1.5},
                                      {"w", 2.0},  // numbers keep the kind they were written in
                                      {"b", true},
                                      {"z", nullptr},
                                      {"l", LooseList{std::int64_t{1}, LooseDictionary{{"k", "v"}}}}}));
  EXPECT_EQ(halvex::toJSONDictionary("{}").value(), LooseDictionary{});
}

// A value that JSON cannot hold fails the whole encoding, with a message naming its path; the
// same document without that value encodes.
TEST(Document, ValuesThatCannotBeWritten) {
  using halvex::testing::at;
  using halvex::testing::Properties;
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    const char* name;
    // A LooseDictionary is flattened first: Raw holding 1 and bytes becomes raw.0 and raw.1, and
    // bytes inside a list stay bytes, so raw.1 fails, its key quoted in the path because it
    // contains a dot. Properties are kept as given, so bytes placed there directly fail too.
    Halvex_v2::Metadata metadata;
    const char* error;
  } cases[] = {
      {"bytes left inside a list by flattening",
       Halvex_v2::Metadata(at(), LooseDictionary{{"Raw", LooseList{1, Data{1, 2}}}}),
       "Invalid value at hardware.disks[1].metadata.properties[\"raw.1\"]: Byte data cannot be written as JSON."},
      {"bytes given directly", Halvex_v2::Metadata(at(), Properties{{"blob", Data{1}}}),
       "Invalid value at hardware.disks[1].metadata.properties.blob: Byte data cannot be written as JSON."},
      {"infinity", Halvex_v2::Metadata(at(), Properties{{"x", inf}}),
       "Invalid value at hardware.disks[1].metadata.properties.x: The floating-point value inf is not finite and "
       "cannot be written as JSON."},
      {"not a number inside a map", Halvex_v2::Metadata(at(), Properties{{"m", LooseDictionary{{"y", std::nan("")}}}}),
       "Invalid value at hardware.disks[1].metadata.properties.m.y: The floating-point value nan is not finite and "
       "cannot be written as JSON."},
      {"negative infinity as a float", Halvex_v2::Metadata(at(), Properties{{"x", -std::numeric_limits<float>::infinity()}}),
       "Invalid value at hardware.disks[1].metadata.properties.x: The floating-point value -inf is not finite and "
       "cannot be written as JSON."},
  };
  for (const auto& c : cases) {
    Halvex_v2 document = filledDocument();
    document.hardware.disks[1].metadata = c.metadata;
    for (bool pretty : {false, true}) {
      const auto data = document.toJSONData(pretty);
      ASSERT_FALSE(data.has_value()) << c.name;
      EXPECT_EQ(data.error().text(), c.error) << c.name;
    }
    // The text and dictionary routes must report the same message as toJSONData.
    EXPECT_EQ(document.toJSONString().error().text(), c.error) << c.name;
    EXPECT_EQ(document.toJSONDictionary().error().text(), c.error) << c.name;

    document.hardware.disks[1].metadata.properties.clear();
    EXPECT_TRUE(document.toJSONData().has_value()) << c.name;
  }
}

TEST(Document, InvalidUtf8TextIsRepairedWhenWritten) {
  Halvex_v2 document = filledDocument();
  // 0xC0 and 0xAF are each replaced by U+FFFD, written EF BF BD, so the model ends in two of them;
  // the lone 0xFF in the key below becomes one. Repair covers keys as well as values.
  document.hardware.model = "Model\xC0\xAF";
  document.os.metadata.properties["k\xFF"] = "v";
  const std::string text = document.toJSONString().value();
  EXPECT_NE(text.find("\"model\":\"Model\xEF\xBF\xBD\xEF\xBF\xBD\""), std::string::npos);
  EXPECT_NE(text.find("\"k\xEF\xBF\xBD\":\"v\""), std::string::npos);
}

// Takes the expected first and last raw values as literals, then walks allCases to see that each
// raw value leads back to its case. Names between the ends are checked for that round trip, not
// against a literal.
template <class E>
void expectStringEnum(std::string_view first, std::string_view last) {
  const auto& cases = RawRepresentable<E>::allCases;
  EXPECT_EQ(halvex::rawValue(cases.front()), first);
  EXPECT_EQ(halvex::rawValue(cases.back()), last);
  for (const E value : cases) {
    const std::string text(halvex::rawValue(value));
    EXPECT_EQ(RawRepresentable<E>::init(text), value) << text;
    std::string capitalised = text;
    // Raw values must begin with a lower-case letter: otherwise this changes nothing and the check
    // below fails. The cast to unsigned char is needed because std::toupper is undefined for
    // negative char values.
    capitalised[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(capitalised[0])));
    EXPECT_EQ(RawRepresentable<E>::init(capitalised), std::nullopt) << capitalised;
  }
  EXPECT_EQ(RawRepresentable<E>::init(""), std::nullopt);
}

TEST(Document, EnumerationsUseTheirCaseNames) {
  expectStringEnum<Halvex_v2::OS::User::AuthenticationMethod::MethodType>("biometricLock", "watch");
  expectStringEnum<Halvex_v2::OS::SecurityApplication::Status>("off", "unknown");
  expectStringEnum<Halvex_v2::OS::SecurityApplication::SecurityApplicationType>("antiMalware", "firewall");
  expectStringEnum<Halvex_v2::OS::Platform>("ios", "windows");
  expectStringEnum<Halvex_v2::OS::Network::NetworkType>("wifi", "unknown");
  expectStringEnum<Halvex_v2::Hardware::Biometric::BiometricType>("unknown", "fingerprint");
  expectStringEnum<Halvex_v2::Hardware::Battery::Status>("present", "unknown");
  expectStringEnum<Halvex_v2::Hardware::FileVaultStatus>("on", "unknown");
  // An unlisted text gives nothing, even though this enumeration has an unknown case.
  EXPECT_EQ(RawRepresentable<Halvex_v2::OS::Network::NetworkType>::init("loopback"), std::nullopt);
  EXPECT_EQ(RawRepresentable<Halvex_v2::OS::SecurityApplication::SecurityApplicationType>::allCases.size(), 4u);
}

}  // namespace
