/*
 * Implements the local core: each public call becomes a job on an engine, and its result goes back
 * through a callback. LocalNexal::make looks up the engine for the store path in a process-wide
 * registry, so cores for one store share it. LocalCore's methods hand their work to runJob, which
 * posts it and answers through Once; URL handling and transfers first reserve a slot through
 * exclusive. Shutdown takes engines out of the registry under registryMutex and stops them after
 * letting the mutex go.
 */
#include "platform/nexal/LocalNexal.h"

#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <unistd.h>
#include <utility>

#include <fmt/format.h>

#include "CrashPoint.h"
#include "Engine.h"
#include "Keys.h"
#include "RequestUrl.h"
#include "enclave/Enclave.h"

namespace platform::nexal {

namespace {

using detail::addProfile;
using detail::Config;
using detail::Connection;
using detail::Engine;
using detail::exportWith;
using detail::handleRequest;
using detail::importWith;
using detail::keyHandle;
using detail::log;
using detail::named;
using detail::shuttingDown;
using detail::storeFailure;

// A name without an entry gets the general text instead of failing. The returned view points at a
// string literal, so it outlives the call.
std::string_view messageFor(std::string_view name) {
  static const std::map<std::string_view, std::string_view> kMessages{
      {"missingToken", "the request has no token"},
      {"tokenExpired", "the request has expired"},
      {"invalidToken", "the request is malformed"},
      {"notFound", "no matching profile"},
      {"alreadyRegistered", "the registration token was already used"},
      {"profileExists", "a profile with this handle already exists"},
      {"localAuthenticationFailed", "local authentication failed"},
      {"localAuthenticationUnavailable", "local authentication is not available"},
      {"unknownToken", "no export is waiting for this code"},
      {"connectionTimeout", "the other device did not answer in time"},
      {"serviceUnavailable", "the rendezvous service is not available"},
      {"tooManyAttempts", "too many wrong codes were tried"},
      {"invalidData", "the transfer data is damaged"},
  };
  auto it = kMessages.find(name);
  return it == kMessages.end() ? std::string_view("the request failed") : it->second;
}

}  // namespace

namespace detail {

BridgeError shuttingDown() { return BridgeError::coreError(std::string(LocalNexal::kShuttingDown)); }

BridgeError named(std::string_view domain, std::string_view name) {
  return BridgeError::structured(domain, name, messageFor(name));
}

BridgeError storeFailure(const StoreError& error) { return BridgeError::coreError(error.text); }

std::string newUuid() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), bytes.size()) != 1) std::abort();  // no randomness: nothing is safe
  // The high half of byte 6 becomes 4, the mark of a random (version 4) UUID: 0xab turns into
  // 0x4b.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
  // The top two bits of byte 8 become binary 10, the standard UUID variant: 0xff turns into 0xbf.
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
  const std::string hex = enclave::toHex(bytes);
  // The hex digits are cut at 8, 12, 16 and 20, which gives the usual groups of 8, 4, 4, 4 and 12.
  return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4), hex.substr(16, 4),
                     hex.substr(20));
}

// yyyy-MM-dd'T'HH:mm:ss.SSSSSSZ in UTC.
std::string formatCreated(std::chrono::system_clock::time_point when) {
  // One microsecond count feeds both the whole seconds and the fraction, so the two cannot
  // disagree. A count of 1500000 gives second 1 and fraction 500000, written as
  // 1970-01-01T00:00:01.500000+0000.
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
  std::tm parts{};
  // The reentrant form fills a local struct; gmtime would share one static buffer between the
  // worker threads.
  gmtime_r(&seconds, &parts);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}+0000", parts.tm_year + 1900, parts.tm_mon + 1,
                     parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, micros % 1000000);
}

void log(const Config& config, LogType type, const std::string& line) {
  // A config may come without a sink, so callers log through here and need no test of their own.
  if (config.log) config.log(type, line);
}

// A key this process is about to make, as the store records it until its profile is stored.
detail::PendingKey ownPending(const std::string& keyId) {
  // The start time is looked up once per process, as it does not change; 0 stands for one that
  // could not be found.
  static const std::uint64_t started = detail::processStartTime(::getpid()).value_or(0);
  return {keyId, ::getpid(), started};
}

// Local authentication that did not succeed (other than a cancel): "localAuthenticationUnavailable"
// with the reason when it cannot run here, else "localAuthenticationFailed".
BridgeError authenticationFailure(const Config& config, std::string_view domain, const AuthenticationFailure& failure,
                                  std::string_view operation) {
  if (failure.kind == AuthenticationFailure::Case::notAvailable) {
    // The failure's own text is preferred, with the table's message when it is empty. The log line
    // and the returned error carry the same reason.
    const std::string reason =
        failure.error.empty() ? std::string(messageFor("localAuthenticationUnavailable")) : failure.error;
    log(config, LogType::error, fmt::format("{}: local authentication is not available: {}", operation, reason));
    return BridgeError::structured(domain, "localAuthenticationUnavailable", reason);
  }
  log(config, LogType::error, fmt::format("{}: local authentication failed", operation));
  return named(domain, "localAuthenticationFailed");
}

}  // namespace detail

namespace {

// Guards the registry and the path cache in registryKey. Callers hold it for the lookup and not
// while an engine is being stopped.
std::mutex registryMutex;
std::map<std::string, std::shared_ptr<Engine>>& registry() {
  // Kept for the life of the process: engines are stopped by shutdown(), never by exit.
  static auto* engines = new std::map<std::string, std::shared_ptr<Engine>>();
  return *engines;
}

// The engine's key: the store's absolute path with every link resolved, so that two spellings of
// one store share its engine. The app makes a core for each operation, always with the same path:
// an absolute path is resolved (a disk read per component) the first time only. Guarded by
// registryMutex.
std::string registryKey(const std::filesystem::path& path) {
  static auto* known = new std::map<std::string, std::string>();
  if (path.is_absolute()) {
    if (const auto found = known->find(path.native()); found != known->end()) return found->second;
  }
  std::error_code ec;
  // weakly_canonical accepts a path whose last parts do not exist yet, so a store has a key before
  // its file is created.
  auto absolute = std::filesystem::weakly_canonical(std::filesystem::absolute(path, ec), ec);
  std::string key = (ec ? path : absolute).string();
  // A relative path is not remembered because its meaning changes with the working directory. A
  // path that failed to resolve is not remembered either, so the next call tries again.
  if (path.is_absolute() && !ec) {
    // The cache is emptied when it holds 64 paths, which bounds its size; the cost is resolving
    // those paths once more.
    if (known->size() >= 64) known->clear();
    known->emplace(path.native(), key);
  }
  return key;
}

std::shared_ptr<Engine> engineFor(const std::filesystem::path& path, const LogSink& log) {
  std::lock_guard lock(registryMutex);
  // Indexing inserts a null entry for a new key, and it is filled below under the same lock, so
  // two threads cannot make two engines for one store.
  auto& engine = registry()[registryKey(path)];
  if (!engine) {
    engine = std::make_shared<Engine>(path);
    // Set only when the engine is made: a later core for the same store does not replace the
    // engine's sink.
    engine->log = log;
  }
  return engine;
}

// Answers a callback exactly once; a job dropped before it ran answers "shutting down".
template <class T>
class Once {
 public:
  explicit Once(Callback<T> callback) : callback_(std::move(callback)) {}
  ~Once() {
    if (!done_) answer(std::unexpected(shuttingDown()));
  }
  // A copy would have its own done_ flag and could answer the same callback a second time from its
  // destructor.
  Once(const Once&) = delete;
  Once& operator=(const Once&) = delete;
  void answer(std::expected<T, BridgeError> result) {
    if (done_) return;
    // Set before the callback runs, so a call to answer() from inside the callback does nothing.
    done_ = true;
    if (callback_) callback_(std::move(result));
  }

 private:
  Callback<T> callback_;
  bool done_ = false;
};

// Runs `work` on a worker of the engine and answers its result.
template <class T, class Work>
void runJob(const std::shared_ptr<Engine>& engine, Callback<T> callback, Work work) {
  // The posted job keeps this object alive. If the job is destroyed without running, the last
  // reference goes with it and the destructor gives the answer.
  auto once = std::make_shared<Once<T>>(std::move(callback));
  engine->post([engine, once, work = std::move(work)]() mutable {
    // Tested when the job starts, not when it is posted, so work still queued when the engine
    // begins to stop is refused instead of run.
    if (engine->stopping) {
      once->answer(std::unexpected(shuttingDown()));
      return;
    }
    once->answer(work());
  });
}

// ---------------------------------------------------------------------------------------------

class LocalCore final : public Nexal {
 public:
  // A core holds little of its own: the engine is shared by store, the config is read-only, and
  // the progress handlers are set by copy().
  LocalCore(std::shared_ptr<Engine> engine, std::shared_ptr<const Config> config)
      : engine_(std::move(engine)), config_(std::move(config)) {}

  void getProfiles(Callback<std::vector<Profile>> callback) override {
    // The job captures the engine itself and not this core, so the caller may drop the core while
    // the job is still queued. The other jobs here follow the same rule; keep it when adding one.
    runJob(engine_, std::move(callback), [engine = engine_]() -> std::expected<std::vector<Profile>, BridgeError> {
      auto connection = engine->connection();
      if (!connection) return std::unexpected(storeFailure(connection.error()));
      auto profiles = (**connection)->profiles();
      if (!profiles) return std::unexpected(storeFailure(profiles.error()));
      return std::move(*profiles);
    });
  }

  void deleteProfile(std::string handle, Callback<void> callback) override {
    runJob(engine_, std::move(callback), [engine = engine_, config = config_, handle]() -> std::expected<void, BridgeError> {
      auto connection = engine->connection();
      if (!connection) return std::unexpected(storeFailure(connection.error()));
      auto found = (**connection)->find(handle);
      if (!found) return std::unexpected(storeFailure(found.error()));
      if (!*found) return std::unexpected(named("profile", "notFound"));
      const std::string keyId = (*found)->keyId;
      // The row goes first, in its own transaction, which records the key as pending; the key
      // after it is committed. A kill in between leaves a pending key without a row, which the
      // next sweep removes, never a row without its key.
      auto removed = (**connection)->remove(handle, detail::ownPending(keyId));
      if (!removed) return std::unexpected(storeFailure(removed.error()));
      // The row may have gone between find and remove. In that case the key is left alone, since
      // this call did not delete its row.
      if (!*removed) return std::unexpected(named("profile", "notFound"));
      detail::crashPoint("delete.afterCommit");
      // With the row committed as removed, a failure here is logged and the call still succeeds.
      // The pending record is dropped only after the key is deleted; dropped earlier, it would no
      // longer lead the sweep to a key left behind.
      if (auto deleted = enclave::Enclave::deleteKey(keyHandle(keyId)); !deleted) {
        log(*config, LogType::error, "deleteProfile: the key of " + handle + " is left for a later sweep: " +
                                         deleted.error().text());
      } else if (auto dropped = (**connection)->dropPending({keyId}); !dropped) {
        log(*config, LogType::error, "deleteProfile: " + dropped.error().text);
      }
      log(*config, LogType::info, "deleteProfile: " + handle);
      return {};
    });
  }

  void handleURL(std::string from, TrustedSource trusted, Callback<HandleUrlResponse> callback) override {
    // Uses a different slot from the transfers, so it competes with other handleURL calls and not
    // with an export or import.
    exclusive<HandleUrlResponse>(Engine::Slot::url, "handleURL", std::move(callback),
                                 [url = std::move(from), trusted](const Config& config, Engine& engine) {
                                   return handleRequest(config, engine, url, trusted);
                                 });
  }

  void isValidUrl(std::string url, std::string scheme, Callback<bool> callback) override {
    runJob(engine_, std::move(callback), [url = std::move(url), scheme = std::move(scheme)]() -> std::expected<bool, BridgeError> {
      return LocalNexal::isValidRequestUrl(url, scheme);
    });
  }

  void checkRetirement(std::string value, Callback<CheckRetireResponse> callback) override {
    // A bare scheme counts as empty, as when an address is built from a blank host. The refusal
    // also goes through runJob, so it reaches the callback the same way as other results.
    if (value.empty() || value == "https://" || value == "http://") {
      runJob(engine_, std::move(callback), []() -> std::expected<CheckRetireResponse, BridgeError> {
        return std::unexpected(BridgeError::coreError("checkRetirement: the address is empty"));
      });
      return;
    }
    runJob(engine_, std::move(callback), [config = config_, url = std::move(value)]() -> std::expected<CheckRetireResponse, BridgeError> {
      if (!config->httpGet) return std::unexpected(BridgeError::coreError("checkRetirement: this core has no HTTP client"));
      // This blocks one of the engine's workers until the reply arrives or the time limit passes.
      auto response = config->httpGet(url, LocalNexal::kRetirementTimeout);
      if (!response) {
        log(*config, LogType::error, "checkRetirement: request failed");
        return std::unexpected(BridgeError::coreError("checkRetirement: " + response.error()));
      }
      // Only 200 to 299 goes on to decoding: a 204 is decoded with whatever body it has, while a
      // 301 or 404 becomes an error naming the status.
      if (response->status < 200 || response->status > 299)
        return std::unexpected(BridgeError::coreError(fmt::format("checkRetirement: HTTP status {}", response->status)));
      return CheckRetireResponse::decode(response->body);
    });
  }

  // Returns a new core on the same engine and config, leaving this one unchanged. Only the given
  // handler is set: a core copied for export progress has no import handler, and the other way
  // round.
  std::shared_ptr<Nexal> copy(ExportProgressHandler withExportProgress) override {
    auto value = std::make_shared<LocalCore>(engine_, config_);
    value->exportProgress_ = std::move(withExportProgress);
    return value;
  }
  std::shared_ptr<Nexal> copy(ImportProgressHandler withImportProgress) override {
    auto value = std::make_shared<LocalCore>(engine_, config_);
    value->importProgress_ = std::move(withImportProgress);
    return value;
  }

  // The second argument is ignored. The progress handler is captured now, together with the
  // handles. Export and import share the transfer slot, so one refuses the other while it runs.
  void exportProfiles(std::vector<std::string> handles, std::string, Callback<void> callback) override {
    exclusive<void>(Engine::Slot::transfer, "export", std::move(callback),
                   [handles = std::move(handles), progress = exportProgress_](const Config& config, Engine& engine) {
                     return exportWith(config, engine, handles, progress);
                   });
  }
  void importProfiles(std::string code, std::string, Callback<std::vector<Profile>> callback) override {
    exclusive<std::vector<Profile>>(Engine::Slot::transfer, "import", std::move(callback),
                                   [code = std::move(code), progress = importProgress_](const Config& config, Engine& engine) {
                                     return importWith(config, engine, code, progress);
                                   });
  }
  // Stops a running transfer (an export, or an import before its commit); otherwise does nothing.
  void cancel(Callback<void> callback) override {
    // Called on the caller's thread and not as a job, so it need not wait behind the transfer it
    // is meant to stop. The answer posted next says that the request was made, not that the
    // transfer has ended.
    if (engine_->cancelTransfer()) log(*config_, LogType::info, "cancel: stopping the running transfer");
    runJob(engine_, std::move(callback), []() -> std::expected<void, BridgeError> { return {}; });
  }

  void migrate(std::string boltPath, std::string sqlPath, Callback<void> callback) override {
    runJob(engine_, std::move(callback), [engine = engine_, config = config_, boltPath = std::move(boltPath),
                                          sqlPath = std::move(sqlPath)]() -> std::expected<void, BridgeError> {
      std::error_code ec;
      // The exchange comes last in the condition, so the flag is set only when an older store is
      // really found, and the line is logged once per engine.
      if (!boltPath.empty() && std::filesystem::exists(boltPath, ec) && !engine->boltLogged.exchange(true))
        log(*config, LogType::info, "migrate: an older store exists and is left untouched");
      if (sqlPath.empty()) return std::unexpected(BridgeError::coreError("migrate: the store path is empty"));
      // Opens the path given by the caller instead of using the engine's connection, which belongs
      // to the path the core was made with.
      auto connection = Connection::open(sqlPath);
      if (!connection) return std::unexpected(storeFailure(connection.error()));
      if (auto migrated = (*connection)->migrate(); !migrated) {
        log(*config, LogType::error, "migrate: failed");
        return std::unexpected(storeFailure(migrated.error()));
      }
      // The app migrates once as it starts: the time to look for keys nothing owns any more.
      engine->sweepKeys(**connection);
      return {};
    });
  }

  void crashTest(Callback<void> callback) override {
    runJob(engine_, std::move(callback), [config = config_]() -> std::expected<void, BridgeError> {
      if (config->isProduction) return std::unexpected(BridgeError::coreError("crashTest: not available in production"));
      log(*config, LogType::error, "crashTest");
      // abort() runs no destructors, so outside production the callback gets no answer at all.
      std::abort();
    });
  }

  void createProfile(std::string handle, std::string name, std::string logoURL, std::optional<std::string> loginURI,
                     std::optional<std::string> enrollURI, Callback<void> callback) override {
    runJob(engine_, std::move(callback),
           [engine = engine_, config = config_, handle = std::move(handle), name = std::move(name),
            logoURL = std::move(logoURL), loginURI = std::move(loginURI),
            enrollURI = std::move(enrollURI)]() -> std::expected<void, BridgeError> {
             constexpr std::string_view domain = "profile";
             // The display name has to pass the same test as the handle, and either one failing
             // gives the same invalidToken error.
             if (!detail::isHandle(handle) || !detail::isHandle(name)) return std::unexpected(named(domain, "invalidToken"));
             auto connection = engine->connection();
             if (!connection) return std::unexpected(storeFailure(connection.error()));
             Profile profile(handle, name);
             profile.logoURL = logoURL;
             profile.loginURI = loginURI;
             auto added = addProfile(*config, ***connection, domain, std::move(profile), enrollURI, std::nullopt);
             if (!added) return std::unexpected(added.error());
             return {};
           });
  }

 private:
  // Runs `work` holding one of the engine's busy slots (another call wanting it fails with the
  // busy text). The slot is freed before the answer goes out, so the caller may start the next
  // one at once.
  template <class T, class Work>
  void exclusive(Engine::Slot slot, std::string operation, Callback<T> callback, Work work) {
    // The slot is taken on the calling thread before anything is queued. Of two quick calls the
    // second is refused even if the first has not started, and the error carries the name of the
    // operation in progress.
    if (auto reserved = engine_->reserve(slot, operation); !reserved) {
      runJob(engine_, std::move(callback), [busy = reserved.error()]() -> std::expected<T, BridgeError> {
        return std::unexpected(BridgeError::coreError(LocalNexal::busyText(busy)));
      });
      return;
    }
    // Ties the slot to the job's lifetime: a job dropped before it runs frees the slot through the
    // destructor. now() may be called early, and the flag keeps the later destructor from
    // releasing a slot that another call has since taken.
    struct Release {
      Release(std::shared_ptr<Engine> engine, Engine::Slot slot) : engine(std::move(engine)), slot(slot) {}
      Release(const Release&) = delete;
      Release& operator=(const Release&) = delete;
      ~Release() { now(); }
      void now() {
        if (!std::exchange(released, true)) engine->release(slot);
      }
      std::shared_ptr<Engine> engine;
      Engine::Slot slot;
      bool released = false;
    };
    // Held by shared pointer because Release cannot be copied; the slot stays taken as long as the
    // job holds it, unless now() comes first.
    auto release = std::make_shared<Release>(engine_, slot);
    runJob(engine_, std::move(callback),
           [engine = engine_, config = config_, work = std::move(work), release]() -> std::expected<T, BridgeError> {
             auto result = work(*config, *engine);
             release->now();
             return result;
           });
  }

  std::shared_ptr<Engine> engine_;
  std::shared_ptr<const Config> config_;
  ExportProgressHandler exportProgress_;
  ImportProgressHandler importProgress_;
};

}  // namespace

std::shared_ptr<Nexal> LocalNexal::make(LocalNexalOptions options) {
  // The engine has to be found before the next line, which moves the options, path and sink
  // included, into the config.
  auto engine = engineFor(options.storePath, options.log);
  return std::make_shared<LocalCore>(std::move(engine), std::make_shared<const Config>(std::move(options)));
}

void LocalNexal::shutdown(const std::filesystem::path& storePath) {
  std::shared_ptr<Engine> engine;
  {
    std::lock_guard lock(registryMutex);
    auto it = registry().find(registryKey(storePath));
    if (it == registry().end()) return;
    // The engine leaves the registry under the lock and is stopped outside it, so a slow stop
    // holds up no other store. A later make() for this path starts a new engine, while existing
    // cores keep the old one.
    engine = std::move(it->second);
    registry().erase(it);
  }
  engine->stop();
}

bool LocalNexal::shutdownAll(std::chrono::steady_clock::time_point deadline) {
  std::map<std::string, std::shared_ptr<Engine>> engines;
  {
    std::lock_guard lock(registryMutex);
    std::swap(engines, registry());
  }
  // Every engine is told first, so that their jobs wind down together.
  for (auto& [path, engine] : engines) {
    engine->stopping = true;
  }
  bool ended = true;
  // stop() stands on the left of && so that it runs for every engine. With results true, false,
  // true, all three are stopped and the answer is false. The deadline is a point in time, so the
  // engines share one limit.
  for (auto& [path, engine] : engines) ended = engine->stop(deadline) && ended;
  return ended;
}

bool LocalNexal::isValidRequestUrl(std::string_view url, std::string_view scheme) {
  return detail::splitRequestUrl(url, scheme).has_value();
}

std::string LocalNexal::busyText(std::string_view operation) {
  // For the operation "export" the text ends in "(export in progress)".
  return fmt::format("Nexal is busy: reentrant call refused ({} in progress)", operation);
}

std::string signInStatement(std::string_view nonce, std::string_view handle, std::string_view redirectUri) {
  // Four lines joined by newlines, with none at the end. A signature covers exact bytes, so
  // whoever checks one must build the same text; changing the order, the first line or a separator
  // makes existing signatures fail to match.
  return fmt::format("corvane-self-issue\n{}\n{}\n{}", nonce, handle, redirectUri);
}

}  // namespace platform::nexal
