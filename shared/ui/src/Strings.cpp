/*
 * Loads tables of texts from JSON files and fills the placeholders in them. The system's languages
 * become an ordered list of candidate paths, the first file that parses becomes the table, and a
 * lookup feeds the formatter. Problems do not stop the program's text: a bad file is logged and
 * skipped, a missing key stands in for its text, and a directive without an argument stays as
 * written.
 */
#include "shared/ui/Strings.h"

#include <cstdio>

#include <QFile>
#include <QLocale>
#include <nlohmann/json.hpp>

namespace shared::ui {

// Builds the result in one pass from left to right. Inserted arguments are not scanned again, so a
// "%@" inside an argument stays text. Positional directives do not advance the running counter:
// "%2$@ of %@" with a and b gives "b of a".
std::string formatString(std::string_view format, std::span<const std::string> arguments) {
  // Most texts hold no directive at all: one copy, without a growing buffer.
  if (format.find('%') == std::string_view::npos) return std::string(format);
  std::string out;
  out.reserve(format.size());
  std::size_t next = 0;  // the argument the next "%@" takes
  std::size_t i = 0;
  while (i < format.size()) {
    const std::size_t percent = format.find('%', i);
    if (percent == std::string_view::npos) {
      out.append(format.substr(i));
      break;
    }
    out.append(format.substr(i, percent - i));
    const std::string_view rest = format.substr(percent + 1);
    if (rest.starts_with('%')) {
      out.push_back('%');
      i = percent + 2;
      continue;
    }
    if (rest.starts_with('@')) {
      if (next < arguments.size()) {
        out.append(arguments[next]);
      } else {
        out.append("%@");
      }
      ++next;
      i = percent + 2;
      continue;
    }
    // Positional "%n$@": n is one or more digits, not starting with 0.
    std::size_t digits = 0;
    while (digits < rest.size() && digits < 9 && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    // At most nine digits are read, so the position cannot overflow; a longer number fails the
    // test for "$" and stays text. For "%12$@" there are 2 digits, the position is 12 and 5
    // characters are consumed.
    if (digits > 0 && rest[0] != '0' && digits + 1 < rest.size() && rest[digits] == '$' && rest[digits + 1] == '@') {
      std::size_t position = 0;
      for (std::size_t d = 0; d < digits; ++d) position = position * 10 + static_cast<std::size_t>(rest[d] - '0');
      const std::size_t length = digits + 3;  // "%", digits, "$", "@"
      // The first digit is not 0, so position is at least 1 and the subtraction below cannot wrap.
      if (position <= arguments.size()) {
        out.append(arguments[position - 1]);
      } else {
        out.append(format.substr(percent, length));
      }
      i = percent + length;
      continue;
    }
    // Any other directive is text.
    out.push_back('%');
    // Just the percent sign is consumed; the next round copies what follows it. A "%" at the very
    // end of the format also ends up here.
    i = percent + 1;
  }
  return out;
}

// The table is accepted whole or not at all: a single value that is not a string rejects the
// document.
std::expected<StringTable, StringTableError> StringTable::parse(std::string_view json) {
  const auto document = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded()) return std::unexpected(StringTableError{"not valid JSON"});
  if (!document.is_object()) return std::unexpected(StringTableError{"not a JSON object"});
  StringTable table;
  for (const auto& [key, value] : document.items()) {
    if (!value.is_string()) return std::unexpected(StringTableError{"the value of \"" + key + "\" is not a string"});
    table.texts_.insert_or_assign(key, value.get<std::string>());
  }
  return table;
}

// The returned view points into the table's own string, so it must not outlive the table.
std::optional<std::string_view> StringTable::lookup(std::string_view key) const {
  const auto found = texts_.find(key);
  if (found == texts_.end()) return std::nullopt;
  return std::string_view(found->second);
}

std::vector<std::string> StringTable::keys() const {
  std::vector<std::string> result;
  result.reserve(texts_.size());
  for (const auto& entry : texts_) result.push_back(entry.first);
  return result;
}

std::string localizedText(const StringTable& table, std::string_view key, std::span<const std::string> arguments) {
  // A key without an entry is formatted like a text, so directives in the key itself are filled
  // too.
  return formatString(table.lookup(key).value_or(key), arguments);
}

namespace {
void logToStandardError(std::string_view line) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
}

StringsLogSink& logSink() {
  static StringsLogSink sink = logToStandardError;
  return sink;
}
}  // namespace

// An empty sink restores the default, so logSink() can be called without a check.
void setStringsLogSink(StringsLogSink sink) { logSink() = sink ? std::move(sink) : StringsLogSink(logToStandardError); }

// Tables are not merged: the first file that parses is used alone, and keys it lacks are not
// sought in later candidates. A file that does not exist is passed over without a log line, as
// that is normal for most languages.
StringTable loadStringTable(const std::vector<std::string>& candidatePaths) {
  for (const auto& path : candidatePaths) {
    QFile file(QString::fromStdString(path));
    if (!file.exists()) continue;
    if (!file.open(QIODevice::ReadOnly)) {
      logSink()("Ignoring strings file " + path + ": cannot be read");
      continue;
    }
    const QByteArray bytes = file.readAll();
    auto table = StringTable::parse(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
    if (table) return std::move(*table);
    logSink()("Ignoring strings file " + path + ": " + table.error().message);
  }
  return StringTable();
}

// The order is the order of preference, with each full tag followed by its bare language. For
// de_AT and en-US the names are de-AT, de, en-US and en; the closing "en" is then a duplicate and
// is dropped.
std::vector<std::string> stringTableCandidates(const std::string& directory,
                                               const std::vector<std::string>& uiLanguages) {
  std::vector<std::string> names;
  auto add = [&names](std::string name) {
    if (name.empty()) return;
    for (const auto& existing : names) {
      if (existing == name) return;
    }
    names.push_back(std::move(name));
  };
  for (auto language : uiLanguages) {
    for (auto& c : language) {
      if (c == '_') c = '-';
    }
    add(language);
    // Without a hyphen find() returns npos, substr() gives the whole tag, and add() drops it as a
    // duplicate.
    add(language.substr(0, language.find('-')));
  }
  add("en");
  std::vector<std::string> paths;
  for (const auto& name : names) {
    // Only plain language tags name files.
    bool plain = true;
    for (char c : name) {
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) plain = false;
    }
    // A tag with any other character is left out: "de.UTF-8" and its first part "de.UTF" both
    // contain a dot and name no file.
    if (plain) paths.push_back(directory + "/" + name + ".json");
  }
  return paths;
}

std::vector<std::string> systemUiLanguages() {
  std::vector<std::string> result;
  for (const auto& language : QLocale::system().uiLanguages()) result.push_back(language.toStdString());
  return result;
}

}  // namespace shared::ui
