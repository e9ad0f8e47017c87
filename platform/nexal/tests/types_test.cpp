// JSON forms of the core's values and the structured error text.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/nexal/Nexal.h"

namespace platform::nexal {
namespace {

// The first trip goes through the JSON object with loginURI unset, the second through its dumped
// text with loginURI set, so both decoders and both states of the one optional field are covered.
TEST(Profile, RoundTripsThroughJson) {
  Profile profile("h1", "Work");
  profile.logoURL = "https://logo.example/a.png";
  profile.created = "2026-12-13T23:06:35.123456+0000";
  profile.rootFingerprint = "ab";
  profile.chain = {"one", "two"};
  EXPECT_EQ(Profile::fromJson(profile.toJson()), profile);
  // An unset loginURI is left out of the object, not written as null.
  EXPECT_FALSE(profile.toJson().contains("loginURI"));
  profile.loginURI = "https://login.example";
  EXPECT_EQ(Profile::decode(profile.toJson().dump()), profile);
}

TEST(Profile, DecodingNeedsEveryKeyButLoginUri) {
  // The key "extra" belongs to no field: decoding passes over unknown keys.
  const auto full = nlohmann::json::parse(
      R"({"handle":"h","name":"n","logoURL":"l","created":"c","rootFingerprint":"r","chain":[],"extra":1})");
  ASSERT_TRUE(Profile::fromJson(full));
  auto withNull = full;
  // On reading, an explicit null counts the same as an absent key.
  withNull["loginURI"] = nullptr;
  EXPECT_EQ(Profile::fromJson(withNull)->loginURI, std::nullopt);
  // Every pass alters a fresh copy of the full object, so the named key is its only fault. The
  // number 5 is the wrong type for all six, chain included, as that must be an array.
  for (const char* key : {"handle", "name", "logoURL", "created", "rootFingerprint", "chain"}) {
    auto missing = full;
    missing.erase(key);
    EXPECT_FALSE(Profile::fromJson(missing)) << key;
    auto wrongType = full;
    wrongType[key] = 5;
    EXPECT_FALSE(Profile::fromJson(wrongType)) << key;
  }
  auto badChain = full;
  // One element that is not a string rejects the whole chain; it is not skipped.
  badChain["chain"] = nlohmann::json::array({"a", 1});
  EXPECT_FALSE(Profile::fromJson(badChain));
  EXPECT_FALSE(Profile::decode(std::string_view("not json")));
}

TEST(CheckRetireResponse, Decoding) {
  EXPECT_EQ(CheckRetireResponse::decode(R"({"version":3,"isRetired":true,"reason":"old","infoURL":"https://i"})"),
            (CheckRetireResponse{3, true, "old", "https://i"}));
  // 18446744073709551615 is 2^64-1: it parses as an unsigned JSON integer but is beyond a signed
  // 64-bit one, and must be refused, not wrapped to -1. 1.5 must not be truncated to 1.
  for (const char* bad : {R"({"version":3,"isRetired":true,"reason":"old"})",
                          R"({"version":"3","isRetired":true,"reason":"","infoURL":""})",
                          R"({"version":1.5,"isRetired":true,"reason":"","infoURL":""})",
                          R"({"version":18446744073709551615,"isRetired":true,"reason":"","infoURL":""})",
                          R"({"version":1,"isRetired":"yes","reason":"","infoURL":""})", R"([1])", "", "{"}) {
    EXPECT_FALSE(CheckRetireResponse::decode(bad)) << bad;
  }
}

TEST(BridgeError, StructuredTextIsOneAsciiLineInKeyOrder) {
  EXPECT_EQ(BridgeError::structured("signing", "userCanceled", "operation cancelled by the user").localizedDescription(),
            R"(-->({"Domain":"signing","Name":"userCanceled","Msg":"operation cancelled by the user"})<--)");
  const auto text = BridgeError::structured("d", "n", "caf\xc3\xa9\nline\xe2\x80\xa8 \xff").localizedDescription();
  EXPECT_EQ(text, R"(-->({"Domain":"d","Name":"n","Msg":"caf\u00e9\nline\u2028 \ufffd"})<--)");
}

}  // namespace
}  // namespace platform::nexal
