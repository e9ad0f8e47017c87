#pragma once

#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/credentials/url/URLResult.h"
#include "app/profiles/add/CodeTag.h"
#include "architecture/DisplayName.h"
#include "architecture/Effect.h"
#include "architecture/Enum.h"
#include "architecture/Never.h"
#include "architecture/ValueText.h"
#include "halvex/HalvexError.h"
#include "halvex/schema/Posture.h"
#include "platform/log/Log.h"
#include "platform/nexal/Nexal.h"
#include "shared/FlowType.h"
#include "shared/RuntimeError.h"

namespace app::credentials::core {

// What an export reports: the rendezvous code to type or scan on the other device (possibly more
// than once), then `done` when the other device has received the export.
struct ExportResult {
  enum class Case { token, done };

  static ExportResult token(std::string code) { return {Case::token, std::move(code)}; }
  static ExportResult done() { return {Case::done, {}}; }

  Case kind = Case::done;
  std::string code;  // token only
  bool operator==(const ExportResult&) const = default;
};

// The credential-core operations the app reaches through its dependency record, in this order.
// Members without arguments are effects; the others return an effect for their arguments. Nothing
// touches the core until an effect runs, except `createTest`, which calls the core when called.
// A failed core call is a RuntimeError carrying the core's text; a busy core is never reported:
// the call is repeated instead.
struct CoreEnvironment {
  template <class T>
  using Effect = architecture::Effect<T>;
  template <class T>
  using Result = std::expected<T, shared::RuntimeError>;
  using Profile = platform::nexal::Profile;
  using ImportedProfiles = std::optional<std::map<std::string, Profile>>;

  // Prepares the credential-store folder and migrates the store.
  Effect<Result<void>> initializeCore = Effect<Result<void>>::none();                                                             // 1
  // The stored profiles, in the core's order.
  Effect<Result<std::vector<Profile>>> getProfiles = Effect<Result<std::vector<Profile>>>::none();                                                // 2
  // Deletes the profile with the given profile's handle.
  std::function<Effect<Result<void>>(const Profile& profile)> deleteProfile;                      // 3
  // Signs in or registers with a URL.
  std::function<Effect<Result<url::URLResult>>(const std::string& url, platform::nexal::TrustedSource trusted)>
      handleURL;                                                                                   // 4
  // Whether the URL is one of the app's, for the build's scheme.
  std::function<Effect<Result<bool>>(const std::string& url)> isValidURL;                         // 5
  // The version-retirement switch's answer; a failing check gives a not-retired answer.
  Effect<std::optional<platform::nexal::CheckRetireResponse>> checkRetirement = Effect<std::optional<platform::nexal::CheckRetireResponse>>::none();                    // 6
  // The class of a URL, without the core; never fails.
  std::function<Effect<Result<url::URLResultType>>(const std::string& url, shared::FlowType flowType)>
      getUrlResultType;                                                                            // 7
  // The device's posture message, built off the main thread and delivered on the main queue.
  Effect<Qv_Halvex> getHalvex = Effect<Qv_Halvex>::none();                                                                     // 8
  // The posture message as a JSON dictionary, or the posture library's error.
  Effect<std::expected<nlohmann::json, halvex::HalvexError>> getHalvexAsDictionary = Effect<std::expected<nlohmann::json, halvex::HalvexError>>::none();               // 9
  // Asks the core to crash (developer menu).
  Effect<architecture::Never> testTeskCrash = Effect<architecture::Never>::none();                                                       // 10
  // Creates a test profile in the core at once, with the login and enroll addresses (developer
  // menu); the returned effect is Effect.none.
  std::function<Effect<architecture::Never>(const std::optional<std::string>& loginURI,
                                            const std::optional<std::string>& enrollURI)>
      createTest;                                                                                  // 11
  // Exports the profiles to another device (`export` is a keyword, hence the name).
  std::function<Effect<Result<ExportResult>>(const std::vector<Profile>& profiles)> exportProfiles;  // 12
  // Imports profiles from another device with the entered code: a preliminary dictionary with
  // placeholder names as soon as the core knows which profiles come, then the imported ones.
  std::function<Effect<Result<ImportedProfiles>>(const profiles::add::Code& code)> importProfiles;   // 13
  // Cancel the running export or import.
  Effect<Result<void>> cancelExport = Effect<Result<void>>::none();                                                               // 14
  Effect<Result<void>> cancelImport = Effect<Result<void>>::none();                                                               // 15
  // Does nothing and emits nothing.
  Effect<architecture::Never> informClient = Effect<architecture::Never>::none();                                                        // 16

  // The live record over the local core, built once on first use; building it does no work.
  static const CoreEnvironment& live();
  // A record for tests whose effects all do nothing.
  static CoreEnvironment fake();
};

// The credential core's log sink, also handed to the posture library: writes the message through
// the dependency record's `setup.log` in the category `rustCore`, with this file, the function
// "rustCoreLogger(_:_:)" and its own line, and runs that effect at once.
void rustCoreLogger(platform::log::LogType type, const std::string& message);

}  // namespace app::credentials::core

ARCHITECTURE_DISPLAY_NAME("CoreEnvironment", app::credentials::core::CoreEnvironment);
ARCHITECTURE_DISPLAY_NAME("ExportResult", app::credentials::core::ExportResult);
ARCHITECTURE_DISPLAY_NAME("Profile", platform::nexal::Profile);
ARCHITECTURE_DISPLAY_NAME("CheckRetireResponse", platform::nexal::CheckRetireResponse);
ARCHITECTURE_DISPLAY_NAME("Qv_Halvex", Qv_Halvex);
ARCHITECTURE_DISPLAY_NAME("HalvexError", halvex::HalvexError);
ARCHITECTURE_DISPLAY_NAME("[String: Any]", nlohmann::json);
