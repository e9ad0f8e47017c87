/*
 * Exercises placeholder formatting and the JSON string tables that supply the texts. The cases go
 * from filling a format string, through parsing and lookup, to turning language tags into
 * candidate file names and loading the first file that parses. Loading reports unusable files
 * through a log sink set with a free function, so that case installs its own sink and removes it
 * at its end.
 */
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "QtTestApp.h"
#include "shared/ui/Strings.h"

namespace ui = shared::ui;

namespace {

TEST(FormatString, FillsObjectPlaceholdersAndCopiesEverythingElse) {
  struct Case {
    const char* format;
    std::vector<std::string> arguments;
    const char* expected;
  };
  // The format is read from left to right: in "%%@" the doubled percent is used up first, which
  // leaves a plain "@" and the argument unused. Positions count from 1, so "%0$@" stays as
  // written.
  const Case cases[] = {
      {"100%% sure", {}, "100% sure"},
      {"%%@", {"x"}, "%@"},
      {"Hello %@!", {"Ada"}, "Hello Ada!"},
      {"%@ and %@", {"a", "b"}, "a and b"},
      {"%2$@ %1$@", {"a", "b"}, "b a"},
      {"%1$@ %1$@", {"a"}, "a a"},
      {"%@ and %@", {"a"}, "a and %@"},          // missing argument: copied as written
      {"%3$@ %1$@", {"a", "b"}, "%3$@ a"},
      {"%d items %s %n %x", {"a"}, "%d items %s %n %x"},  // other directives are text
      {"%0$@ %$@ %", {"a"}, "%0$@ %$@ %"},
      {"no placeholders", {"surplus", "ignored"}, "no placeholders"},
      {"%@", {"%@ %% %1$@"}, "%@ %% %1$@"},  // arguments are never re-read
      {"", {}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ui::formatString(c.format, c.arguments), c.expected) << c.format;
  }
}

TEST(StringTable, AcceptsOnlyAnObjectOfStrings) {
  auto table = ui::StringTable::parse(R"({"appName": "Corvane", "percent": "50%% off"})");
  ASSERT_TRUE(table.has_value());
  EXPECT_EQ(table->lookup("appName"), "Corvane");
  EXPECT_EQ(table->lookup("missing"), std::nullopt);
  EXPECT_EQ(ui::localizedText(*table, "percent", {}), "50% off");
  // Where lookup reports nullopt for an unknown key, localizedText falls back to the key itself.
  EXPECT_EQ(ui::localizedText(*table, "menuFileTitle", {}), "menuFileTitle");

  for (const char* bad : {"", "[]", "\"text\"", R"({"a": 1})", R"({"a": "x", "b": null})", "{", R"({"a": {"b": "c"}})"}) {
    EXPECT_FALSE(ui::StringTable::parse(bad).has_value()) << bad;
  }
}

TEST(StringTable, LoadsTheFirstUsableCandidateAndLogsEachBadFileOnce) {
  qtTestApp();
  QTemporaryDir dir;
  auto write = [&](const char* name, const char* text) {
    QFile file(dir.filePath(name));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(text);
  };
  write("de.json", R"({"appName": 3})");
  write("en.json", R"({"appName": "Corvane"})");
  std::vector<std::string> lines;
  ui::setStringsLogSink([&](std::string_view line) { lines.emplace_back(line); });

  const auto candidates = ui::stringTableCandidates(dir.path().toStdString(), {"de-CH", "fr_FR"});
  const std::string base = dir.path().toStdString() + "/";
  EXPECT_EQ(candidates, (std::vector<std::string>{base + "de-CH.json", base + "de.json", base + "fr-FR.json",
                                                  base + "fr.json", base + "en.json"}));
  const auto table = ui::loadStringTable(candidates);
  EXPECT_EQ(table.lookup("appName"), "Corvane");
  // Of the five candidates, de.json is rejected, en.json loads and the other three do not exist,
  // so a single line shows that absent files are not logged.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("de.json"), std::string::npos);

  lines.clear();
  write("en.json", "not json");
  EXPECT_EQ(ui::loadStringTable({base + "en.json"}).size(), 0u);
  EXPECT_EQ(lines.size(), 1u);
  // The sink refers to the local lines, so it must be gone before they are destroyed.
  ui::setStringsLogSink(nullptr);
}

TEST(StringTable, CandidatesIgnoreTagsThatAreNotPlainNames) {
  const auto candidates = ui::stringTableCandidates("d", {"../../etc/passwd", "pt-BR"});
  EXPECT_EQ(candidates, (std::vector<std::string>{"d/pt-BR.json", "d/pt.json", "d/en.json"}));
}

}  // namespace
