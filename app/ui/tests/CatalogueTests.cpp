/*
 * Checks the catalogue of user-visible texts from three sides: the enumeration of cases, the
 * English JSON table in the resources, and the formatter that joins the two. The first test fixes
 * the number of cases, their keys and their argument counts. The second demands that table and
 * cases have the same keys and that each text has as many placeholders as its case has arguments.
 * The last one formats real texts and also runs the lookup against a small table made in the test.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <nlohmann/json.hpp>
#include <algorithm>
#include <cctype>
#include <set>

#include "app/ui/LocalizedString.h"

namespace ui = app::ui;
using ui::LocalizedString;

namespace {

// Relies on the case values running without gaps from 0 to caseCount - 1, so that a plain index
// can be cast to a case.
std::vector<LocalizedString::Case> allCases() {
  std::vector<LocalizedString::Case> cases;
  for (std::size_t i = 0; i < LocalizedString::caseCount; ++i) cases.push_back(static_cast<LocalizedString::Case>(i));
  return cases;
}

TEST(Catalogue, CasesKeysAndArgumentCounts) {
  ASSERT_EQ(LocalizedString::caseCount, 422u);
  // Indexed by the number of arguments, 0 to 2. The expected totals add up to the case count: 393
  // + 26 + 3 = 422, so adding a text means changing one of them and the total.
  std::size_t counts[3] = {0, 0, 0};
  std::set<std::string_view> keys;
  for (auto value : allCases()) {
    const auto sample = LocalizedString::sample(value);
    ++counts[LocalizedString::argumentCount(value)];
    EXPECT_EQ(sample.arguments().size(), LocalizedString::argumentCount(value));
    // The cast to unsigned char is needed because std::isalnum is undefined for negative values,
    // which a plain char may hold.
    EXPECT_TRUE(!sample.key().empty() && std::all_of(sample.key().begin(), sample.key().end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) != 0;
    })) << sample.key();
    keys.insert(sample.key());
  }
  EXPECT_EQ(counts[0], 393u);
  EXPECT_EQ(counts[1], 26u);
  EXPECT_EQ(counts[2], 3u);
  // A set drops duplicates, so reaching the full count proves that no two cases share a key.
  EXPECT_EQ(keys.size(), 422u);

  EXPECT_EQ(LocalizedString::halvexSubsectionTitleVolumes().key(), "halvexSubsectionTitleVolumes");
  EXPECT_EQ(LocalizedString::registrationSuccessfulMessageYouCanNowUseCorvane().key(),
            "registrationSuccessfulMessageYouCanNowUseCorvane");
  EXPECT_EQ(LocalizedString::menuItemCloseWindow().key(), "menuItemCloseWindow");
  EXPECT_EQ(LocalizedString::updateWindowMessage("a", "b").arguments(), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(LocalizedString::appName().arguments().empty());
  EXPECT_EQ(LocalizedString::halvexError("disk gone").arguments(), (std::vector<std::string>{"disk gone"}));
  EXPECT_EQ(LocalizedString::halvexError("x").key(), "halvexError");  // arguments never enter the key
}

// Counts the argument placeholders of a text: "%@" each, and the highest "%n$@".
std::size_t placeholders(const std::string& text) {
  // "%@%% scanned" gives plain 1. "%2$@ and %1$@" gives highest 2, whatever the order of the two.
  // One digit is read, so positions up to 9 are understood.
  std::size_t plain = 0, highest = 0;
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] != '%') continue;
    if (text[i + 1] == '%') {
      // Steps over the second percent sign. Otherwise the escaped "%%@" would be counted as an
      // argument.
      ++i;
    } else if (text[i + 1] == '@') {
      ++plain;
    } else if (std::isdigit(static_cast<unsigned char>(text[i + 1])) && i + 3 < text.size() && text[i + 2] == '$' &&
               text[i + 3] == '@') {
      highest = std::max<std::size_t>(highest, static_cast<std::size_t>(text[i + 1] - '0'));
    }
  }
  // The maximum and not the sum: a positional text that repeats "%1$@" still takes one argument.
  return std::max(plain, highest);
}

TEST(Catalogue, EnglishTableHasExactlyTheKeysWithMatchingPlaceholders) {
  QFile file(QStringLiteral(":/corvane/strings/en.json"));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const auto json = nlohmann::json::parse(file.readAll().toStdString());
  ASSERT_TRUE(json.is_object());
  std::set<std::string> tableKeys;
  for (const auto& [key, value] : json.items()) {
    ASSERT_TRUE(value.is_string()) << key;
    tableKeys.insert(key);
  }
  std::set<std::string> caseKeys;
  for (auto value : allCases()) {
    const std::string key(LocalizedString::keyOf(value));
    caseKeys.insert(key);
    // A missing key is left to the set comparison at the end, which reports it. It must be skipped
    // here because operator[] on a const JSON object requires the key to exist.
    if (!json.contains(key)) continue;
    const auto text = json[key].get<std::string>();
    EXPECT_EQ(placeholders(text), LocalizedString::argumentCount(value)) << key << ": " << text;
    if (LocalizedString::argumentCount(value) == 2) {
      // With positions, a translation can put the second argument first without swapping the
      // values.
      EXPECT_EQ(text.find("%@"), std::string::npos) << key << " takes two arguments: use positional placeholders";
    }
  }
  // Equality works both ways: a case without a text fails, and so does a text that no case uses.
  EXPECT_EQ(tableKeys, caseKeys);
}

TEST(Catalogue, TextsComeFromTheTableThroughTheFormatter) {
  EXPECT_EQ(LocalizedString::appName().text(), "Corvane");
  EXPECT_EQ(LocalizedString::menuItemPaste().text(), "Paste");
  EXPECT_EQ(LocalizedString::enrollmentScanPercent("40").text(), "40% scanned");
  EXPECT_EQ(LocalizedString::updateWindowMessage("2.0", "1.0").text(), "Version 2.0 is available. You have version 1.0.");
  const std::string prompt = LocalizedString::authenticationPromptMessageWithAppName("Acme App").text();
  EXPECT_NE(prompt.find("Acme App"), std::string::npos);
  // The lookup returns the raw text with its escape. Turning "%%" into "%" is the formatter's
  // work, as the "40% scanned" result above shows.
  EXPECT_EQ(ui::lookupString("enrollmentScanPercent"), "%@%% scanned");
  EXPECT_EQ(ui::lookupString("noSuchKey"), std::nullopt);

  // A table of two entries, so the remaining keys are missing from it. A missing key shows as the
  // key itself, here "menuFileTitle", whereas lookupString reports it as nullopt.
  auto table = shared::ui::StringTable::parse(R"({"appName": "100%% Corvane", "halvexError": "Error: %@"})");
  ASSERT_TRUE(table);
  EXPECT_EQ(LocalizedString::appName().text(*table), "100% Corvane");
  EXPECT_EQ(LocalizedString::menuFileTitle().text(*table), "menuFileTitle");
  EXPECT_EQ(LocalizedString::halvexError("disk gone").text(*table), "Error: disk gone");
}

}  // namespace
