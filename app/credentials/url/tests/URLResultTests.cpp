/*
 * Checks the values around a URL request without a store or an environment: how a URL is
 * classified, how enum values map to their raw texts, how a JSON reply becomes a URLResult, and
 * how that result compares and prints. Most checks run over tables, so a new rule or key is
 * covered by adding a row. The tests share no state; the decoding table only borrows its
 * well-formed profile from a helper.
 */
#include "app/credentials/url/URLResult.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "shared/FlowType.h"

#include <string>
#include <vector>

namespace app::credentials::url {
namespace {

TEST(ClassifyURL, FirstRuleThatHoldsDecides) {
  struct Case {
    std::string url;
    bool localhost;
    URLResultType expected;
  };
  const std::vector<Case> cases{
      {"http://127.0.0.1:9/self-issue?nonce=1", true, URLResultType::trustedSelfIssue},
      {"http://127.0.0.1:9/self-issue?nonce=1", false, URLResultType::selfIssue},
      {"corvane://register?next=self-issue", false, URLResultType::selfIssue},
      {"corvane://register?next=self-issue", true, URLResultType::trustedSelfIssue},
      {"https://x/register", true, URLResultType::register_},
      {"https://x/unregister", false, URLResultType::register_},
      {"https://x/registration", false, URLResultType::unknownRequest},
      {"https://x/SELF-ISSUE", true, URLResultType::unknownRequest},
      {"https://x/Register", false, URLResultType::unknownRequest},
      {"https://x/SELF-ISSUE/register", true, URLResultType::register_},
      {"https://x/#self-issue", false, URLResultType::selfIssue},
      {"", true, URLResultType::unknownRequest},
  };
  for (const auto& c : cases) EXPECT_EQ(classifyURL(c.url, c.localhost), c.expected) << c.url << " " << c.localhost;
}

TEST(URLResultType, RawValuesRoundTripExactly) {
  const std::vector<std::pair<URLResultType, std::string_view>> table{
      {URLResultType::selfIssue, "URLSelfIssueResponse"},
      {URLResultType::trustedSelfIssue, "TrustedURLSelfIssueResponse"},
      {URLResultType::register_, "URLRegisterResponse"},
      {URLResultType::unknownRequest, "UnknownRequest"},
  };
  // Checked in both directions, so a changed raw text or a missing reverse mapping fails. Near
  // misses, such as another letter case or empty text, must give no value.
  for (const auto& [type, raw] : table) {
    EXPECT_EQ(rawValue(type), raw);
    EXPECT_EQ(urlResultTypeFromRawValue(raw), type);
  }
  EXPECT_FALSE(urlResultTypeFromRawValue("urlRegisterResponse"));
  EXPECT_FALSE(urlResultTypeFromRawValue(""));
  EXPECT_EQ(shared::flowTypeFromRawValue("Localhost"), std::nullopt);
  EXPECT_EQ(shared::flowTypeFromRawValue("roaming_auth"), shared::FlowType::roamingAuth);
}

// nlohmann turns a braced list into an object only when each element is a pair starting with a
// string. The outer list therefore becomes an object, while {"c1"} becomes a one-element array.
nlohmann::json profileJson() {
  return {{"handle", "h1"},  {"name", "Work"}, {"logoURL", "https://x/logo.png"}, {"created", "2026-12-13T23:06:35.123456+0000"},
          {"rootFingerprint", "ab"}, {"chain", {"c1"}}};
}

TEST(URLResultJson, DecodesWholeOrNotAtAll) {
  struct Case {
    const char* what;
    nlohmann::json json;
    bool decodes;
    // Rows that leave out the last two members expect both optionals to be empty, which is also
    // what a JSON null must give.
    std::optional<std::string> redirect = std::nullopt;
    std::optional<bool> handled = std::nullopt;
  };
  const auto profile = profileJson();
  const std::vector<Case> cases{
      {"all keys", {{"Operation", "signed"}, {"Profile", profile}, {"Redirect", "https://r/?a=1"}, {"HandledRedirectExternally", false}},
       true, "https://r/?a=1", false},
      {"no redirect", {{"Operation", "registered"}, {"Profile", profile}}, true},
      {"null optionals, extra key", {{"Operation", "o"}, {"Profile", profile}, {"Redirect", nullptr},
                                    {"HandledRedirectExternally", nullptr}, {"Other", 1}}, true},
      {"no operation", {{"Profile", profile}}, false},
      {"no profile", {{"Operation", "o"}}, false},
      {"operation wrong type", {{"Operation", 1}, {"Profile", profile}}, false},
      {"redirect wrong type", {{"Operation", "o"}, {"Profile", profile}, {"Redirect", 3}}, false},
      {"flag as text", {{"Operation", "o"}, {"Profile", profile}, {"HandledRedirectExternally", "true"}}, false},
      {"keys with other case", {{"operation", "o"}, {"profile", profile}}, false},
      {"profile missing a key", {{"Operation", "o"}, {"Profile", {{"handle", "h"}}}}, false},
      {"not an object", nlohmann::json::array({1}), false},
  };
  for (const auto& c : cases) {
    // Dumped to text first, so each row passes through the parser too. An optional key of the
    // wrong type refuses the whole reply instead of reading as absent.
    const auto result = URLResult::decode(c.json.dump());
    // Fatal, so a wrongly refused row cannot reach the dereferences below; rows that are refused
    // as expected are skipped by the next line.
    ASSERT_EQ(result.has_value(), c.decodes) << c.what;
    if (!result) continue;
    EXPECT_EQ(result->profile.handle, "h1") << c.what;
    EXPECT_EQ(result->redirect, c.redirect) << c.what;
    EXPECT_EQ(result->handledRedirectExternally, c.handled) << c.what;
  }
  EXPECT_FALSE(URLResult::decode("{\"Operation\":"));
}

TEST(URLResultJson, EqualityAndLogText) {
  URLResult a{"signed", platform::nexal::Profile("h1", "Work"), "https://r/?assertion=x", std::nullopt};
  auto b = a;
  // An explicit false differs from an unset flag, so equality must tell the two apart; resetting
  // it makes the values equal again.
  b.handledRedirectExternally = false;
  EXPECT_NE(a, b);
  b.handledRedirectExternally.reset();
  EXPECT_EQ(a, b);
  EXPECT_EQ(architecture::describeForLog(a).find("assertion"), std::string::npos);
  EXPECT_NE(architecture::describe(a).find("assertion=x"), std::string::npos);
  // A log line names the profile by its handle only; the label keeps every field.
  a.profile.rootFingerprint = "7a5a01";
  EXPECT_NE(architecture::describeForLog(a).find("Profile(handle: \"h1\")"), std::string::npos)
      << architecture::describeForLog(a);
  // Each text is looked for in both outputs: its absence from the log line proves something only
  // because the full description does contain it.
  for (const std::string hidden : {"Work", "7a5a01"}) {
    EXPECT_EQ(architecture::describeForLog(a).find(hidden), std::string::npos) << hidden;
    EXPECT_NE(architecture::describe(a).find(hidden), std::string::npos) << hidden;
  }
}

}  // namespace
}  // namespace app::credentials::url
