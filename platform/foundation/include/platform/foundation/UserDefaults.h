#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform::foundation {

struct DefaultsError {
  std::string description;
  friend bool operator==(const DefaultsError&, const DefaultsError&) = default;
};

// The user's preferences: a JSON object of texts in one file, loaded once (on first use) and
// written through on every change, atomically (a temporary file, flushed to disk, renamed over
// the old one; the folder 0700, the file 0600). Safe from any thread.
//
// A file that does not parse as a JSON object is moved aside as `<file>.corrupt-<timestamp>`
// and the store starts empty. A value that is not a text reads as absent and is kept in the
// file as it is.
class UserDefaults {
 public:
  explicit UserDefaults(std::filesystem::path file);
  ~UserDefaults();
  UserDefaults(const UserDefaults&) = delete;
  UserDefaults& operator=(const UserDefaults&) = delete;

  // `$XDG_CONFIG_HOME/<bundle identifier>/defaults.json` ($HOME/.config when the variable is
  // unset or not absolute).
  static std::filesystem::path standardPath(std::string_view bundleIdentifier);

  // The program's own store, at standardPath() of the bundle identifier in its Info dictionary
  // ("XCCONFIG_PRODUCT_BUNDLE_IDENTIFIER_MACOS"). Made on first use.
  static UserDefaults& standard();

  const std::filesystem::path& path() const;

  // The text under `key`; nothing when the key was never written or holds another kind of value.
  std::optional<std::string> string(std::string_view key) const;

  // Stores the text under `key` and writes the file. The value is kept for this run even when
  // the file cannot be written; the error says why it was not saved. Texts are stored as UTF-8
  // (a bad byte sequence becomes U+FFFD).
  std::expected<void, DefaultsError> set(std::string_view key, std::string_view value);

  // Removes `key` and writes the file.
  std::expected<void, DefaultsError> remove(std::string_view key);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace platform::foundation
