/*
 * These tests feed HandleURLRequestNotification::read with user-info maps as another process might
 * send them and compare the parsed URL and flow type. Wrongly typed or absent entries still give a
 * notification, with no URL or an unknown flow type, while a text over the size limit refuses the
 * whole map. The last test sends a request out through userInfo() and back through read(), then
 * checks its two printed forms.
 */
#include "app/credentials/url/HandleURLRequestNotification.h"

#include <gtest/gtest.h>

#include <QVariantMap>

#include <string>
#include <vector>

namespace app::credentials::url {
namespace {

using shared::FlowType;

TEST(HandleURLRequestNotification, ReadsTheUserInfoOfARequest) {
  struct Case {
    const char* what;
    QVariantMap info;
    std::optional<std::string> url;
    FlowType flowType;
  };
  const std::vector<Case> cases{
      {"both", {{"urlKey", "https://a.example/x?c=1"}, {"flowTypeKey", "localhost"}}, "https://a.example/x?c=1",
       FlowType::localhost},
      {"raw value, not case name", {{"urlKey", "u"}, {"flowTypeKey", "roaming_auth"}}, "u", FlowType::roamingAuth},
      {"case name is unknown", {{"urlKey", "u"}, {"flowTypeKey", "roamingAuth"}}, "u", FlowType::unknown},
      {"nothing", {}, std::nullopt, FlowType::unknown},
      {"no flow type", {{"urlKey", "u"}}, "u", FlowType::unknown},
      {"url not a text", {{"urlKey", 42}, {"flowTypeKey", "scheme"}}, std::nullopt, FlowType::scheme},
      {"flow type not a text", {{"urlKey", "u"}, {"flowTypeKey", QStringList{"scheme"}}}, "u", FlowType::unknown},
      {"empty url stays", {{"urlKey", ""}}, "", FlowType::unknown},
  };
  for (const auto& c : cases) {
    auto read = HandleURLRequestNotification::read(c.info);
    // Has to be an assertion, since the next two checks dereference the result.
    ASSERT_TRUE(read) << c.what;
    EXPECT_EQ(read->url, c.url) << c.what;
    EXPECT_EQ(read->flowType, c.flowType) << c.what;
  }
}

TEST(HandleURLRequestNotification, RefusesTextsOverTheLimit) {
  // Each 'x' takes one byte in UTF-8, so this text is exactly one byte past the limit.
  const QString huge(static_cast<qsizetype>(shared::dbus::maxTextBytes) + 1, QLatin1Char('x'));
  EXPECT_FALSE(HandleURLRequestNotification::read({{"urlKey", huge}}));
  // A good URL does not save the map; an oversized flow type refuses it as well.
  EXPECT_FALSE(HandleURLRequestNotification::read({{"urlKey", "u"}, {"flowTypeKey", huge}}));
}

TEST(HandleURLRequestNotification, RoundTripsAndPrintsTheURLRedactedInLogs) {
  const HandleURLRequestNotification request{"https://a.example/?code=secret", FlowType::scheme};
  EXPECT_EQ(HandleURLRequestNotification::read(request.userInfo()), request);
  EXPECT_EQ(architecture::describe(request),
            "HandleURLRequestNotification(url: \"https://a.example/?code=secret\", flowType: scheme)");
  // The log form hides only the URL; the flow type stays readable.
  EXPECT_EQ(architecture::describeForLog(request), "HandleURLRequestNotification(url: \"<redacted>\", flowType: scheme)");
  EXPECT_EQ(architecture::describe(HandleURLRequestNotification{}),
            "HandleURLRequestNotification(url: nil, flowType: unknown)");
}

}  // namespace
}  // namespace app::credentials::url
