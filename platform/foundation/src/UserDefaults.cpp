/*
 * Keeps text settings as one JSON object, cached in memory and written through to a file on each
 * change. string, set and remove lock the state's mutex, call loadLocked, which reads the file on
 * the first call alone, and then work on the cached object; set and remove go on to saveLocked,
 * which replaces the whole file. A file that exists but can't be read blocks saving for the life
 * of the object, while a damaged one is renamed aside and the store starts empty.
 */
#include "platform/foundation/UserDefaults.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <system_error>

#include "platform/device/Files.h"
#include "platform/foundation/InfoDictionary.h"
#include "platform/foundation/AtomicFile.h"
#include "platform/foundation/Utf8.h"

namespace platform::foundation {
namespace {

using Json = nlohmann::json;

std::string errnoText(int error) { return std::strerror(error); }

// "20261213T230102.123Z": when a damaged file was set aside, safe in a file name.
std::string timestamp() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  // The remainder is the part within the second: 1700000000123 ms gives 123, and %03d below pads 7
  // to "007".
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y%m%dT%H%M%S", &utc);
  char out[40];
  std::snprintf(out, sizeof out, "%s.%03dZ", buffer, static_cast<int>(millis));
  return out;
}

// Makes the file's folder (0700 when we make it) and its parents.
std::expected<void, DefaultsError> ensureFolder(const std::filesystem::path& folder) {
  std::error_code error;
  if (std::filesystem::is_directory(folder, error)) return {};
  // An error here isn't lost: with a parent missing, the mkdir below fails and reports it.
  std::filesystem::create_directories(folder.parent_path(), error);
  // EEXIST is accepted because another thread or process may have made the folder since the check.
  // A plain file at that name passes too, and then the write that follows fails.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(DefaultsError{"The folder \"" + folder.string() + "\" couldn't be made: " + errnoText(errno)});
  }
  return {};
}

// Replaces `file` with `bytes` so that a reader (or a crash) sees either the old file or the new
// one, never a part of it.
std::expected<void, DefaultsError> writeAtomically(const std::filesystem::path& file, std::string_view bytes) {
  if (auto made = ensureFolder(file.parent_path()); !made) return made;
  if (auto written = writeFileAtomically(file, bytes, 0600); !written) {
    const std::string what = written.error().step == "create" ? "temporary file" : written.error().step;
    return std::unexpected(DefaultsError{"The file \"" + file.string() + "\" couldn't be saved (" + what +
                                         "): " + errnoText(written.error().error)});
  }
  return {};
}

}  // namespace

struct UserDefaults::State {
  std::filesystem::path file;
  // Guards loaded, unreadable and values. The constructor alone sets file, so path() reads it
  // without the lock.
  mutable std::mutex mutex;
  bool loaded = false;
  // Set when the file exists but could not be read: writing over it would lose what it holds.
  std::optional<std::string> unreadable;
  // Starts as {} because a default Json is null, on which erase in remove would throw.
  Json values = Json::object();

  // The caller holds the mutex.
  void loadLocked() {
    if (loaded) return;
    // Set before the read, so a failed load isn't tried again and later calls keep the outcome of
    // the first.
    loaded = true;
    const auto bytes = platform::device::readFile(file);
    if (!bytes) {
      std::error_code error;
      // A file that is plainly absent means an empty store that may be saved. When exists can't
      // tell, it sets error, and the file is treated as present so that it isn't overwritten.
      if (std::filesystem::exists(file, error) || error) {
        unreadable = bytes.error().message;
        std::fprintf(stderr, "User defaults: %s; changes are kept for this run only\n", unreadable->c_str());
      }
      return;
    }
    // Without exceptions a syntax error gives a discarded value, which is no object, so broken
    // text and valid JSON such as [1] both go on to the damaged case.
    Json parsed = Json::parse(*bytes, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_object()) {
      values = std::move(parsed);
      return;
    }
    // Damaged: set aside whole, so that nothing it holds is lost, and start empty.
    const std::filesystem::path aside = file.string() + ".corrupt-" + timestamp();
    // If the rename fails, the damaged file is still in place; setting unreadable makes saveLocked
    // refuse to write over it.
    if (::rename(file.c_str(), aside.c_str()) != 0) {
      unreadable = "The file \"" + file.string() + "\" is damaged and couldn't be moved aside: " + errnoText(errno);
    }
    std::fprintf(stderr, "User defaults: the file \"%s\" is not a JSON object; moved aside as \"%s\"\n",
                 file.c_str(), aside.c_str());
  }

  std::expected<void, DefaultsError> saveLocked() const {
    if (unreadable) return std::unexpected(DefaultsError{*unreadable});
    // The replace handler puts U+FFFD in place of invalid UTF-8, where the default handler would
    // throw.
    return writeAtomically(file, values.dump(2, ' ', false, Json::error_handler_t::replace) + "\n");
  }
};

// Touches no disk: loading waits for the first string, set or remove.
UserDefaults::UserDefaults(std::filesystem::path file) : state_(std::make_unique<State>()) {
  state_->file = std::move(file);
}

// Defined here because unique_ptr needs the complete State to delete it.
UserDefaults::~UserDefaults() = default;

std::filesystem::path UserDefaults::standardPath(std::string_view bundleIdentifier) {
  std::filesystem::path base;
  // A relative value is ignored, as the XDG rules ask. With HOME=/home/u and the identifier "id",
  // the result is then /home/u/.config/id/defaults.json.
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && config[0] == '/') {
    base = config;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
    base = std::filesystem::path(home) / ".config";
  } else {
    base = std::filesystem::temp_directory_path();
  }
  return base / std::string(bundleIdentifier) / "defaults.json";
}

UserDefaults& UserDefaults::standard() {
  // Made once, even when threads race to the first call, and never deleted, so code that runs
  // during exit can still use it.
  static UserDefaults* defaults = [] {
    const PlistValue* identifier = InfoDictionary::find("XCCONFIG_PRODUCT_BUNDLE_IDENTIFIER_MACOS");
    const std::string* text = identifier == nullptr ? nullptr : std::get_if<std::string>(identifier);
    if (text == nullptr || text->empty()) {
      std::fprintf(stderr, "User defaults: no bundle identifier (XCCONFIG_PRODUCT_BUNDLE_IDENTIFIER_MACOS)\n");
      std::abort();
    }
    return new UserDefaults(standardPath(*text));
  }();
  return *defaults;
}

const std::filesystem::path& UserDefaults::path() const { return state_->file; }

std::optional<std::string> UserDefaults::string(std::string_view key) const {
  std::lock_guard lock(state_->mutex);
  state_->loadLocked();
  const auto found = state_->values.find(key);
  // A value of another kind reads as absent but stays in the object, so the next save writes it
  // back.
  if (found == state_->values.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

std::expected<void, DefaultsError> UserDefaults::set(std::string_view key, std::string_view value) {
  std::lock_guard lock(state_->mutex);
  state_->loadLocked();
  // Memory changes before the save, so when saving fails the new value still holds for this run
  // and the caller gets the error.
  state_->values[toValidUtf8(key)] = toValidUtf8(value);
  return state_->saveLocked();
}

std::expected<void, DefaultsError> UserDefaults::remove(std::string_view key) {
  std::lock_guard lock(state_->mutex);
  state_->loadLocked();
  // Erasing an absent key does nothing, yet the file is still written.
  state_->values.erase(std::string(key));
  return state_->saveLocked();
}

}  // namespace platform::foundation
