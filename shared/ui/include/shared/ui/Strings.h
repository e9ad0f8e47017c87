#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace shared::ui {

// Fills a catalogue text with its arguments. "%@" takes the next argument, "%n$@" the n-th (from
// 1); "%%" is one percent sign. Every other directive, and a placeholder whose argument is
// missing, is copied as written; surplus arguments are ignored. Table text never reaches a
// printf-family function.
std::string formatString(std::string_view format, std::span<const std::string> arguments);

struct StringTableError {
  std::string message;
};

// A table of texts by key, read from a JSON object whose values are all strings.
class StringTable {
 public:
  StringTable() = default;

  // A table from JSON text; anything but an object of strings is refused whole.
  static std::expected<StringTable, StringTableError> parse(std::string_view json);

  std::optional<std::string_view> lookup(std::string_view key) const;
  std::size_t size() const { return texts_.size(); }
  std::vector<std::string> keys() const;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  std::unordered_map<std::string, std::string, Hash, std::equal_to<>> texts_;
};

// The text of `key`: the table's text, or the key itself when the table lacks it, always passed
// through the formatter.
std::string localizedText(const StringTable& table, std::string_view key, std::span<const std::string> arguments);

// Where a rejected strings file is reported: one line per file. The app shell routes it into its
// log; until then it goes to standard error.
using StringsLogSink = std::function<void(std::string_view)>;
void setStringsLogSink(StringsLogSink sink);

// Loads the first candidate file that exists and holds an object of strings; a file that exists
// but is not such an object is skipped with one log line. No usable file gives an empty table.
// Candidates may be Qt resource paths (":/...").
StringTable loadStringTable(const std::vector<std::string>& candidatePaths);

// Candidate file names for the user's languages, most preferred first, ending with English:
// for "de-CH" both "de-CH" and "de", then "en". `directory` is prefixed to each ("<dir>/<lang>.json").
std::vector<std::string> stringTableCandidates(const std::string& directory, const std::vector<std::string>& uiLanguages);

// The user's interface languages from the system locale.
std::vector<std::string> systemUiLanguages();

}  // namespace shared::ui
