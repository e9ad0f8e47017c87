/*
 * Checks how the agent turns text into values and values back into log text, using direct function
 * calls with no server, store or event loop. Several tests walk a table of inputs, so a new rule
 * is usually covered by adding a row. The accepted and refused rows belong together: they mark
 * both sides of each limit, such as port 65535 and 65536.
 */
#include <gtest/gtest.h>

#include "agent/AgentReducer.h"
#include "agent/AgentTypes.h"
#include "agent/Url.h"

namespace agent {
namespace {

using Ports = std::vector<std::uint16_t>;

// A piece counts only if the whole of it is a decimal number from 0 to 65535. A bad piece drops
// out alone: "+80,-1,80x,0x50,81" leaves 81, and the space in "8080, 8081" costs the second port.
TEST(PortsTest, SplitAtCommasWithoutTrimming) {
  const std::vector<std::pair<std::string, Ports>> cases = {
      {"8080,,8081", {8080, 8081}},
      {"8080, 8081", {8080}},
      {"8080,70000,abc", {8080}},
      {"", {}},
      {"65535,65536,0", {65535, 0}},
      {"+80,-1,80x,0x50,81", {81}},
      {",,,", {}},
      {"47811,47812,47813", {47811, 47812, 47813}},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parsePorts(text), expected) << text;
}

TEST(UrlTest, StrictParse) {
  for (const char* good : {"http://127.0.0.1:47810", "https://app.devel.corvane.example", "corvanedevel://sign?x=1#f",
                           "http://[::1]:80/a", "file:///opt/Corvane/Corvane", "mailto:someone"}) {
    EXPECT_TRUE(URL::parse(good)) << good;
  }
  // Each row breaks a rule that a row above keeps. An empty host fails for http but passes for
  // file, and square brackets pass around an IPv6 host but not in a path.
  for (const char* bad : {"", " ", "http://a b", "http://a/\x7f", "http://a/%zz", "http://a/#x#y", "://x", "1http://x",
                          "http://", "http://a:65536", "http://a:8o", "no-scheme", "http://a/\xc3\xa9", "http://a/<b>",
                          "http://a/[x]"}) {
    EXPECT_FALSE(URL::parse(bad)) << bad;
  }
  // Text that does not parse gives an empty list of origins, not an error.
  EXPECT_EQ(parseAllowedOrigins("not a url"), std::vector<URL>{});
  EXPECT_EQ(parseAllowedOrigins("http://127.0.0.1:47810").size(), 1u);
}

TEST(UrlTest, OriginAndRequestURL) {
  // Scheme and host are lower-cased, and port 80 is left out because it is the default for http.
  // 8443 is not the default for https, so it stays.
  EXPECT_EQ(URL::parse("HTTP://Example.COM:80/x?y")->origin(), "http://example.com");
  EXPECT_EQ(URL::parse("https://example.com:8443/")->origin(), "https://example.com:8443");
  EXPECT_EQ(URL::parse("http://a/p?secret=1#frag")->withoutQueryAndFragment(), "http://a/p");

  EXPECT_EQ(requestURL("127.0.0.1:1", "/sign?x=1")->absoluteString, "http://127.0.0.1:1/sign?x=1");
  EXPECT_FALSE(requestURL("127.0.0.1:1", "*"));
  // The target must start with exactly one slash. After two, the next part would read as a host
  // and replace the one the request came to.
  EXPECT_FALSE(requestURL("127.0.0.1:1", "//evil.example/x"));
  EXPECT_FALSE(requestURL("127.0.0.1:1", "/a b"));
  // In a URL, text before "@" is user information, so such a host is refused.
  EXPECT_FALSE(requestURL("evil@127.0.0.1:1", "/"));
  EXPECT_FALSE(requestURL("", "/"));
}

TEST(ResponseTest, ParseTable) {
  using Info = std::optional<UserInfo>;
  // A key that holds this counts as missing: under errorMessageKey it leaves the redirect a
  // success, and under urlKey it leaves the failure without a URL.
  const UserInfoValue number;  // an entry of another kind
  struct Case {
    Info info;
    HandleURLResponseNotification expected;
  };
  const std::string unknown(unknownNotificationText);
  const std::vector<Case> cases = {
      {UserInfo{{"urlKey", "u"}, {"redirectURLKey", "r"}}, HandleURLResponseNotification::success("u", "r")},
      {UserInfo{{"urlKey", "u"}, {"errorMessageKey", "e"}}, HandleURLResponseNotification::failure("u", "e")},
      {UserInfo{{"urlKey", "u"}, {"redirectURLKey", "r"}, {"errorMessageKey", "e"}},
       HandleURLResponseNotification::failure("u", unknown)},
      {UserInfo{{"urlKey", "u"}}, HandleURLResponseNotification::failure("u", unknown)},
      {UserInfo{{"urlKey", "u"}, {"redirectURLKey", "r"}, {"errorMessageKey", number}},
       HandleURLResponseNotification::success("u", "r")},
      {UserInfo{{"urlKey", number}, {"errorMessageKey", "e"}}, HandleURLResponseNotification::failure(std::nullopt, "e")},
      {std::nullopt, HandleURLResponseNotification::failure(std::nullopt, unknown)},
  };
  for (const auto& c : cases) EXPECT_EQ(HandleURLResponseNotification::parse(c.info), c.expected);
}

TEST(ActionTextTest, CaseNameFirstAndLogLinesRedacted) {
  const auto url = *URL::parse("http://127.0.0.1:1/sign?token=secret#frag");
  const auto handle = AgentAction::handleURL(url, shared::FlowType::localhost);
  EXPECT_EQ(architecture::describe(handle), "handleURL(http://127.0.0.1:1/sign?token=secret#frag, localhost)");
  EXPECT_EQ(architecture::describeForLog(handle), "handleURL(http://127.0.0.1:1/sign, localhost)");

  const auto open = AgentAction::openApp(shared::CommandLineArgument::url(url.absoluteString, shared::FlowType::scheme));
  EXPECT_EQ(architecture::describeForLog(open).find("secret"), std::string::npos);
  // Shows that the full text does hold the secret, so the check before it cannot pass merely
  // because the URL was left out.
  EXPECT_NE(architecture::describe(open).find("secret"), std::string::npos);

  const auto answer = AgentAction::handleURLResponseFromNotification(
      HandleURLResponseNotification::success(url.absoluteString, "https://idp.example/cb?code=xyz"));
  EXPECT_EQ(architecture::describeForLog(answer),
            "handleURLResponseFromNotification(success(\"http://127.0.0.1:1/sign\", \"<redacted>\"))");

  const auto event = AgentAction::handleEvent(EventDescriptor{std::variant<std::string, std::int64_t>("x://y?q=1")});
  EXPECT_EQ(architecture::describeForLog(event), "handleEvent(EventDescriptor(directObject: \"x://y\"))");
}

TEST(TimeoutTest, PositiveSecondsOrTheDefaultWithAReason) {
  EXPECT_EQ(parseRequestTimeout(std::nullopt).seconds.count(), 120.0);
  EXPECT_FALSE(parseRequestTimeout(std::nullopt).problem);
  EXPECT_EQ(parseRequestTimeout("0.3").seconds.count(), 0.3);
  // "nan" and "inf" are here because common number parsers accept them, and "1s" because they may
  // stop at the "s". An empty text is also a problem, unlike a missing one, which gives the
  // default silently.
  for (const char* bad : {"0", "-1", "abc", "", "nan", "inf", "1s"}) {
    const auto timeout = parseRequestTimeout(std::string(bad));
    EXPECT_EQ(timeout.seconds.count(), 120.0) << bad;
    EXPECT_TRUE(timeout.problem) << bad;
  }
}

}  // namespace
}  // namespace agent
