#pragma once

#include <QUrl>

#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "app/credentials/core/CoreEnvironment.h"
#include "app/posture/HalvexEnvironment.h"
#include "app/profiles/camera/CameraEnvironment.h"
#include "app/services/Analytics.h"
#include "app/services/ErrorReportEnvironment.h"
#include "app/services/RemoteConfigEnvironment.h"
#include "app/shell/AppEnvironment.h"
#include "app/shell/DefaultsEnvironment.h"
#include "app/shell/LoggingEnvironment.h"
#include "app/shell/Seams.h"
#include "app/shell/SetupEnvironment.h"
#include "app/shell/UIEnvironment.h"
#include "app/shell/UrlText.h"
#include "architecture/Effect.h"
#include "architecture/Enum.h"
#include "architecture/Never.h"
#include "architecture/ServerEnvironment.h"
#include "platform/nexal/Nexal.h"
#include "shared/RuntimeError.h"

namespace app::shell {

class AppDelegate;

// The user tapped the report button of an error toast shown for this error.
struct ToastEvent : std::variant<architecture::Case<"onTap", shared::RuntimeError>> {
  using variant::variant;
  static ToastEvent onTap(shared::RuntimeError error) {
    return ToastEvent(architecture::Case<"onTap", shared::RuntimeError>{std::move(error)});
  }
};

// The user's answer in the authentication prompt: true allows.
struct AuthEvent : std::variant<architecture::Case<"onTap", bool>> {
  using variant::variant;
  static AuthEvent onTap(bool allowed) { return AuthEvent(architecture::Case<"onTap", bool>{allowed}); }
};

// The app's nineteen own operations, members 1 to 19 of the dependency record. An operation
// without arguments is an effect value, one with arguments a function returning an effect.
// Building an effect does no work; the work happens each time the effect runs, on the thread
// that runs it.
struct LegacyOperations {
  template <class T>
  using Effect = architecture::Effect<T>;
  using Never = architecture::Never;

  Effect<std::optional<std::string>> pastedValue;                                                  // 1
  Effect<Never> clearClipboard;                                                                    // 2
  std::function<Effect<Never>(const std::string& message, StartingPosition position)> showSuccessToast;  // 3
  std::function<Effect<ToastEvent>(const std::string& message, StartingPosition position,
                                   const std::optional<shared::RuntimeError>& error, bool explicitText)>
      showErrorToast;                                                                              // 4
  std::function<Effect<Never>(const std::string& imageURL, const std::string& text)>
      showExternalSuccessToastWithImageURL;                                                        // 5
  std::function<Effect<Never>(const std::string& text)> showExternalSuccessToast;                 // 6
  std::function<Effect<Never>(const services::Analytics::Event& event)> analyticsTrack;           // 7
  Effect<Never> showExternalSettings;                                                              // 8
  Effect<Never> checkForUpdate;                                                                    // 9
  std::function<Effect<Never>(const QUrl& url)> openURL;                                           // 10
  Effect<Never> quit;                                                                              // 11
  Effect<Never> testCrash;                                                                         // 12
  Effect<std::string> generateUUID;                                                                // 13
  std::function<Effect<std::optional<QUrl>>(const std::string& text)> saveJSON;                   // 14
  Effect<AppDelegate*> appDelegate;                                                                // 15
  Effect<Never> exit;                                                                              // 16
  std::function<Effect<architecture::Unit>(double seconds)> delay;                                 // 17
  std::function<Effect<AuthEvent>(const platform::nexal::AuthenticationPrompt& prompt)>
      showAuthenticationPrompt;                                                                    // 18
  // Closes the consent prompt now shown (a reply not given yet is answered as a decline);
  // nothing when none is shown. For a sign-in whose page stopped waiting.
  Effect<Never> closeAuthenticationPrompt;                                                         // 19
};

// The app's record of every dependency: how reducers, views and the application delegate reach
// the world. Its own operations (the base), then eleven sub-environments. A value: copies share
// the operations and behave alike.
struct LegacyEnvironment : LegacyOperations {
  UIEnvironment ui;                                                                                // 20
  AppEnvironment app;                                                                              // 21
  SetupEnvironment setup;                                                                          // 22
  profiles::camera::CameraEnvironment camera;                                                      // 23
  DefaultsEnvironment defaults;                                                                    // 24
  services::ErrorReportEnvironment errorReport;                                                    // 25
  services::RemoteConfigEnvironment remoteConfig;                                                  // 26
  posture::HalvexEnvironment halvex;                                                               // 27
  credentials::core::CoreEnvironment core;                                                         // 28
  architecture::ServerEnvironment server;                                                          // 29
  LoggingEnvironment logging;                                                                      // 30

  // The one live record, built on first use (safe against concurrent first use) from the app's
  // own operations and each sub-environment's live record, in member order, and never destroyed
  // (threads reach it while the process exits). Building it touches nothing outside the process.
  static const LegacyEnvironment& live();
};

// The record the app reaches everything through: a copy of LegacyEnvironment::live() made on
// first use, never assigned by the app and never destroyed. Tests put another record in place
// with ScopedCurrent.
const LegacyEnvironment& Current();

// Puts `record` in place of Current() for the guard's life, then restores what was there. Make
// it before any thread that reads Current() starts, and end it after they are done.
class ScopedCurrent {
 public:
  explicit ScopedCurrent(LegacyEnvironment record);
  ~ScopedCurrent();
  ScopedCurrent(const ScopedCurrent&) = delete;
  ScopedCurrent& operator=(const ScopedCurrent&) = delete;

  LegacyEnvironment& record() { return record_; }

 private:
  LegacyEnvironment record_;
  const LegacyEnvironment* previous_;
};

// ---- The app's own operations, as the live record holds them ----

// The page saveJSON writes: thirteen lines, the text inside <pre> with &, <, > and " escaped.
std::string halvexPage(std::string_view text);
// Escapes &, <, > and " for HTML; every other byte stays as it is.
std::string escapeHTML(std::string_view text);
// $XDG_CACHE_HOME, else ~/.cache; nothing without either.
std::optional<std::filesystem::path> cachesDirectory();

// What the live operations reach; tests put fakes in.
struct OwnOperationServices {
  std::function<std::optional<std::string>()> pasteboardText;
  std::function<void()> clearPasteboard;
  std::function<bool(const QUrl&)> openURL;
  std::function<void()> terminate;
  std::function<void()> testCrash;
  std::function<std::string()> newUUID;
  std::function<std::optional<std::filesystem::path>()> cachesDirectory;
  std::function<AppDelegate*()> appDelegate;
  // Checks the update feed and offers what it finds (the app's one Updater).
  std::function<void()> checkForUpdate;

  static OwnOperationServices live();
};

// The record's eighteen own operations over `services`.
LegacyOperations ownOperations(OwnOperationServices services);

// The settings URL of the camera's privacy pane, opened by showExternalSettings.
inline constexpr std::string_view cameraPrivacySettingsURL =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_Camera";

}  // namespace app::shell

ARCHITECTURE_DISPLAY_NAME("ToastEvent", app::shell::ToastEvent);
ARCHITECTURE_DISPLAY_NAME("AuthEvent", app::shell::AuthEvent);
ARCHITECTURE_DISPLAY_NAME("AppDelegate", app::shell::AppDelegate*);
ARCHITECTURE_DISPLAY_NAME("LegacyEnvironment", app::shell::LegacyEnvironment);
