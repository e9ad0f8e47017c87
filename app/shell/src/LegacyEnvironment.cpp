/*
 * Builds the record of effects through which the app reaches the outside world, and decides which
 * record is current. ownOperations turns a set of plain service functions into labelled effects;
 * live joins these with the sub-environments' own live records. Code asks Current() for the
 * record: the live one by default, or the one a ScopedCurrent has installed for its lifetime.
 * Several effects and the logging helper look up Current() only when they run, so they follow
 * whichever record is installed at that moment.
 */
#include "app/shell/LegacyEnvironment.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QMimeData>

#include <atomic>
#include <chrono>
#include <cstdlib>

#include "app/credentials/url/LocalAuthentication.h"
#include "app/shell/Application.h"
#include "app/shell/Updates.h"
#include "architecture/Fatal.h"
#include "platform/crashreport/CrashReport.h"
#include "platform/dispatch/Queues.h"
#include "platform/foundation/AtomicFile.h"
#include "platform/foundation/Uuid.h"

namespace app::shell {

namespace {

using architecture::Argument;
using architecture::Effect;
using architecture::Never;

// The posture library's log lines go to the credential core's sink.
void postureLog(halvex::LogType type, const std::string& message) {
  // Only the library's error type stays an error; its other types are logged as info.
  credentials::core::rustCoreLogger(
      type == halvex::LogType::error ? platform::log::LogType::error : platform::log::LogType::info, message);
}

// One line through the record's set-up writer, at this file, in the function "LegacyEnvironment".
void logHere(LogType type, LogCategory category, const std::string& message, std::int64_t line) {
  // The effect is run on the spot with an empty callback, as an effect of Never has no output to
  // deliver.
  Current().setup.log(type, category, message, __FILE__, "LegacyEnvironment", line).run([](Never) {});
}

// The record a ScopedCurrent has put in place, not owned here. Null means that none is installed
// and Current() falls back on the live one.
std::atomic<const LegacyEnvironment*> installed{nullptr};

// The core's prompt record as its label shows it: equal records print alike.
std::string describePrompt(const platform::nexal::AuthenticationPrompt& prompt) {
  // Writes the app name, then the rows as pairs of label and detail in their given order. Effects
  // are compared by their labels, so a field left out here would make prompts that differ in it
  // compare equal.
  architecture::TextWriter out;
  auto record = out.record("AuthenticationPrompt");
  record.field("appName", prompt.appName);
  std::vector<std::pair<std::string, std::string>> details;
  for (const auto& row : prompt.detailList) details.emplace_back(row.label, row.detail);
  record.field("detailList", details);
  record.end();
  return out.take();
}

}  // namespace

// Goes through the text once, so what it writes is not escaped again, while an entity already in
// the input is: "&lt;" becomes "&amp;lt;" and shows in the browser as it was typed. Apostrophes
// pass unchanged. The reserved size is only a lower bound, since escapes lengthen the text.
std::string escapeHTML(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string halvexPage(std::string_view text) {
  // The text is escaped: a volume label or a host name must not be able to end the <pre> and
  // put markup of its own into a page a browser opens.
  std::string page =
      "<header>\n"
      "    <meta name='viewport' content='width=device-width, initial-scale=1.0, maximum-scale=1.0, "
      "minimum-scale=1.0, user-scalable=no'>\n"
      "</header>\n"
      "<!doctype html>\n"
      "<html lang=\"en\">\n"
      "<head>\n"
      "    <meta charset=\"utf-8\">\n"
      "    <title>New Halvex</title>\n"
      "</head>\n"
      "<body>\n"
      "    <pre>";
  page += escapeHTML(text);
  page +=
      "</pre>\n"
      "</body>\n"
      "</html>";
  return page;
}

// Only absolute paths count; an unset, empty or relative variable is passed over. With
// XDG_CACHE_HOME=cache and HOME=/home/demo the result is /home/demo/.cache. The directory need not
// exist yet: saveJSON creates it before writing.
std::optional<std::filesystem::path> cachesDirectory() {
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && xdg[0] == '/') return std::filesystem::path(xdg);
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    return std::filesystem::path(home) / ".cache";
  }
  return std::nullopt;
}

// The functions look up the clipboard, the delegate and the updater when they are called, not
// here, so this may run before any of them exists.
OwnOperationServices OwnOperationServices::live() {
  OwnOperationServices services;
  services.pasteboardText = []() -> std::optional<std::string> {
    const QMimeData* data = QGuiApplication::clipboard()->mimeData();
    // A clipboard without text gives nullopt, which callers can tell from a text that is empty.
    if (data == nullptr || !data->hasText()) return std::nullopt;
    return data->text().toStdString();
  };
  services.clearPasteboard = [] { QGuiApplication::clipboard()->clear(); };
  services.openURL = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
  services.terminate = [] { QCoreApplication::quit(); };
  services.testCrash = [] { platform::crashreport::testCrash(); };
  services.newUUID = [] { return platform::foundation::Uuid::random().uuidString(); };
  // The qualified name is needed: inside this member function the bare name would find the member
  // being set, not the free function.
  services.cachesDirectory = [] { return app::shell::cachesDirectory(); };
  services.appDelegate = [] { return applicationDelegate(); };
  services.checkForUpdate = [] { Updater::shared()->checkForUpdates(); };
  return services;
}

// The services move into one shared, constant copy that the closures hold together. An effect can
// therefore be kept and run after this record has gone, and copying the record does not copy the
// services.
LegacyOperations ownOperations(OwnOperationServices s) {
  auto services = std::make_shared<const OwnOperationServices>(std::move(s));
  // Every member is set below.
  LegacyOperations record{
      .pastedValue = Effect<std::optional<std::string>>::none(),
      .clearClipboard = Effect<Never>::none(),
      .showSuccessToast = {},
      .showErrorToast = {},
      .showExternalSuccessToastWithImageURL = {},
      .showExternalSuccessToast = {},
      .analyticsTrack = {},
      .showExternalSettings = Effect<Never>::none(),
      .checkForUpdate = Effect<Never>::none(),
      .openURL = {},
      .quit = Effect<Never>::none(),
      .testCrash = Effect<Never>::none(),
      .generateUUID = Effect<std::string>::none(),
      .saveJSON = {},
      .appDelegate = Effect<AppDelegate*>::none(),
      .exit = Effect<Never>::none(),
      .delay = {},
      .showAuthenticationPrompt = {},
      .closeAuthenticationPrompt = Effect<Never>::none(),
  };

  // Calls back before run returns, with nullopt when the clipboard holds no text.
  record.pastedValue = Effect<std::optional<std::string>>::named(
      {}, "pastedValue(_:run:)", [services](const auto& callback) { callback(services->pasteboardText()); });

  record.clearClipboard =
      Effect<Never>::named({}, "clearClipboard(_:run:)", [services](const auto&) { services->clearPasteboard(); });

  record.showSuccessToast = [](const std::string& message, StartingPosition position) {
    return Effect<Never>::named({message, position}, "showSuccessToast(_:run:)",
                                [message, position](const auto&) { toast::showSuccess(message, position); });
  };

  record.showErrorToast = [](const std::string& message, StartingPosition position,
                             const std::optional<shared::RuntimeError>& error, bool explicitText) {
    // Unlike the other toasts this effect has an output. The callback is kept in the report
    // action, so the event comes if and when the user asks for a report, which can be after the
    // effect's body has returned. The error is copied for the same reason.
    return Effect<ToastEvent>::named(
        {message, position, error, explicitText}, "showErrorToast(_:run:)",
        [message, position, error, explicitText](const Effect<ToastEvent>::Callback& callback) {
          std::function<void()> onReport;
          // Only a toast shown for an error offers the report button; without one nothing is emitted.
          if (error) onReport = [callback, error = *error] { callback(ToastEvent::onTap(error)); };
          toast::showError(message, position, explicitText, std::move(onReport));
        });
  };

  record.showExternalSuccessToastWithImageURL = [](const std::string& imageURL, const std::string& text) {
    return Effect<Never>::named({imageURL, text}, "showExternalSuccessToastWithImageURL(_:run:)",
                                [imageURL, text](const auto&) { toast::showExternalSuccessWithImageURL(imageURL, text); });
  };

  record.showExternalSuccessToast = [](const std::string& text) {
    return Effect<Never>::named({text}, "showExternalSuccessToast(_:run:)",
                                [text](const auto&) { toast::showExternalSuccess(text); });
  };

  // Tracking goes through the set-up part of the record current at run time; the event's
  // properties are also worked out then.
  record.analyticsTrack = [](const services::Analytics::Event& event) {
    return Effect<Never>::named({event}, "analyticsTrack(_:run:)", [event](const auto&) {
      Current().setup.trackAnalytics(event, event.properties()).run([](Never) {});
    });
  };

  record.showExternalSettings = Effect<Never>::named({}, "showExternalSettings(_:run:)", [services](const auto&) {
    logHere(LogType::standard, LogCategory::ui, "Did tap enable camera access button", __LINE__);
    // Built from pointer and length, so the constant need not end in a null character. Strict
    // parsing makes a malformed address invalid instead of repairing it, and the check below then
    // logs it and opens nothing.
    const QUrl url(QString::fromUtf8(cameraPrivacySettingsURL.data(), static_cast<qsizetype>(cameraPrivacySettingsURL.size())),
                   QUrl::StrictMode);
    if (!url.isValid()) {
      logHere(LogType::error, LogCategory::ui, "Unable to create URL from preferences string", __LINE__);
      return;
    }
    services->openURL(url);
  });

  // Our own updater in place of the platform's update framework; without one nothing happens.
  record.checkForUpdate = Effect<Never>::named({}, "checkForUpdate(_:run:)", [services](const auto&) {
    if (services->checkForUpdate) services->checkForUpdate();
  });

  record.openURL = [services](const QUrl& url) {
    return Effect<Never>::named({url}, "openURL(_:run:)", [services, url](const auto&) { services->openURL(url); });
  };

  record.quit = Effect<Never>::named({}, "quit(_:run:)", [services](const auto&) { services->terminate(); });

  record.testCrash = Effect<Never>::named({}, "testCrash(_:run:)", [services](const auto&) { services->testCrash(); });

  record.generateUUID = Effect<std::string>::named({}, "generateUUID(_:run:)",
                                                   [services](const auto& callback) { callback(services->newUUID()); });

  // Despite its name it writes an HTML page around the text and answers with the page's file URL,
  // or with nullopt when there is no cache folder or the write fails.
  record.saveJSON = [services](const std::string& text) {
    // The text is not shown in the label: any two saveJSON effects compare equal.
    return Effect<std::optional<QUrl>>::named({}, "saveJSON(_:run:)", [services, text](const auto& callback) {
      const auto folder = services->cachesDirectory();
      if (!folder) {
        callback(std::nullopt);
        return;
      }
      // The name is fixed, so each save replaces the page of the one before.
      const auto file = *folder / "halvex.html";
      std::error_code error;
      // The error code keeps this call from throwing and is not looked at: if the folder could not
      // be made, the write below fails and nullopt is answered. The write is atomic, so a browser
      // opening the page sees the old one or the new one, not a part.
      std::filesystem::create_directories(*folder, error);
      if (!platform::foundation::writeFileAtomically(file, halvexPage(text))) {
        callback(std::nullopt);
        return;
      }
      callback(QUrl::fromLocalFile(QString::fromStdString(file.string())));
    });
  };

  record.appDelegate = Effect<AppDelegate*>::named({}, "appDelegate(_:run:)", [services](const auto& callback) {
    AppDelegate* delegate = services->appDelegate();
    // Callers receive a pointer they need not test. This relies on AppDelegate::make having
    // registered the delegate before the effect runs.
    if (delegate == nullptr) architecture::fatalError("The application has no AppDelegate.");
    callback(delegate);
  });

  // Does the same as quit; the two differ in their labels, so they remain different effects when
  // compared.
  record.exit = Effect<Never>::named({}, "exit(_:run:)", [services](const auto&) { services->terminate(); });

  record.delay = [](double seconds) {
    // The seconds are not shown in the label: any two delay effects compare equal.
    return Effect<architecture::Unit>::named({}, "delay(_:run:)", [seconds](const auto& callback) {
      // The cast drops any fraction of a second finer than the queue's own unit. The callback runs
      // later on the main queue, so effects that follow a delay continue on the main thread.
      const auto wait = std::chrono::duration_cast<platform::dispatch::Duration>(std::chrono::duration<double>(seconds));
      platform::dispatch::mainQueue()->postAfter(wait, [callback] { callback(architecture::Unit{}); });
    });
  };

  // The label carries the whole prompt, so two effects are equal when their prompts show the same
  // content. The user's answer, either way, arrives as one kind of event carrying the choice.
  record.showAuthenticationPrompt = [](const platform::nexal::AuthenticationPrompt& prompt) {
    return Effect<AuthEvent>::named({describePrompt(prompt)}, "showAuthenticationPrompt(_:run:)",
                                    [prompt](const Effect<AuthEvent>::Callback& callback) {
                                      app::shell::showAuthenticationPrompt(
                                          prompt, [callback](bool allowed) { callback(AuthEvent::onTap(allowed)); });
                                    });
  };

  // Nobody waits for the sign-in any more: its prompt closes as a decline, and a check of the
  // person past the prompt ends as cancelled, so that nothing is signed for a page that has gone.
  record.closeAuthenticationPrompt =
      Effect<Never>::named({}, "closeAuthenticationPrompt(_:run:)", [](const auto&) {
        app::shell::closeAuthenticationPrompt();
        app::credentials::url::endSignInLocalAuthentication();
      });

  return record;
}

// The records below are made once and never destroyed: the credential core's workers and the
// global queue's tasks run on while the process exits, after static destructors have begun, and
// reach the app through them (the core logs through Current()).
const LegacyEnvironment& LegacyEnvironment::live() {
  // The lambda runs once, on the first call, even when several threads arrive together.
  static const LegacyEnvironment* const record = new LegacyEnvironment([] {
    // Looks up the current record at each use, so logging follows an installed ScopedCurrent. It
    // must not be called while the record is being built: Current() could then come back into this
    // unfinished initialisation.
    const SetupLookup setup = [] { return Current().setup; };
    // Braced initialisation runs in order: the own operations, then each sub-environment's live
    // record in member order.
    return LegacyEnvironment{
        ownOperations(OwnOperationServices::live()),
        UIEnvironment::live(),
        AppEnvironment::live(),
        SetupEnvironment::live(setup, postureLog),
        profiles::camera::CameraEnvironment::live(),
        DefaultsEnvironment::live(),
        services::ErrorReportEnvironment::live(),
        services::RemoteConfigEnvironment::live(),
        posture::HalvexEnvironment::live(),
        credentials::core::CoreEnvironment::live(),
        architecture::ServerEnvironment{},
        LoggingEnvironment::live(setup),
    };
  }());
  return *record;
}

// The acquiring load pairs with the exchange in ScopedCurrent, so a thread that sees the pointer
// also sees a fully built record. While a record is installed the live one is not built from here.
// A reference to an installed record is valid only as long as its ScopedCurrent.
const LegacyEnvironment& Current() {
  if (const auto* record = installed.load(std::memory_order_acquire)) return *record;
  static const LegacyEnvironment* const current = new LegacyEnvironment(LegacyEnvironment::live());
  return *current;
}

// Publishes the address of this object's own member and remembers what was installed before.
// Scopes must end in the reverse order of their start: with A installed and then B, the end of B
// brings back A, and the end of A brings back null and with it the live record.
ScopedCurrent::ScopedCurrent(LegacyEnvironment record)
    : record_(std::move(record)), previous_(installed.exchange(&record_, std::memory_order_acq_rel)) {}

// Other threads must have finished with the record by now: it is destroyed right after the
// previous pointer is put back.
ScopedCurrent::~ScopedCurrent() { installed.store(previous_, std::memory_order_release); }

}  // namespace app::shell
