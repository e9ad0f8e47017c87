#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shared/ui/Strings.h"

namespace app::ui {

// One user-visible text of the app: a case of the catalogue, with the strings it carries. The key
// of a case is its name; the text is the strings table's text for the key (the key itself when the
// table lacks it), filled with the carried strings.
class LocalizedString {
 public:
  enum class Case : std::uint16_t {
#define CORVANE_TEXT0(name) name,
#define CORVANE_TEXT1(name) name,
#define CORVANE_TEXT2(name, first, second) name,
#include "app/ui/LocalizedStringCases.inc"
#undef CORVANE_TEXT0
#undef CORVANE_TEXT1
#undef CORVANE_TEXT2
  };

  static constexpr std::size_t caseCount = 0
#define CORVANE_TEXT0(name) +1
#define CORVANE_TEXT1(name) +1
#define CORVANE_TEXT2(name, first, second) +1
#include "app/ui/LocalizedStringCases.inc"
#undef CORVANE_TEXT0
#undef CORVANE_TEXT1
#undef CORVANE_TEXT2
      ;

  // One named constructor per case.
#define CORVANE_TEXT0(name) \
  static LocalizedString name() { return LocalizedString(Case::name, {}); }
#define CORVANE_TEXT1(name) \
  static LocalizedString name(std::string argument) { return LocalizedString(Case::name, {std::move(argument)}); }
#define CORVANE_TEXT2(name, first, second)                                  \
  static LocalizedString name(std::string first, std::string second) {      \
    return LocalizedString(Case::name, {std::move(first), std::move(second)}); \
  }
#include "app/ui/LocalizedStringCases.inc"
#undef CORVANE_TEXT0
#undef CORVANE_TEXT1
#undef CORVANE_TEXT2

  // A case with placeholder strings for its arguments ("a", "b"); for tables over every case.
  static LocalizedString sample(Case value);

  Case caseValue() const { return case_; }
  // The case name, letter for letter.
  std::string_view key() const { return keyOf(case_); }
  static std::string_view keyOf(Case value);
  // How many strings the case carries (0, 1 or 2).
  static std::size_t argumentCount(Case value);
  // The carried strings, in declaration order.
  const std::vector<std::string>& arguments() const { return arguments_; }

  // The displayable text from the app's strings table; no cache of its own.
  std::string text() const;
  // The same against another table (the installer's, or a test's).
  std::string text(const shared::ui::StringTable& table) const;

  friend bool operator==(const LocalizedString&, const LocalizedString&) = default;

 private:
  LocalizedString(Case value, std::vector<std::string> arguments)
      : case_(value), arguments_(std::move(arguments)) {}

  Case case_;
  std::vector<std::string> arguments_;
};

// The app's strings table: the first usable file among the user's languages, else English; loaded
// once from the built-in resources.
const shared::ui::StringTable& appStringTable();

// The table's raw text for a key, without formatting; none when the table lacks it. The app shell
// hands this to the posture library for its own texts.
std::optional<std::string> lookupString(std::string_view key);

}  // namespace app::ui
