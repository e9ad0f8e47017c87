/*
 * Checks how hex text becomes a colour, which appearance names count as dark, what each palette
 * entry yields in light and dark, and how appearance changes reach observers. A widget's answer
 * comes from the nearest name set on itself or an ancestor, and otherwise from the application,
 * whose darkness setDarkPalette switches. That palette is shared by the tests, so those that
 * darken it set it back to light before they end. The notification tests collect what an observer
 * receives, in order, and compare the whole list.
 */
#include <gtest/gtest.h>

#include <QWidget>

#include "QtTestApp.h"
#include "shared/ui/Appearance.h"

namespace ui = shared::ui;
using ui::Appearance;

namespace {

// The text has to be one signed 64-bit hex number from first to last character; a blank, a prefix
// or a second sign makes the result transparent. A value that parses is cut to its low 24 bits and
// is opaque, so -8000000000000000, whose low 24 bits are zero, gives black rather than the
// transparent colour.
TEST(ColorFromHex, ParsesWholeTextAsSignedHexAndKeepsLow24Bits) {
  const QColor clear(Qt::transparent);
  struct Case {
    const char* text;
    QColor expected;
  };
  const Case cases[] = {
      {"FF0000", QColor(255, 0, 0)},
      {"ff0000", QColor(255, 0, 0)},
      {"1D88EC", QColor(29, 136, 236)},
      {"1FF0000", QColor(255, 0, 0)},  // bits above the low 24 are dropped
      {"-1", QColor(255, 255, 255)},    // two's complement
      {"+FF", QColor(0, 0, 255)},
      {"7FFFFFFFFFFFFFFF", QColor(255, 255, 255)},
      {"-8000000000000000", QColor(0, 0, 0)},
      {"#FF0000", clear},
      {"", clear},
      {" FF", clear},
      {"FF ", clear},
      {"0xFF", clear},
      {"+", clear},
      {"-", clear},
      {"+-1", clear},
      {"GG", clear},
      {"8000000000000000", clear},  // overflows a signed 64-bit value
      {"FFFFFFFFFFFFFFFFFF", clear},
  };
  for (const auto& c : cases) {
    const QColor color = ui::colorFromHex(c.text);
    // rgba() includes alpha, which is what separates opaque black from the transparent colour:
    // both have zero red, green and blue.
    EXPECT_EQ(color.rgba(), c.expected.rgba()) << '"' << c.text << '"';
  }
  EXPECT_EQ(ui::colorFromHex("FF0000").alpha(), 255);
  EXPECT_EQ(ui::colorFromHex("zz").alpha(), 0);
}

// Being a known name and being dark are separate questions: the vibrant and high-contrast dark
// names are known, yet isDark rejects them. The match is case-sensitive, and having no name counts
// as light.
TEST(IsDark, OnlyTheExactDarkNameIsDark) {
  EXPECT_FALSE(ui::isDark(std::nullopt));
  const std::pair<std::string_view, bool> names[] = {
      {ui::kAppearanceAqua, false},
      {ui::kAppearanceDarkAqua, true},
      {ui::kAppearanceVibrantLight, false},
      {ui::kAppearanceVibrantDark, false},
      {ui::kAppearanceHighContrastAqua, false},
      {ui::kAppearanceHighContrastDarkAqua, false},
      {ui::kAppearanceHighContrastVibrantLight, false},
      {ui::kAppearanceHighContrastVibrantDark, false},
  };
  for (const auto& [name, dark] : names) {
    // The length is passed along because a string_view does not promise a terminating zero.
    const QString text = QString::fromLatin1(name.data(), static_cast<qsizetype>(name.size()));
    EXPECT_EQ(ui::isDark(text), dark) << name;
    EXPECT_TRUE(ui::isKnownAppearanceName(text)) << name;
  }
  EXPECT_FALSE(ui::isDark(QStringLiteral("nsappearancenamedarkaqua")));
  EXPECT_FALSE(ui::isKnownAppearanceName(QStringLiteral("Dark")));
}

TEST(Palette, BothAppearances) {
  namespace p = ui::palette;
  // The colour member is a function of the appearance, so one row can be asked for both variants.
  struct Row {
    const char* name;
    p::AppearanceColor color;
    const char* light;
    const char* dark;
  };
  const Row rows[] = {
      {"foreground", p::foreground, "#000000", "#ffffff"},
      {"toastBackground", p::toastBackground, "#ffffff", "#000000"},
      {"buttonBackground", p::buttonBackground, "#eeeeee", "#444444"},
      {"buttonBackgroundSelected", p::buttonBackgroundSelected, "#dddddd", "#666666"},
      {"errorRed", p::errorRed, "#d32222", "#d32222"},
      {"primaryBlue", p::primaryBlue, "#587ed0", "#2c58b5"},
      {"primaryBlueSelected", p::primaryBlueSelected, "#2c58b5", "#587ed0"},
      {"windowBackground", p::windowBackground, "#ffffff", "#121212"},
      {"listSelection", p::listSelection, "#d3e1ff", "#25468c"},
      {"subtleBackground", p::subtleBackground, "#f7f7f7", "#333333"},
      {"loadingBackground", p::loadingBackground, "#dddddd", "#444444"},
      {"mutedText", p::mutedText, "#808080", "#888888"},
      {"secondaryText", p::secondaryText, "#7f7f7f", "#aaaaaa"},
      {"listBackground", p::listBackground, "#ffffff", "#000000"},
      {"cardBackground", p::cardBackground, "#ffffff", "#1e1e1e"},
      {"accentYellow", p::accentYellow, "#eebb1b", "#eebb1b"},
      {"popoverBackground", p::popoverBackground, "#ffffff", "#4673d3"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(row.color(Appearance::light).name(), row.light) << row.name;
    EXPECT_EQ(row.color(Appearance::dark).name(), row.dark) << row.name;
    // name() gives only #rrggbb and leaves alpha out, so opacity needs its own check.
    EXPECT_EQ(row.color(Appearance::dark).alpha(), 255) << row.name;
  }
  EXPECT_EQ(p::shadowGrey().name(), "#bfbfbf");
  EXPECT_EQ(p::linkBlue().name(), "#1d88ec");
}

TEST(AppearanceOfWidget, NearestAncestorElseApplication) {
  setDarkPalette(false);
  QWidget root;
  QWidget child(&root);
  EXPECT_EQ(ui::applicationAppearanceName(), "NSAppearanceNameAqua");
  EXPECT_FALSE(ui::isDarkAppearance(child));
  ui::setAppearanceName(root, QStringLiteral("NSAppearanceNameDarkAqua"));
  EXPECT_TRUE(ui::isDarkAppearance(child));
  // The child's own name now wins over the root's. VibrantDark is not the exact dark name, so the
  // child turns light although its parent is still dark.
  ui::setAppearanceName(child, QStringLiteral("NSAppearanceNameVibrantDark"));
  EXPECT_FALSE(ui::isDarkAppearance(child));
  setDarkPalette(true);
  // With no parent and no name of its own, this widget can only take the application's appearance,
  // which has just become dark.
  QWidget loose;
  EXPECT_EQ(ui::applicationAppearanceName(), "NSAppearanceNameDarkAqua");
  EXPECT_TRUE(ui::isDarkAppearance(loose));
  setDarkPalette(false);
}

TEST(AppearanceUpdated, DeliversKnownNamesAndIgnoresMalformedOnes) {
  qtTestApp();
  std::vector<std::optional<Appearance>> seen;
  auto observer = std::make_unique<QObject>();
  // The callback writes to seen by reference, so seen is declared before the observer and outlives
  // it.
  ui::observeAppearanceUpdated(*observer, [&](const ui::Notification& n) { seen.push_back(ui::appearanceFrom(n)); });

  ui::postAppearanceUpdated(QStringLiteral("NSAppearanceNameDarkAqua"));
  ui::postAppearanceUpdated(QStringLiteral("NSAppearanceNameAqua"));
  ui::postAppearanceUpdated(QStringLiteral("NoSuchAppearance"));
  ui::postNotification({QStringLiteral("AppearanceUpdated"), {}, false});  // no userInfo
  ui::postNotification({QStringLiteral("AppearanceUpdated"), {{"other", "x"}}, true});
  ui::postNotification({QStringLiteral("AppearanceUpdated"), {{"appearanceName", 7}}, true});
  ui::postNotification({QStringLiteral("SomethingElse"), {{"appearanceName", "NSAppearanceNameDarkAqua"}}, true});

  // Seven posts give six entries. An unknown name, missing data, a wrong key or a number in place
  // of the text still reaches the observer but reads as nullopt; only the post under another
  // notification name is not delivered.
  const std::vector<std::optional<Appearance>> expected = {Appearance::dark, Appearance::light, std::nullopt,
                                                           std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(seen, expected);

  // Destroying the observer ends its subscription, so the next post leaves the count at six.
  observer.reset();
  ui::postAppearanceUpdated(QStringLiteral("NSAppearanceNameDarkAqua"));
  EXPECT_EQ(seen.size(), expected.size());
}

// The desktop's light/dark switch reaches the application as a palette change; once the app
// follows it, each change of darkness (and only that) is posted to the views.
TEST(AppearanceUpdated, APaletteSwitchIsPostedOncePerChangeOfDarkness) {
  qtTestApp();
  // Start from light before following begins, so that the first switch to dark is a real change.
  setDarkPalette(false);
  std::vector<std::optional<Appearance>> seen;
  auto observer = std::make_unique<QObject>();
  ui::observeAppearanceUpdated(*observer, [&](const ui::Notification& n) { seen.push_back(ui::appearanceFrom(n)); });
  ui::followApplicationAppearance();
  ui::followApplicationAppearance();  // a second call adds no second watcher

  setDarkPalette(true);
  setDarkPalette(true);
  setDarkPalette(false);
  // Three palette switches give two entries, because the second switch to dark changes nothing.
  const std::vector<std::optional<Appearance>> expected = {Appearance::dark, Appearance::light};
  EXPECT_EQ(seen, expected);
}

}  // namespace
