/*
 * Builds the app's dependency record over the local credential core and holds the helpers that
 * start-up needs. An operation that reaches the core asks for a new core value, and its answer is
 * turned into the app's result type and posted to the main queue, where the effect's callback gets
 * it. Calls whose output can carry a failure pass through a retry layer that swallows answers
 * saying the core is busy. The prompt and signing handlers sit in two slots shared by all core
 * values and guarded by one mutex. Initialization has to come first: it creates the store folder,
 * makes the app's folders private and then starts the migration.
 */
#include "app/credentials/core/LiveCore.h"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

#include "app/shell/DefaultsEnvironment.h"
#include "app/credentials/url/LocalAuthentication.h"
#include "app/shell/LegacyEnvironment.h"
#include "app/shell/Seams.h"
#include "architecture/Fatal.h"
#include "architecture/Scheduler.h"
#include "halvex/Halvex.h"
#include "platform/crashreport/Redaction.h"
#include "platform/dispatch/Queues.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/foundation/Uuid.h"
#include "platform/security/Keychain.h"

namespace app::credentials::core {
namespace {

namespace nexal = platform::nexal;
using architecture::Effect;
using architecture::Never;
using shared::ConfigKey;
using shared::RuntimeError;
template <class T>
using Result = std::expected<T, RuntimeError>;

// The random-image service behind the test profile's logo address.
constexpr std::string_view kTestLogoService = "https://picsum.photos";

// Hands one core answer to the main queue, where it reaches the effect's callback.
template <class F>
void onMain(F work) {
  platform::dispatch::mainQueue()->post(std::move(work));
}

// A core call repeated while the core reports it busy: each busy failure is dropped and the call
// made again on the main queue after 0.05-0.1 s, up to kBusyRetries times; the failure after the
// last re-run is passed on, so a caller is never left waiting. The label is the plain
// "Effect<Output>": the operation and its arguments do not show.
template <class T>
Effect<Result<T>> retryingWhileBusy(Effect<Result<T>> call) {
  // The label of an effect built this way carries no arguments, and the predicate sees only the
  // result, so any operation returning a Result can be wrapped without changes of its own.
  Effect<Result<T>> retried = call.retry(kBusyRetries, [](const Result<T>& r) { return isReentrantFailure(r); });
  return Effect<Result<T>>([retried](const typename Effect<Result<T>>::Callback& callback) {
    // The counter is made inside the run, so each run starts at 0 even when the same effect is run
    // again. It is shared because answers arrive after this function has returned, and atomic
    // because they need not come on one thread.
    auto busyFailures = std::make_shared<std::atomic<std::int64_t>>(0);
    retried.run([busyFailures, callback](Result<T> result) {
      // The first test decides before the counter moves, so successes and other failures pass
      // through uncounted. With kBusyRetries at 100, busy failures 1 to 100 read 0 to 99 and are
      // dropped; the 101st, from the last re-run, reads 100 and reaches the caller.
      if (isReentrantFailure(result) && busyFailures->fetch_add(1) < kBusyRetries) return;
      callback(std::move(result));
    });
  });
}

// A core callback that posts the answer, transformed, to the main queue.
template <class T, class U, class F>
nexal::Callback<T> deliverMapped(std::function<void(Result<U>)> callback, F transform) {
  // T is what the core answers and U what the app receives. The transform runs where the core
  // calls back, before the hop to the main queue, and only for a success; a failure goes through
  // mapFailure instead.
  return [callback = std::move(callback), transform = std::move(transform)](std::expected<T, nexal::BridgeError> answer) {
    Result<U> result = answer ? Result<U>(transform(std::move(*answer)))
                              : Result<U>(std::unexpected(mapFailure(answer.error())));
    // The callback is copied into the posted work, not moved, so the returned function can be
    // called more than once.
    onMain([callback, result = std::move(result)] { callback(result); });
  };
}

// For answers whose type is the same on both sides: the transform hands the value on unchanged.
template <class T>
nexal::Callback<T> deliver(std::function<void(Result<T>)> callback) {
  return deliverMapped<T, T>(std::move(callback), [](T value) { return value; });
}

// A success without a value has nothing to transform, so this repeats the steps of deliverMapped
// for void instead of calling it.
nexal::Callback<void> deliverVoid(std::function<void(Result<void>)> callback) {
  return [callback = std::move(callback)](std::expected<void, nexal::BridgeError> answer) {
    Result<void> result = answer ? Result<void>() : Result<void>(std::unexpected(mapFailure(answer.error())));
    onMain([callback, result = std::move(result)] { callback(result); });
  };
}

// Changes only the ASCII letters A to Z and does not depend on the locale; bytes of multi-byte
// UTF-8 characters stay as they are.
std::string lowercased(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The configured value must come without a scheme, because the prefix is put in front of whatever
// it holds.
std::string https(const CoreServices& services, ConfigKey key) { return "https://" + services.configValue(key); }

// Guards both slots below. It is held only while a handler is copied out or replaced, never while
// one runs, so a handler may itself set a slot without a deadlock.
std::mutex slotsMutex;
// The prompt moves to the main queue before it is shown; the ask-to-sign step is the local
// authentication before signing.
nexal::AuthenticationPromptHandler& promptSlot() {
  static nexal::AuthenticationPromptHandler slot = [](nexal::AuthenticationPrompt prompt,
                                                      std::function<void(bool)> completion) {
    // The closure is mutable because the completion is moved out of it when the prompt is shown;
    // it can therefore run only once.
    onMain([prompt = std::move(prompt), completion = std::move(completion)]() mutable {
      shell::showAuthenticationPrompt(prompt, std::move(completion));
    });
  };
  return slot;
}
nexal::AskToSignHandler& askToSignSlot() {
  static nexal::AskToSignHandler slot = &url::promptForLocalAuthentication;
  return slot;
}

// Sets a folder of the app's own to 0700 when it is a folder of the user's own (not a link) and
// not one of `bases` (the user's data, state and cache folders and home, which other programs
// use too); anything else is left as it is, with a line saying why. A folder that is not there
// is skipped.
void secureAppFolder(const CoreServices& services, const std::filesystem::path& folder,
                     const std::vector<std::filesystem::path>& bases) {
  // lstat describes the entry itself, so a link is seen as a link here and not as the folder it
  // points to.
  struct stat info {};
  if (folder.empty() || ::lstat(folder.c_str(), &info) != 0) return;
  // Folders are compared by device and inode, not by path text, and stat follows links, so a base
  // counts however it is spelled or reached. If the data folder is ~/.local/share and
  // XDG_STATE_HOME names ~/.local/share/corvane, the app's "corvane" folder is also the state base
  // and keeps its mode.
  const bool isBase = std::any_of(bases.begin(), bases.end(), [&](const std::filesystem::path& base) {
    struct stat other {};
    return ::stat(base.c_str(), &other) == 0 && other.st_dev == info.st_dev && other.st_ino == info.st_ino;
  });
  // The first reason that applies is the one logged. The link test has to stop the chmod below,
  // since chmod follows links and would change the target's mode.
  const char* problem = S_ISLNK(info.st_mode)              ? "it is a link"
                        : !S_ISDIR(info.st_mode)           ? "it is not a folder"
                        : info.st_uid != ::geteuid()       ? "it belongs to another user"
                        : isBase                           ? "it is not the app's own"
                                                           : nullptr;
  if (problem != nullptr) {
    services.log(platform::log::LogType::error,
                 "Left the app's folder at path: " + folder.string() + " as it is: " + problem);
    return;
  }
  // The mask 07777 takes in the set-user, set-group and sticky bits, so a folder with mode 02700
  // is also set to 0700. A folder that already has the mode is not touched, and a failed chmod is
  // only logged: start-up goes on.
  if ((info.st_mode & 07777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) {
    services.log(platform::log::LogType::error, "Failed to make the app's folder private at path: " + folder.string());
  }
}

// The keychain's own lines (an index it could not trust, set aside) go to the app's log.
void keychainLogLine(const std::string& line) { rustCoreLogger(platform::log::LogType::error, line); }

// $<variable> when it is an absolute path, else ~/<fallback>; nothing without either.
std::optional<std::filesystem::path> xdgFolder(const char* variable, const char* fallback) {
  // A relative or empty value counts as not set, and the fallback under the home folder is tried
  // next.
  if (const char* value = std::getenv(variable); value && *value == '/') return std::filesystem::path(value);
  if (const char* home = std::getenv("HOME"); home && *home == '/') return std::filesystem::path(home) / fallback;
  return std::nullopt;
}

// Handles and names the core shows the app never reach a report (only keyed tags do).
void rememberForReports(const nexal::Profile& profile) {
  platform::crashreport::rememberProfile(profile.handle, profile.name);
}

}  // namespace

// Lowercasing first lets "Non-Reentrant call" match, as the text then contains "reentrant".
bool isReentrantText(std::string_view text) { return lowercased(text).find("reentrant") != std::string::npos; }

// Only the text survives this step, not the kind of the bridge error. That is why
// isReentrantFailure judges by text, and why the export looks at the kind before it calls this.
RuntimeError mapFailure(const nexal::BridgeError& error) {
  return RuntimeError::description(error.localizedDescription());
}

// With the folder name "Store" under /home/u/.local/share, the older store is
// /home/u/.local/share/Store/Store.db and the SQLite store is Store-rust.db beside it. Nothing is
// created or checked here.
StorePaths storePaths(const std::filesystem::path& applicationSupport, const std::string& folderName) {
  StorePaths paths;
  paths.folder = applicationSupport / folderName;
  paths.boltPath = paths.folder / (folderName + ".db");
  paths.sqlPath = paths.folder / (folderName + "-rust.db");
  return paths;
}

// A relative XDG_DATA_HOME is ignored, while HOME only has to be non-empty.
std::optional<std::filesystem::path> applicationSupportDirectory() {
  if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data == '/') return std::filesystem::path(data);
  if (const char* home = std::getenv("HOME"); home && *home) {
    return std::filesystem::path(home) / ".local" / "share";
  }
  return std::nullopt;
}

std::error_code excludeFromBackup(const std::filesystem::path& folder) {
  static constexpr std::string_view value = "false";
  // Flags of 0 create the attribute or replace its value, so repeated start-ups succeed. The
  // length is 5, so no terminating zero is stored. errno has to be read at once, before another
  // call can change it.
  if (::setxattr(folder.c_str(), "user.xdg.robots.backup", value.data(), value.size(), 0) != 0) {
    return {errno, std::generic_category()};
  }
  return {};
}

// The new handler also serves core values that already exist. A prompt that has copied the old
// handler out goes on with the old one.
void setAuthenticationPromptHandler(nexal::AuthenticationPromptHandler handler) {
  std::lock_guard lock(slotsMutex);
  promptSlot() = std::move(handler);
}

void setAskToSignHandler(nexal::AskToSignHandler handler) {
  std::lock_guard lock(slotsMutex);
  askToSignSlot() = std::move(handler);
}

void nexalLogSink(nexal::LogType type, const std::string& message) {
  using platform::log::LogType;
  // Error and info keep their level; any other type of the core becomes debug.
  const LogType level = type == nexal::LogType::error  ? LogType::error
                        : type == nexal::LogType::info ? LogType::info
                                                       : LogType::debug;
  rustCoreLogger(level, message);
}

// The configuration and the instance identifier are read again on each call, so a value made later
// picks up what has changed since.
std::shared_ptr<nexal::Nexal> makeNexal() {
  const std::string appVersion = shared::configValue(ConfigKey::XCCONFIG_APP_VERSION);
  const std::string appInstanceId = CoreServices::live().appInstanceId();
  // The slots are read when the core calls them, so a slot filled later reaches this value too.
  nexal::AuthenticationPromptHandler prompt = [](nexal::AuthenticationPrompt value,
                                                 std::function<void(bool)> completion) {
    // A profile about to be registered is named here first, before the core logs its handle.
    std::string handle, name;
    // The two rows are found by their exact labels. A missing row leaves its text empty, and of
    // several rows with the same label the last one counts.
    for (const auto& row : value.detailList) {
      if (row.label == "Handle") handle = row.detail;
      if (row.label == "Profile") name = row.detail;
    }
    platform::crashreport::rememberProfile(handle, name);
    nexal::AuthenticationPromptHandler handler;
    {
      // The handler is copied out under the lock and called after the inner block has released it;
      // calling it while locked would block a handler that sets a slot.
      std::lock_guard lock(slotsMutex);
      handler = promptSlot();
    }
    if (handler) {
      handler(std::move(value), std::move(completion));
    } else if (completion) {
      // An emptied slot must still answer, or the core would get no reply to its question; the
      // answer is a denial.
      completion(false);
    }
  };
  nexal::AskToSignHandler askToSign = [](std::optional<std::string> operation, bool skip,
                                         std::function<void(std::expected<void, nexal::AuthenticationFailure>)> done) {
    nexal::AskToSignHandler handler;
    {
      std::lock_guard lock(slotsMutex);
      handler = askToSignSlot();
    }
    if (handler) {
      handler(std::move(operation), skip, std::move(done));
    } else if (done) {
      // Without a handler the signing step ends with a failure, so an emptied slot never lets a
      // signature through.
      done(std::unexpected(nexal::AuthenticationFailure::notAvailable()));
    }
  };
  const std::string gateway = shared::configValue(ConfigKey::XCCONFIG_DEVICE_GATEWAY_URL);
  const bool isProduction = shared::Channel::current() == shared::Channel::production;
  // Only the SQLite path is passed to the core here; the older store's path matters to the
  // migration alone, which initializeCore starts.
  const auto paths = storePaths(applicationSupportDirectory().value_or(std::filesystem::path()),
                                shared::configValue(ConfigKey::XCCONFIG_CATALOG_FOLDER_NAME_MACOS));
  // The default profile changes with every sign-in and switch, so the core reads it each time.
  auto defaultProfile = []() -> std::optional<std::string> {
    auto handle = platform::foundation::UserDefaults::standard().string(shell::rawValue(shell::DefaultsKey::profileHandle));
    // An empty stored handle means the same as none, so the core is never given an empty text as
    // the default profile.
    if (handle && handle->empty()) return std::nullopt;
    return handle;
  };
  return nexal::Nexal::live(appVersion, appInstanceId, std::move(prompt), std::move(askToSign), gateway,
                            isProduction, &nexalLogSink, paths.sqlPath, std::move(defaultProfile),
                            shared::configValue(ConfigKey::XCCONFIG_APP_URL));
}

CoreServices CoreServices::live() {
  CoreServices services;
  // The core:: qualifier is needed: inside this class the plain name would find the member being
  // assigned, not the free function. The same holds for applicationSupportDirectory and
  // excludeFromBackup below.
  services.makeNexal = [] { return core::makeNexal(); };
  services.configValue = [](ConfigKey key) { return shared::configValue(key); };
  services.appInstanceId = [] {
    const auto answer = shell::appInstanceIdAnswer(platform::foundation::UserDefaults::standard());
    return answer.value();
  };
  services.hasEnvironmentVariable = [](const char* name) { return std::getenv(name) != nullptr; };
  services.applicationSupportDirectory = [] { return core::applicationSupportDirectory(); };
  services.createDirectory = [](const std::filesystem::path& folder) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    // create_directories gives new folders the default mode, so the folder's own mode is set
    // afterwards; parents created on the way keep the default. A failed chmod is reported like a
    // failed creation, and initializeCore then stops the program.
    if (!error && ::chmod(folder.c_str(), 0700) != 0) error = {errno, std::generic_category()};
    return error;
  };
  services.excludeFromBackup = [](const std::filesystem::path& folder) { return core::excludeFromBackup(folder); };
  services.stateDirectory = [] { return xdgFolder("XDG_STATE_HOME", ".local/state"); };
  services.cachesDirectory = [] { return shell::cachesDirectory(); };
  services.keychainFolder = [] { return platform::security::Keychain::defaultFolder(); };
  services.log = [](platform::log::LogType type, const std::string& message) {
    // The log member only builds an effect; the line is written when that effect runs, hence the
    // run with a callback that has nothing to receive.
    shell::Current()
        .setup.log(type, shell::LogCategory::client, message, __FILE__, "initializeCore", __LINE__)
        .run([](Never) {});
  };
  services.stop = [](const std::string& message) { architecture::fatalError(message); };
  services.deserializedHalvex = [](const std::string& id, const std::string& version) {
    return halvex::Halvex::deserializedHalvex(id, version, [](halvex::LogType type, const std::string& message) {
      // The posture library's lines join the core's log: errors stay errors and any other type
      // becomes info. halvexAsDictionary below does the same.
      rustCoreLogger(type == halvex::LogType::error ? platform::log::LogType::error : platform::log::LogType::info,
                     message);
    });
  };
  services.halvexAsDictionary = [](const std::string& id, const std::string& version) {
    return halvex::Halvex::halvexAsDictionary(id, version, [](halvex::LogType type, const std::string& message) {
      rustCoreLogger(type == halvex::LogType::error ? platform::log::LogType::error : platform::log::LogType::info,
                     message);
    });
  };
  services.newUUID = [] { return platform::foundation::Uuid::random().uuidString(); };
  services.secondsSince1970 = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  return services;
}

CoreEnvironment liveCore(CoreServices services) {
  using platform::log::LogType;
  using Profile = nexal::Profile;
  // The closures below share this one constant copy of the services, so it lives as long as any
  // effect or function of the record, even after the record itself is gone.
  auto s = std::make_shared<const CoreServices>(std::move(services));
  CoreEnvironment record;

  // 1
  record.initializeCore = retryingWhileBusy(Effect<Result<void>>([s](const auto& callback) {
    if (s->hasEnvironmentVariable(kTestConfigurationVariable)) {
      callback(Result<void>());
      return;
    }
    const auto support = s->applicationSupportDirectory();
    if (!support) {
      const std::string line = "Failed to get application support directory";
      s->log(LogType::error, line);
      // When a test's stop returns, the effect ends here without calling its callback, so nothing
      // later runs on a missing folder.
      s->stop(line);
      return;
    }
    const auto paths = storePaths(*support, s->configValue(ConfigKey::XCCONFIG_CATALOG_FOLDER_NAME_MACOS));
    const std::string folder = paths.folder.string();
    std::error_code ignored;
    // The error-code form does not throw. If the check itself fails it gives false, and the
    // attempt to create the folder then brings out the real problem.
    if (!std::filesystem::exists(paths.folder, ignored)) {
      s->log(LogType::standard, "Directory does not exist at path: " + folder + ". Creating one now...");
      if (s->createDirectory(paths.folder)) {
        const std::string line = "Failed to create directory at path: " + folder;
        s->log(LogType::error, line);
        s->stop(line);
        return;
      }
      s->log(LogType::standard, "Created directory at path: " + folder);
    }
    // The app's own folders are the user's alone, whether made now or by an earlier version; a
    // report's profile tags are keyed from here. The folders they lie in are never changed.
    const auto catalog = s->configValue(ConfigKey::XCCONFIG_CATALOG_FOLDER_NAME_MACOS);
    const auto state = s->stateDirectory();
    const auto caches = s->cachesDirectory();
    // The shared folders are gathered in full before the first mode is changed, so each of the
    // app's folders is compared with all of them, whichever variable named them.
    std::vector<std::filesystem::path> bases{*support};
    if (state) bases.push_back(*state);
    if (caches) bases.push_back(*caches);
    if (const char* home = std::getenv("HOME"); home && *home == '/') bases.emplace_back(home);
    // The paths below that do not exist yet are skipped, and a refused one is only logged; none of
    // these steps stops start-up.
    secureAppFolder(*s, paths.folder, bases);
    secureAppFolder(*s, *support / s->configValue(ConfigKey::XCCONFIG_PRODUCT_BUNDLE_IDENTIFIER_MACOS), bases);
    if (state) secureAppFolder(*s, *state / catalog, bases);
    secureAppFolder(*s, *support / "corvane", bases);
    if (caches) secureAppFolder(*s, *caches / catalog, bases);
    secureAppFolder(*s, s->keychainFolder(), bases);
    platform::security::Keychain::setLogHandler(&keychainLogLine);
    // The key file lies in the store folder, which has been created and checked by now, and its
    // place is set before the core is first called below.
    platform::crashreport::setTagKeyFile(paths.folder / "report-tag.key");
    // Backups are a convenience: a file system without user attributes does not stop start-up.
    if (s->excludeFromBackup(paths.folder)) {
      s->log(LogType::error, "Failed to exclude directory from backup at path: " + folder);
    }
    // The migration comes last because both store files lie in the folder prepared above. Its
    // answer is the answer of the whole effect.
    s->makeNexal()->migrate(paths.boltPath.string(), paths.sqlPath.string(), deliverVoid(callback));
  }));

  // 2
  record.getProfiles = retryingWhileBusy(Effect<Result<std::vector<Profile>>>([s](const auto& callback) {
    s->makeNexal()->getProfiles(deliverMapped<std::vector<Profile>, std::vector<Profile>>(
        callback, [](std::vector<Profile> profiles) {
          // Handles and names are remembered before the list is posted to the main queue, so the
          // app cannot show or log a profile that reports do not know yet.
          for (const auto& profile : profiles) rememberForReports(profile);
          return profiles;
        }));
  }));

  // 3
  record.deleteProfile = [s](const Profile& profile) {
    // The effect may run long after this call, when the reference to the profile is no longer
    // valid, so the handle is copied into it; the rest of the profile is not needed.
    return retryingWhileBusy(Effect<Result<void>>([s, handle = profile.handle](const auto& callback) {
      s->makeNexal()->deleteProfile(handle, deliverVoid(callback));
    }));
  };

  // 4
  record.handleURL = [s](const std::string& url, nexal::TrustedSource trusted) {
    return retryingWhileBusy(Effect<Result<url::URLResult>>([s, url, trusted](const auto& callback) {
      s->makeNexal()->handleURL(
          url, trusted,
          deliverMapped<nexal::HandleUrlResponse, url::URLResult>(callback, [](nexal::HandleUrlResponse response) {
            return std::visit(
                [](auto& answer) {
                  // This must come before the next line, which moves the profile out of the
                  // answer.
                  rememberForReports(answer.profile);
                  url::URLResult result{answer.operation, std::move(answer.profile), std::nullopt, std::nullopt};
                  // One generic closure serves every kind of answer, so the redirect is read under
                  // a compile-time test: the other kinds need not have such a member. For them the
                  // redirect stays empty.
                  if constexpr (std::is_same_v<std::decay_t<decltype(answer)>, nexal::HandleUrlResponse::SelfIssue>) {
                    result.redirect = answer.redirectURL;
                  }
                  return result;
                },
                response.urlResponse);
          }));
    }));
  };

  // 5
  record.isValidURL = [s](const std::string& url) {
    return retryingWhileBusy(Effect<Result<bool>>([s, url](const auto& callback) {
      s->makeNexal()->isValidUrl(url, s->configValue(ConfigKey::XCCONFIG_URL_SCHEME), deliver<bool>(callback));
    }));
  };

  // 6
  using Retirement = std::optional<nexal::CheckRetireResponse>;
  // A check that fails is answered "not retired". For a short while after a failure the same
  // answer is given without asking again: each sign-in checks first, and with an address that
  // does not resolve every one of them would wait on the resolver. An answer the switch gave is
  // never reused.
  struct FailedCheck {
    // The mutex is needed because an effect may start on one thread while the core answers an
    // earlier check on another.
    std::mutex mutex;
    // Empty when no check has been answered yet or the last answer was a success; otherwise the
    // time of the last failure.
    std::optional<std::chrono::steady_clock::time_point> at;
  };
  // Made once for the record, so all runs of the effect, and of copies of it, share the same
  // memory of the last failure.
  auto failed = std::make_shared<FailedCheck>();
  // The output has no place for an error, so this call does not go through retryingWhileBusy: a
  // busy core counts as a failed check like any other.
  record.checkRetirement = Effect<Retirement>::named({}, "checkRetirement", [s, failed](const auto& callback) {
    {
      const std::lock_guard lock(failed->mutex);
      // After a failure at second 100, a run at second 129 gets the stored answer, while at second
      // 130 the difference is no longer below 30 and the switch is asked again. A reused answer
      // does not extend the time. The steady clock keeps changes of the system time out of this.
      if (failed->at && std::chrono::steady_clock::now() - *failed->at < kFailedRetirementCheckReused) {
        onMain([callback] { callback(Retirement(nexal::CheckRetireResponse{})); });
        return;
      }
    }
    s->makeNexal()->checkRetirement(
        https(*s, ConfigKey::XCCONFIG_RETIREMENT_SWITCH_ADDR),
        [callback, failed](std::expected<nexal::CheckRetireResponse, nexal::BridgeError> answer) {
          {
            const std::lock_guard lock(failed->mutex);
            // A success clears the time, so the next run asks the switch again; a failure starts
            // the 30 seconds anew.
            failed->at = answer ? std::nullopt : std::optional(std::chrono::steady_clock::now());
          }
          // The default-made response stands for "not retired". The optional is filled in both
          // cases, so the caller cannot tell a failed check from a real answer here.
          Retirement response = answer ? *answer : nexal::CheckRetireResponse{};
          onMain([callback, response] { callback(response); });
        });
  });

  // 7
  record.getUrlResultType = [](const std::string& url, shared::FlowType flowType) {
    return Effect<Result<url::URLResultType>>::named(
        {url, flowType}, "getUrlResultType", [url, flowType](const auto& callback) {
          // The callback is called directly on the thread that runs the effect, with no hop to the
          // main queue, since the core is not involved.
          callback(Result<url::URLResultType>(url::classifyURL(url, flowType == shared::FlowType::localhost)));
        });
  };

  // 8
  record.getHalvex = Effect<Qv_Halvex>::named({}, "getHalvex",
                                              [s](const auto& callback) {
                                                // The identifier and version are read when the
                                                // effect runs, not when the record is built. The
                                                // observe step below moves this work to the global
                                                // scheduler, and the receive step brings the message
                                                // back to the main one.
                                                callback(s->deserializedHalvex(
                                                    s->appInstanceId(),
                                                    s->configValue(ConfigKey::XCCONFIG_APP_VERSION)));
                                              })
                         .observe(architecture::Scheduler::global(), architecture::Scheduler::When::immediately())
                         .receive(architecture::Scheduler::main(), architecture::Scheduler::When::immediately());

  // 9
  using Dictionary = std::expected<nlohmann::json, halvex::HalvexError>;
  record.getHalvexAsDictionary = Effect<Dictionary>::named({}, "getHalvexAsDictionary", [s](const auto& callback) {
    // No scheduler is attached, unlike for getHalvex: the dictionary is built on the thread that
    // runs the effect, and that thread waits for it.
    callback(s->halvexAsDictionary(s->appInstanceId(), s->configValue(ConfigKey::XCCONFIG_APP_VERSION)));
  });

  // 10
  record.testTeskCrash = Effect<Never>::named({}, "testTeskCrash", [s](const auto&) {
    // The core's answer is dropped and the effect's callback is never called, as its output type
    // has no values.
    s->makeNexal()->crashTest([](std::expected<void, nexal::BridgeError>) {});
  });

  // 11: the core is called now, not when the effect runs.
  record.createTest = [s](const std::optional<std::string>& loginURI, const std::optional<std::string>& enrollURI) {
    const std::string uuid = s->newUUID();
    // The current second is part of the address, so test profiles made in different seconds get
    // different logo addresses.
    const std::string logo =
        std::string(kTestLogoService) + "/200/200/?random&t=" + std::to_string(s->secondsSince1970());
    s->makeNexal()->createProfile(uuid, uuid, logo, loginURI, enrollURI, [](std::expected<void, nexal::BridgeError>) {});
    return Effect<Never>::none();
  };

  // 12
  record.exportProfiles = [s](const std::vector<Profile>& profiles) {
    std::vector<std::string> handles;
    handles.reserve(profiles.size());
    // Only the handles are kept, copied now because the list passed in may be gone when the effect
    // runs.
    for (const auto& profile : profiles) handles.push_back(profile.handle);
    return retryingWhileBusy(Effect<Result<ExportResult>>([s, handles](const auto& callback) {
      auto copy = s->makeNexal()->copy(nexal::ExportProgressHandler([callback](nexal::CoreExportStatus status) {
        // Progress can arrive several times in one export: each status other than received carries
        // a code to show, and received ends the export with done.
        const ExportResult result = status.kind == nexal::CoreExportStatus::Case::received
                                        ? ExportResult::done()
                                        : ExportResult::token(std::move(status.text));
        onMain([callback, result] { callback(result); });
      }));
      copy->exportProfiles(handles, https(*s, ConfigKey::XCCONFIG_MIGRATED_EXPORT_ADDR),
                           [callback](std::expected<void, nexal::BridgeError> answer) {
                             // A success says nothing new, because done has already come through
                             // the progress handler; reporting it here would give the caller a
                             // second end.
                             if (answer) return;
                             const auto& error = answer.error();
                             // Both conditions are needed: a decode error whose text holds
                             // "aborted" in any letter case is taken as the user's cancellation
                             // and gets the fixed structured text, which the app can parse for its
                             // name. Other failures keep the core's text, so a busy core is still
                             // recognized and retried.
                             const bool aborted = error.kind() == nexal::BridgeError::Case::decodeError &&
                                                  lowercased(error.text()).find("aborted") != std::string::npos;
                             RuntimeError failure = aborted ? RuntimeError::description(std::string(kUserCanceledErrorText))
                                                            : mapFailure(error);
                             onMain([callback, failure] { callback(std::unexpected(failure)); });
                           });
    }));
  };

  // 13
  using Imported = CoreEnvironment::ImportedProfiles;
  record.importProfiles = [s](const profiles::add::Code& code) {
    return retryingWhileBusy(Effect<Result<Imported>>([s, code = code.rawValue](const auto& callback) {
      auto copy = s->makeNexal()->copy(nexal::ImportProgressHandler([callback](nexal::CoreImportStatus status) {
        // Only the manifest yields placeholders; other progress is left out, since the final
        // profiles come through the call's own answer.
        if (status.kind != nexal::CoreImportStatus::Case::manifestReceived) return;
        std::map<std::string, Profile> placeholders;
        std::string_view rest = status.text;
        // The text is a list of handles separated by bars. For "a1||b2" the loop takes "a1", then
        // an empty part that adds no placeholder, then "b2", which gives two entries. A bar at the
        // end leaves an empty rest and ends the loop.
        while (!rest.empty()) {
          const auto bar = rest.find('|');
          const std::string_view handle = rest.substr(0, bar);
          if (!handle.empty()) placeholders.insert_or_assign(std::string(handle), Profile(std::string(handle), "asdf"));
          platform::crashreport::rememberProfile(handle, "");
          // Without this exit the last part would never be consumed: npos + 1 wraps to 0, so
          // remove_prefix would remove nothing and the loop would not end.
          if (bar == std::string_view::npos) break;
          rest.remove_prefix(bar + 1);
        }
        onMain([callback, placeholders = std::move(placeholders)] { callback(Imported(placeholders)); });
      }));
      copy->importProfiles(code, https(*s, ConfigKey::XCCONFIG_MIGRATED_IMPORT_ADDR),
                           deliverMapped<std::vector<Profile>, Imported>(callback, [](std::vector<Profile> profiles) {
                             std::map<std::string, Profile> byHandle;
                             for (auto& profile : profiles) {
                               rememberForReports(profile);
                               // The handle is copied first because the profile is moved in the
                               // next line, which would leave its handle unspecified. If two
                               // profiles share a handle, the later one stays. The map is ordered
                               // by handle, so the core's order is not kept.
                               std::string handle = profile.handle;
                               byHandle.insert_or_assign(std::move(handle), std::move(profile));
                             }
                             return Imported(std::move(byHandle));
                           }));
    }));
  };

  // 14, 15: the same call.
  record.cancelExport = retryingWhileBusy(Effect<Result<void>>([s](const auto& callback) {
    s->makeNexal()->cancel(deliverVoid(callback));
  }));
  // Copying the effect is enough, as the busy counter belongs to each run and not to the effect.
  record.cancelImport = record.cancelExport;

  // 16
  record.informClient = Effect<Never>::named({}, "informClient", [](const auto&) {});

  return record;
}

const CoreEnvironment& CoreEnvironment::live() {
  // The language builds a local static once, even when several threads come here first together.
  // Later changes to the services cannot reach this record.
  static const CoreEnvironment record = liveCore(CoreServices::live());
  return record;
}

CoreEnvironment CoreEnvironment::fake() {
  CoreEnvironment record;
  record.initializeCore = Effect<Result<void>>::none();
  record.getProfiles = Effect<Result<std::vector<Profile>>>::none();
  // The function members have to be filled, because calling an empty std::function throws. Their
  // effects emit nothing, so a test that waits for an answer must put its own member in.
  record.deleteProfile = [](const Profile&) { return Effect<Result<void>>::none(); };
  record.handleURL = [](const std::string&, nexal::TrustedSource) { return Effect<Result<url::URLResult>>::none(); };
  record.isValidURL = [](const std::string&) { return Effect<Result<bool>>::none(); };
  record.checkRetirement = Effect<std::optional<nexal::CheckRetireResponse>>::none();
  record.getUrlResultType = [](const std::string&, shared::FlowType) {
    return Effect<Result<url::URLResultType>>::none();
  };
  record.getHalvex = Effect<Qv_Halvex>::none();
  record.getHalvexAsDictionary = Effect<std::expected<nlohmann::json, halvex::HalvexError>>::none();
  record.testTeskCrash = Effect<Never>::none();
  record.createTest = [](const std::optional<std::string>&, const std::optional<std::string>&) {
    return Effect<Never>::none();
  };
  record.exportProfiles = [](const std::vector<Profile>&) { return Effect<Result<ExportResult>>::none(); };
  record.importProfiles = [](const profiles::add::Code&) { return Effect<Result<ImportedProfiles>>::none(); };
  record.cancelExport = Effect<Result<void>>::none();
  record.cancelImport = Effect<Result<void>>::none();
  record.informClient = Effect<Never>::none();
  return record;
}

}  // namespace app::credentials::core
