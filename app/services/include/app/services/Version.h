// Version texts: parsing, ordering and validation, and the comparator and displayer the update
// check uses.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace app::services {

struct Version {
  // The four numbers of a version text "major.minor.patch.build".
  struct VersionInfo {
    std::int64_t major = 0;
    std::int64_t minor = 0;
    std::int64_t patch = 0;
    std::int64_t build = 0;
    friend bool operator==(const VersionInfo&, const VersionInfo&) = default;
  };

  // The text split at ".", empty pieces dropped: exactly four pieces, each an optional "+" or "-"
  // and decimal digits that fit in 64 bits. Anything else gives nothing.
  static std::optional<VersionInfo> parse(std::string_view text);

  // -1 when `a` is older than `b`, 1 when newer, 0 when the same or when either does not parse.
  static int compare(std::string_view a, std::string_view b);

  // Whether the whole text is digits, any one character, digits, any one character, digits.
  static bool isValid(std::string_view text);
};

// Orders two version texts for the update check: -1 ascending, 0 the same, 1 descending.
class VersionComparison {
 public:
  int compareVersion(std::string_view a, std::string_view b) const { return Version::compare(a, b); }
};

// Formats the pair of version texts the update check shows: the first valid one of the two gets
// " (<build number>)" appended; the other stays as it is.
class VersionDisplay {
 public:
  // The build number is read through `buildNumber` on every call; by default the build's
  // "XCCONFIG_APP_BUILD_NUMBER".
  explicit VersionDisplay(std::function<std::string()> buildNumber = {});
  void formatVersion(std::string& first, std::string& second) const;

 private:
  std::function<std::string()> buildNumber_;
};

// The update check's delegate: hands the update framework a new comparator and a new displayer
// on every request. It keeps no state; the root state holds the one instance the app makes.
class AutoUpdater {
 public:
  std::unique_ptr<VersionComparison> versionComparator() const { return std::make_unique<VersionComparison>(); }
  std::unique_ptr<VersionDisplay> versionDisplayer() const { return std::make_unique<VersionDisplay>(); }
};

}  // namespace app::services
