/*
 * Checks how an error marked inside free text becomes a TeskError, and how its name then selects
 * an analytics reason and a user-facing message. The parsing tests run on a fixture that captures
 * the structured error log, so each failed parse can be checked both for its empty result and for
 * the line it logs. The remaining tests cover the JSON form and the name table, where a name's
 * position is the value passed on to the event and message functions.
 */
#include "app/credentials/core/TeskError.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "app/credentials/core/LiveCore.h"

namespace app::credentials::core {
namespace {

// The two ways a parse fails: no marked JSON object was found, or one was found but did not
// decode. The first line ends with the whole input text; the second is compared by its beginning
// only.
constexpr std::string_view kMatchLine = "Failed to match errorMessage with regex: ";
constexpr std::string_view kDecodeLine = "Failed to decode TeskError object from jsonData";

class ParseTest : public ::testing::Test {
 protected:
  // The handler captures this fixture, and gtest destroys the fixture after each test, so TearDown
  // must remove the handler or a later log call would write into a dead vector.
  void SetUp() override {
    setStructuredErrorLog([this](const std::string& line) { lines.push_back(line); });
  }
  void TearDown() override { setStructuredErrorLog(nullptr); }
  std::vector<std::string> lines;
};

TeskError error(std::string domain, std::string name, std::string message,
                std::optional<TeskError::Info> info = std::nullopt) {
  return TeskError{std::move(domain), std::move(name), std::move(message), std::move(info)};
}

TEST_F(ParseTest, UserCanceledTextIsTheMigrateErrorAndCountsAsGeneric) {
  // Pins the exact length of the constant, so a stray edit to the text shows up even if it still
  // parses.
  EXPECT_EQ(kUserCanceledErrorText.size(), 156u);
  EXPECT_EQ(TeskError::parseStructuredError(kUserCanceledErrorText),
            error("migrate", "userCanceled", "the user canceled the operation"));
  // A name without a position is what makes this error generic, although it parses cleanly and
  // logs nothing.
  EXPECT_EQ(TeskError::nameCase("userCanceled"), std::nullopt);
  EXPECT_TRUE(lines.empty());
}

TEST_F(ParseTest, Table) {
  struct Case {
    std::string text;
    std::optional<TeskError> expected;
    std::string_view logLine;  // empty when nothing is logged
  };
  const std::string plain = R"({"Domain":"signing","Name":"notFound","Msg":"no such profile"})";
  const auto wrap = [](std::string json) { return "-->(" + json + ")<--"; };
  // A match needs the opener directly before a brace and the closer directly after one, with no
  // line break between, counting U+2028 and U+0085 as breaks. So an empty object matches and fails
  // to decode for want of keys, while a lone brace never matches. A bad byte before the brace
  // prevents the match; inside a string it only breaks decoding. A null Info, or a null key in it,
  // reads as absent.
  const std::vector<Case> cases = {
      {"before -->(" + plain + ")<-- after", error("signing", "notFound", "no such profile"), {}},
      {wrap(R"({"Domain":"d","Name":"n","Msg":"m","Info":null})"), error("d", "n", "m"), {}},
      {wrap(R"({"Domain":"d","Name":"n","Msg":"m","Info":{"ProfileHandle":"h","Operation":null}})"),
       error("d", "n", "m", TeskError::Info{std::nullopt, "h", std::nullopt, std::nullopt}), {}},
      // Two errors on one line: from the first opener to the last closer, which does not decode.
      {"-->(" + plain + ")<-- and -->(" + plain + ")<--", std::nullopt, kDecodeLine},
      // Markers inside the JSON are removed too.
      {wrap(R"({"Domain":"a-->(b","Name":"n)<--","Msg":"m"})"), error("ab", "n", "m"), {}},
      {wrap(R"({"Domain":"d","Name":"n"})"), std::nullopt, kDecodeLine},
      {wrap(R"({"Domain":"d","Name":"n","Msg":3})"), std::nullopt, kDecodeLine},
      {"-->({\"Domain\":\"d\",\n\"Name\":\"n\",\"Msg\":\"m\"})<--", std::nullopt, kMatchLine},
      {"-->({\"Domain\":\"d\",\xE2\x80\xA8\"Name\":\"n\",\"Msg\":\"m\"})<--", std::nullopt, kMatchLine},
      {"-->({\"Domain\":\"d\",\xC2\x85\"Name\":\"n\",\"Msg\":\"m\"})<--", std::nullopt, kMatchLine},
      // A later line holds the error.
      {"first line\r\nsecond -->(" + plain + ")<--", error("signing", "notFound", "no such profile"), {}},
      {"-->({})<--", std::nullopt, kDecodeLine},
      {"-->({)<--", std::nullopt, kMatchLine},
      {"no error here", std::nullopt, kMatchLine},
      {"", std::nullopt, kMatchLine},
      {"-->(\xff" + plain + ")<--", std::nullopt, kMatchLine},
      {"-->({\"Domain\":\"\xff\",\"Name\":\"n\",\"Msg\":\"m\"})<--", std::nullopt, kDecodeLine},
  };
  for (const auto& c : cases) {
    // One fixture serves all rows, so lines logged by the previous row must go first.
    lines.clear();
    EXPECT_EQ(TeskError::parseStructuredError(c.text), c.expected) << c.text;
    if (c.logLine.empty()) {
      EXPECT_TRUE(lines.empty()) << c.text;
    } else {
      // Stops here on a wrong count, because the next line indexes the first entry.
      ASSERT_EQ(lines.size(), 1u) << c.text;
      EXPECT_TRUE(lines[0].starts_with(c.logLine)) << lines[0];
      if (c.logLine == kMatchLine) {
        EXPECT_EQ(lines[0], std::string(kMatchLine) + c.text);
      }
    }
  }
}

TEST_F(ParseTest, MegabyteTextScansWithoutRecursion) {
  std::string text(1 << 20, 'x');
  // Each replacement swaps five characters for five, so the length stays 1048576 while openers
  // land at 0, 1000, 2000 and so on. Only the tail appended below has a closer, so every opener is
  // a possible start of a very long match.
  for (std::size_t i = 0; i + 5 < text.size(); i += 1000) text.replace(i, 5, "-->({");
  text += R"("Domain":"d","Name":"n","Msg":"m"})<--)";
  const auto match = findStructuredError(text);
  ASSERT_TRUE(match);
  // The match runs from the opener at 0 to the closer at the very end, hence the full size. The
  // filler between them is not JSON, so parsing still yields nothing.
  EXPECT_EQ(match->size(), text.size());
  EXPECT_EQ(TeskError::parseStructuredError(text), std::nullopt);
}

TEST(TeskErrorJson, EncodesOnlyPresentKeysAndRoundTrips) {
  const TeskError withInfo = error("d", "n", "m", TeskError::Info{"op", std::nullopt, "name", std::nullopt});
  // Keys come out alphabetically, which puts Info before Msg, and the two unset Info fields leave
  // no key behind rather than a null.
  EXPECT_EQ(withInfo.toJson().dump(),
            R"({"Domain":"d","Info":{"Operation":"op","ProfileName":"name"},"Msg":"m","Name":"n"})");
  EXPECT_EQ(TeskError::fromJson(withInfo.toJson()), withInfo);
  EXPECT_FALSE(error("d", "n", "m").toJson().contains("Info"));
}

TEST(TeskErrorNames, PositionsReasonsAndMessages) {
  using Named = services::Analytics::NamedFailure;
  using S = ui::LocalizedString;
  struct Row {
    std::string_view name;
    std::optional<Named> reason;  // nothing: generic
    S message;
  };
  // Row order is part of the test: the index must equal the position nameCase returns, so
  // profileExists is 0 and notFound is 11. A new name belongs at its matching place. Two names may
  // share a message yet differ in reason, and regRejected has a position of its own but still
  // reports the generic reason.
  const std::vector<Row> rows = {
      {"profileExists", Named::profileExists, S::registrationFailureAlreadyRegistered()},
      {"alreadyRegistered", Named::alreadyRegistered, S::registrationFailureAlreadyRegistered()},
      {"regServiceUnavailable", Named::serviceUnavailable, S::registrationFailureServiceUnavailable()},
      {"regRejected", std::nullopt, S::registrationAndSigningGenericFailure()},
      {"enrollmentRequired", Named::enrollmentRequired, S::registrationAndSigningEnrollmentRequired()},
      {"connectionTimeout", Named::networkErrorConnectionTimeout, S::networkErrorConnectionTimeout()},
      {"serviceUnavailable", Named::networkErrorServiceUnavailable, S::networkErrorServiceUnavailable()},
      {"invalidClientCertificates", Named::invalidClientCertificates,
       S::registrationAndSigningInvalidClientCertificates()},
      {"missingToken", Named::missingToken, S::registrationAndSigningMissingToken()},
      {"tokenExpired", Named::tokenExpired, S::registrationAndSigningTokenExpired()},
      {"invalidToken", Named::invalidToken, S::registrationAndSigningInvalidToken()},
      {"notFound", Named::notFound, S::registrationAndSigningNotFound()},
      {"generic", std::nullopt, S::registrationAndSigningGenericFailure()},
  };
  const shared::RuntimeError failure = shared::RuntimeError::description("boom");
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    // A shifted name ends the test at once, since the checks below use the index in place of the
    // returned position.
    ASSERT_EQ(TeskError::nameCase(row.name), static_cast<int>(i)) << row.name;
    const auto reason = row.reason ? services::Analytics::FailureReason::named(*row.reason)
                                   : services::Analytics::FailureReason::generic(failure);
    EXPECT_EQ(urlHandlingFailedEvent(static_cast<int>(i), shared::FlowType::scheme, failure),
              services::Analytics::Event::urlHandlingFailed(shared::FlowType::scheme, reason))
        << row.name;
    EXPECT_EQ(structuredErrorMessage(static_cast<int>(i)), row.message) << row.name;
  }
  // Names are matched case-sensitively.
  EXPECT_EQ(TeskError::nameCase("ProfileExists"), std::nullopt);
  // A value outside the table falls back to the generic message.
  EXPECT_EQ(structuredErrorMessage(-1), S::registrationAndSigningGenericFailure());

  // By the parsed error: local authentication that cannot run shows its reason; anything else,
  // or nothing parsed, the message of the name's position.
  const auto parsed = [](std::string_view name, std::string_view message) {
    return std::optional<TeskError>(TeskError{"signing", std::string(name), std::string(message), std::nullopt});
  };
  // The one name here whose own message text reaches the user; for notFound below, the "x" is
  // dropped.
  EXPECT_EQ(structuredErrorMessage(parsed("localAuthenticationUnavailable", "no PAM service")),
            S::localAuthenticationUnavailableWithReason("no PAM service"));
  EXPECT_EQ(structuredErrorMessage(parsed("notFound", "x")), S::registrationAndSigningNotFound());
  EXPECT_EQ(structuredErrorMessage(parsed("LocalAuthenticationUnavailable", "x")),
            S::registrationAndSigningGenericFailure());
  EXPECT_EQ(structuredErrorMessage(std::nullopt), S::registrationAndSigningGenericFailure());
}

}  // namespace
}  // namespace app::credentials::core
