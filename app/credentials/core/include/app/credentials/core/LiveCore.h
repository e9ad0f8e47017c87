#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "app/credentials/core/CoreEnvironment.h"
#include "platform/nexal/Nexal.h"
#include "shared/Config.h"
#include "shared/RuntimeError.h"

namespace app::credentials::core {

// The failure text of an export the user canceled (156 characters): a structured error with the
// domain "migrate" and the name "userCanceled".
inline constexpr std::string_view kUserCanceledErrorText =
    R"(-->({"Domain":"migrate","Name":"userCanceled","Msg":"the user canceled the operation","Underlying":"rpc error: code = Canceled desc = context canceled"})<--)";

// How many times a call the core refused as busy is made again before its failure is passed on.
inline constexpr std::int64_t kBusyRetries = 100;

// How long after a retirement check that failed its "not retired" answer is given again without
// asking the switch.
inline constexpr std::chrono::seconds kFailedRetirementCheckReused{30};

// The variable that marks a run under the platform's test host: initializeCore then does nothing.
inline constexpr const char* kTestConfigurationVariable = "XCTestConfigurationFilePath";

// True when the text reports that the core was busy with another call: "reentrant" in any letter
// case, also inside "non-reentrant".
bool isReentrantText(std::string_view text);

template <class T>
bool isReentrantFailure(const std::expected<T, shared::RuntimeError>& result) {
  return !result.has_value() && isReentrantText(result.error().localizedDescription());
}

// A core failure as the app sees it: a RuntimeError with the core's text.
shared::RuntimeError mapFailure(const platform::nexal::BridgeError& error);

// The credential store: the folder named by the build inside application support, and its two
// files, "<name>.db" (the older store) and "<name>-rust.db" (the SQLite store).
struct StorePaths {
  std::filesystem::path folder;
  std::filesystem::path boltPath;
  std::filesystem::path sqlPath;
};
StorePaths storePaths(const std::filesystem::path& applicationSupport, const std::string& folderName);

// The user's application-support folder: $XDG_DATA_HOME, else ~/.local/share; nothing without
// either.
std::optional<std::filesystem::path> applicationSupportDirectory();

// Marks a folder as excluded from backups (the extended attribute user.xdg.robots.backup="false").
std::error_code excludeFromBackup(const std::filesystem::path& folder);

// The two user-interaction slots every new core value is given: at first the consent prompt at
// the status item (shown from the main queue) and the local authentication before signing. An
// emptied prompt slot denies and an emptied ask-to-sign slot answers `notAvailable`.
void setAuthenticationPromptHandler(platform::nexal::AuthenticationPromptHandler handler);
void setAskToSignHandler(platform::nexal::AskToSignHandler handler);

// A new value of the local core with the build's configuration, the two slots and the core log
// sink, over the SQLite store in the credential-store folder.
std::shared_ptr<platform::nexal::Nexal> makeNexal();

// The core's log sink: its lines through rustCoreLogger.
void nexalLogSink(platform::nexal::LogType type, const std::string& message);

// What the live record reaches; tests put their own in.
struct CoreServices {
  std::function<std::shared_ptr<platform::nexal::Nexal>()> makeNexal;
  std::function<std::string(shared::ConfigKey key)> configValue;
  // The stored app instance identifier, or the empty text.
  std::function<std::string()> appInstanceId;
  std::function<bool(const char* name)> hasEnvironmentVariable;
  std::function<std::optional<std::filesystem::path>()> applicationSupportDirectory;
  // Creates the folder with its parents, the folder itself 0700.
  std::function<std::error_code(const std::filesystem::path& folder)> createDirectory;
  std::function<std::error_code(const std::filesystem::path& folder)> excludeFromBackup;
  // $XDG_STATE_HOME and $XDG_CACHE_HOME (else ~/.local/state and ~/.cache), and the keychain's
  // folder: with application support, where the app's own folders lie that start-up makes private.
  std::function<std::optional<std::filesystem::path>()> stateDirectory;
  std::function<std::optional<std::filesystem::path>()> cachesDirectory;
  std::function<std::filesystem::path()> keychainFolder;
  // A line in the category `client`.
  std::function<void(platform::log::LogType type, const std::string& message)> log;
  // Stops the program after a fatal start-up failure (does not return in the live record).
  std::function<void(const std::string& message)> stop;
  std::function<Qv_Halvex(const std::string& appInstanceId, const std::string& appVersion)> deserializedHalvex;
  std::function<std::expected<nlohmann::json, halvex::HalvexError>(const std::string& appInstanceId,
                                                                    const std::string& appVersion)>
      halvexAsDictionary;
  std::function<std::string()> newUUID;
  std::function<std::int64_t()> secondsSince1970;

  static CoreServices live();
};

// The live record over `services`. Every core answer is handed to the main queue before it
// reaches the effect's callback.
CoreEnvironment liveCore(CoreServices services);

}  // namespace app::credentials::core
