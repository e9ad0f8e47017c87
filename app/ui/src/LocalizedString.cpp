/*
 * Turns a Case and its arguments into display text. The case indexes a table of keys, and the key
 * is looked up in a string table chosen by the system's UI languages.
 */
#include "app/ui/LocalizedString.h"

#include <array>

namespace app::ui {

namespace {

struct CaseInfo {
  std::string_view key;
  std::uint8_t arguments;
};

// Indexed by the numeric value of Case, so the entries must stand in the same order as the
// enumerators. Each macro turns a name into its key and its argument count.
constexpr std::array<CaseInfo, LocalizedString::caseCount> kCases = {{
#define CORVANE_TEXT0(name) {#name, 0},
#define CORVANE_TEXT1(name) {#name, 1},
#define CORVANE_TEXT2(name, first, second) {#name, 2},
#include "app/ui/LocalizedStringCases.inc"
#undef CORVANE_TEXT0
#undef CORVANE_TEXT1
#undef CORVANE_TEXT2
}};

}  // namespace

// Fills in as many placeholder arguments as the case takes: none, "a", or "a" and "b".
LocalizedString LocalizedString::sample(Case value) {
  static const std::string first = "a";
  static const std::string second = "b";
  std::vector<std::string> arguments;
  if (argumentCount(value) >= 1) arguments.push_back(first);
  if (argumentCount(value) >= 2) arguments.push_back(second);
  return LocalizedString(value, std::move(arguments));
}

std::string_view LocalizedString::keyOf(Case value) { return kCases[static_cast<std::size_t>(value)].key; }

std::size_t LocalizedString::argumentCount(Case value) { return kCases[static_cast<std::size_t>(value)].arguments; }

std::string LocalizedString::text() const { return text(appStringTable()); }

std::string LocalizedString::text(const shared::ui::StringTable& table) const {
  return shared::ui::localizedText(table, key(), arguments_);
}

const shared::ui::StringTable& appStringTable() {
  // Loaded on first use and kept, so a language change while the program runs has no effect on it.
  static const shared::ui::StringTable table = shared::ui::loadStringTable(
      shared::ui::stringTableCandidates(":/corvane/strings", shared::ui::systemUiLanguages()));
  return table;
}

std::optional<std::string> lookupString(std::string_view key) {
  auto text = appStringTable().lookup(key);
  if (!text) return std::nullopt;
  return std::string(*text);
}

}  // namespace app::ui
