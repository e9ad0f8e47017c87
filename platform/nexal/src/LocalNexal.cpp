#include "platform/nexal/LocalNexal.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "Chain.h"
#include "LiveHttp.h"
#include "RequestUrl.h"
#include "Store.h"
#include "enclave/Enclave.h"
#include "platform/dispatch/Queues.h"
#include "platform/dispatch/ThreadPool.h"

namespace platform::nexal {

namespace {

using namespace std::chrono_literals;
using detail::Connection;
using detail::StoreError;

constexpr std::string_view kSelfIssue = "self-issue";
constexpr std::string_view kRegister = "register";
constexpr std::string_view kUserCanceledMessage = "operation cancelled by the user";
constexpr std::string_view kTransfersUnavailable = "transfers are not available yet";

BridgeError shuttingDown() { return BridgeError::coreError(std::string(LocalNexal::kShuttingDown)); }

std::string_view messageFor(std::string_view name) {
  static const std::map<std::string_view, std::string_view> kMessages{
      {"missingToken", "the request has no token"},
      {"tokenExpired", "the request has expired"},
      {"invalidToken", "the request is malformed"},
      {"notFound", "no matching profile"},
      {"alreadyRegistered", "the registration token was already used"},
      {"profileExists", "a profile with this handle already exists"},
      {"localAuthenticationFailed", "local authentication failed"},
  };
  auto it = kMessages.find(name);
  return it == kMessages.end() ? std::string_view("the request failed") : it->second;
}

BridgeError named(std::string_view domain, std::string_view name) {
  return BridgeError::structured(domain, name, messageFor(name));
}

BridgeError storeFailure(const StoreError& error) { return BridgeError::coreError(error.text); }

std::string keyHandle(std::string_view keyId) { return "nexal/" + std::string(keyId); }

std::string newUuid() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), bytes.size()) != 1) std::abort();  // no randomness: nothing is safe
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
  const std::string hex = enclave::toHex(bytes);
  return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4), hex.substr(16, 4),
                     hex.substr(20));
}

// yyyy-MM-dd'T'HH:mm:ss.SSSSSSZ in UTC.
std::string formatCreated(std::chrono::system_clock::time_point when) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}+0000", parts.tm_year + 1900, parts.tm_mon + 1,
                     parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, micros % 1000000);
}

std::string base64Url(const enclave::Bytes& bytes) {
  std::string text = enclave::toBase64(bytes);
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return text;
}

std::string hostOf(std::string_view url) {
  const auto start = url.find("://");
  std::string_view authority = url.substr(start == std::string_view::npos ? 0 : start + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  const auto at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  return std::string(authority);
}

// ---------------------------------------------------------------------------------------------
// The engine of one store path: workers, the busy slots and a pool of connections.

class Engine {
 public:
  enum class Slot { url, transfer };

  explicit Engine(std::filesystem::path path)
      : path(std::move(path)),
        pool_(std::make_unique<dispatch::ThreadPool>(
            dispatch::ThreadPool::Options{.minThreads = 1, .maxThreads = 64, .idleTimeout = 5s})) {}

  const std::filesystem::path path;
  std::atomic<bool> stopping{false};
  std::atomic<bool> boltLogged{false};

  void post(dispatch::Task task) {
    std::unique_lock lock(mutex_);
    if (pool_) {
      pool_->post(std::move(task));
      return;
    }
    lock.unlock();
    // Stopped: the task answers "shutting down" from a thread that is not the caller's.
    dispatch::globalQueue()->post(std::move(task));
  }

  // Takes the slot; fails with the operation already holding it.
  std::expected<void, std::string> reserve(Slot slot, std::string operation) {
    std::lock_guard lock(mutex_);
    auto& holder = slot == Slot::url ? url_ : transfer_;
    if (holder) return std::unexpected(*holder);
    holder = std::move(operation);
    return {};
  }
  void release(Slot slot) {
    std::lock_guard lock(mutex_);
    (slot == Slot::url ? url_ : transfer_).reset();
  }

  // A connection for the running job, returned to the pool when the lease ends.
  class Lease {
   public:
    Lease(Engine& engine, std::unique_ptr<Connection> connection)
        : engine_(engine), connection_(std::move(connection)) {}
    ~Lease() { engine_.giveBack(std::move(connection_)); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Connection& operator*() const { return *connection_; }
    Connection* operator->() const { return connection_.get(); }

   private:
    Engine& engine_;
    std::unique_ptr<Connection> connection_;
  };

  std::expected<std::unique_ptr<Lease>, StoreError> connection() {
    {
      std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        auto connection = std::move(idle_.back());
        idle_.pop_back();
        return std::make_unique<Lease>(*this, std::move(connection));
      }
    }
    auto opened = Connection::open(path);
    if (!opened) return std::unexpected(opened.error());
    if (auto migrated = (*opened)->migrate(); !migrated) return std::unexpected(migrated.error());
    return std::make_unique<Lease>(*this, std::move(*opened));
  }

  // Called by shutdown(): wakes the waiting jobs, answers the queued ones and joins the workers.
  void stop() {
    stopping = true;
    std::unique_ptr<dispatch::ThreadPool> pool;
    {
      std::lock_guard lock(mutex_);
      pool = std::move(pool_);
    }
    pool.reset();
    std::lock_guard lock(mutex_);
    idle_.clear();
  }

 private:
  void giveBack(std::unique_ptr<Connection> connection) {
    std::lock_guard lock(mutex_);
    if (!stopping) idle_.push_back(std::move(connection));
  }

  std::mutex mutex_;
  std::unique_ptr<dispatch::ThreadPool> pool_;
  std::vector<std::unique_ptr<Connection>> idle_;
  std::optional<std::string> url_;
  std::optional<std::string> transfer_;
};

std::mutex registryMutex;
std::map<std::string, std::shared_ptr<Engine>>& registry() {
  // Kept for the life of the process: engines are stopped by shutdown(), never by exit.
  static auto* engines = new std::map<std::string, std::shared_ptr<Engine>>();
  return *engines;
}

std::string registryKey(const std::filesystem::path& path) {
  std::error_code ec;
  auto absolute = std::filesystem::weakly_canonical(std::filesystem::absolute(path, ec), ec);
  return (ec ? path : absolute).string();
}

std::shared_ptr<Engine> engineFor(const std::filesystem::path& path) {
  std::lock_guard lock(registryMutex);
  auto& engine = registry()[registryKey(path)];
  if (!engine) engine = std::make_shared<Engine>(path);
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
  Once(const Once&) = delete;
  Once& operator=(const Once&) = delete;
  void answer(std::expected<T, BridgeError> result) {
    if (done_) return;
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
  auto once = std::make_shared<Once<T>>(std::move(callback));
  engine->post([engine, once, work = std::move(work)]() mutable {
    if (engine->stopping) {
      once->answer(std::unexpected(shuttingDown()));
      return;
    }
    once->answer(work());
  });
}

// Hands a completion to a user-interaction callback and waits for it. A completion dropped
// uncalled answers `refusal`; an engine that stops ends the wait with nothing.
template <class R>
std::optional<R> waitFor(const Engine& engine, const std::function<void(std::function<void(R)>)>& ask, R refusal) {
  struct State {
    std::mutex mutex;
    std::condition_variable resolved;
    std::optional<R> value;
    void resolve(R answer) {
      std::lock_guard lock(mutex);
      if (value) return;
      value = std::move(answer);
      resolved.notify_all();
    }
  };
  // Resolves with the refusal when the last copy of the completion goes away uncalled.
  struct Guard {
    Guard(std::shared_ptr<State> state, R refusal) : state(std::move(state)), refusal(std::move(refusal)) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { state->resolve(std::move(refusal)); }
    std::shared_ptr<State> state;
    R refusal;
  };
  auto state = std::make_shared<State>();
  {
    auto guard = std::make_shared<Guard>(state, std::move(refusal));
    ask([guard](R answer) { guard->state->resolve(std::move(answer)); });
  }
  std::unique_lock lock(state->mutex);
  while (!state->value) {
    if (engine.stopping) return std::nullopt;
    state->resolved.wait_for(lock, 20ms);
  }
  return state->value;
}

using Config = LocalNexalOptions;

void log(const Config& config, LogType type, const std::string& line) {
  if (config.log) config.log(type, line);
}

std::int64_t nowSeconds(const Config& config) {
  const auto now = config.clock ? config.clock() : std::chrono::system_clock::now();
  return std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
}

std::vector<std::uint8_t> sha256(std::string_view text) {
  std::vector<std::uint8_t> digest(SHA256_DIGEST_LENGTH);
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
  return digest;
}

// Makes the key and chain of a new profile and stores it; the key is removed again when the
// profile cannot be stored.
std::expected<Profile, BridgeError> addProfile(const Config& config, Connection& connection, std::string_view domain,
                                               Profile profile, std::optional<std::string> enrollUri,
                                               std::optional<std::vector<std::uint8_t>> tokenHash) {
  if (tokenHash) {
    auto used = connection.tokenUsed(*tokenHash);
    if (!used) return std::unexpected(storeFailure(used.error()));
    if (*used) return std::unexpected(named(domain, "alreadyRegistered"));
  }
  auto existing = connection.find(profile.handle);
  if (!existing) return std::unexpected(storeFailure(existing.error()));
  if (*existing) return std::unexpected(named(domain, "profileExists"));

  const std::string keyId = newUuid();
  const std::string deviceKey = keyHandle(keyId);
  const std::string rootKey = deviceKey + "/root";
  if (auto made = enclave::Enclave::newKey(deviceKey); !made)
    return std::unexpected(BridgeError::coreError("cannot create the profile's key: " + made.error().text()));
  // The per-profile root signs once, here, and is removed right after.
  auto rootMade = enclave::Enclave::newKey(rootKey);
  auto chain = rootMade ? detail::issueChain(deviceKey, rootKey, "nexal " + keyId)
                        : std::expected<detail::IssuedChain, std::string>(std::unexpected(rootMade.error().text()));
  (void)enclave::Enclave::deleteKey(rootKey);
  if (!chain) {
    (void)enclave::Enclave::deleteKey(deviceKey);
    return std::unexpected(BridgeError::coreError("cannot certify the profile's key: " + chain.error()));
  }
  profile.chain = std::move(chain->pem);
  profile.rootFingerprint = std::move(chain->rootFingerprint);
  profile.created = formatCreated(std::chrono::system_clock::now());
  detail::NewProfile entry{{profile, keyId}, std::move(enrollUri), std::move(tokenHash)};
  if (auto stored = connection.insert(entry); !stored) {
    (void)enclave::Enclave::deleteKey(deviceKey);
    switch (stored.error().kind) {
      case StoreError::Case::handleTaken: return std::unexpected(named(domain, "profileExists"));
      case StoreError::Case::tokenUsed: return std::unexpected(named(domain, "alreadyRegistered"));
      case StoreError::Case::failure: return std::unexpected(storeFailure(stored.error()));
    }
  }
  log(config, LogType::info, "createProfile: " + profile.handle);
  return profile;
}

std::expected<HandleUrlResponse, BridgeError> registerWith(const Config& config, Engine& engine,
                                                           std::string_view query) {
  constexpr std::string_view domain = "registration";
  auto request = detail::readRegister(query, nowSeconds(config));
  if (!request) return std::unexpected(named(domain, request.error()));
  auto connection = engine.connection();
  if (!connection) return std::unexpected(storeFailure(connection.error()));
  Profile profile(request->handle.value_or(newUuid()), "");
  profile.name = request->name.value_or(profile.handle);
  profile.logoURL = request->logo.value_or("");
  profile.loginURI = request->loginUri;
  auto added = addProfile(config, ***connection, domain, std::move(profile), std::nullopt, sha256(request->token));
  if (!added) return std::unexpected(added.error());
  log(config, LogType::info, "handleURL: registered " + added->handle);
  return HandleUrlResponse{HandleUrlResponse::Registration{std::move(*added), std::string(kRegister)}};
}

std::expected<HandleUrlResponse, BridgeError> signIn(const Config& config, Engine& engine, std::string_view query,
                                                     TrustedSource trusted) {
  constexpr std::string_view domain = "signing";
  auto request = detail::readSignIn(query, nowSeconds(config));
  if (!request) return std::unexpected(named(domain, request.error()));

  std::optional<detail::StoredProfile> chosen;
  {
    auto connection = engine.connection();
    if (!connection) return std::unexpected(storeFailure(connection.error()));
    Connection& db = ***connection;
    if (request->handle) {
      auto found = db.find(*request->handle);
      if (!found) return std::unexpected(storeFailure(found.error()));
      chosen = std::move(*found);
    } else {
      // Without a handle the store must hold exactly one profile.
      auto all = db.profiles();
      if (!all) return std::unexpected(storeFailure(all.error()));
      if (all->size() == 1) chosen = db.find(all->front().handle).value_or(std::nullopt);
    }
  }
  if (!chosen) return std::unexpected(named(domain, "notFound"));
  const Profile& profile = chosen->profile;
  const BridgeError canceled = BridgeError::structured(domain, "userCanceled", kUserCanceledMessage);

  if (trusted != TrustedSource::trustedSource) {
    const std::string site = hostOf(request->redirectUri);
    AuthenticationPrompt prompt{request->app.value_or(site),
                                {{"Profile", profile.name}, {"Handle", profile.handle}, {"Site", site}}};
    std::function<void(std::function<void(bool)>)> ask = [&](std::function<void(bool)> completion) {
      if (config.authenticationPrompt) {
        config.authenticationPrompt(prompt, std::move(completion));
      }
    };
    auto allowed = waitFor<bool>(engine, ask, false);
    if (!allowed) return std::unexpected(shuttingDown());
    if (!*allowed) {
      log(config, LogType::info, "handleURL: sign-in declined for " + profile.handle);
      return std::unexpected(canceled);
    }
  }

  using Authenticated = std::expected<void, AuthenticationFailure>;
  std::function<void(std::function<void(Authenticated)>)> ask = [&](std::function<void(Authenticated)> completion) {
    if (config.askToSign) config.askToSign(std::nullopt, false, std::move(completion));
  };
  auto authenticated = waitFor<Authenticated>(engine, ask, std::unexpected(AuthenticationFailure::notAvailable()));
  if (!authenticated) return std::unexpected(shuttingDown());
  if (!*authenticated) {
    if (authenticated->error().kind == AuthenticationFailure::Case::canceled) {
      log(config, LogType::info, "handleURL: sign-in canceled for " + profile.handle);
      return std::unexpected(canceled);
    }
    log(config, LogType::error, "handleURL: local authentication failed for " + profile.handle);
    return std::unexpected(named(domain, "localAuthenticationFailed"));
  }

  const auto digest = sha256(signInStatement(request->nonce, profile.handle, request->redirectUri));
  auto signature = enclave::Enclave::sign(keyHandle(chosen->keyId), digest);
  if (!signature) {
    log(config, LogType::error, "handleURL: signing failed for " + profile.handle);
    return std::unexpected(BridgeError::coreError("cannot sign: " + signature.error().text()));
  }
  const std::string redirect = detail::appendQuery(
      request->redirectUri, "handle=" + detail::percentEncode(profile.handle) + "&assertion=" + base64Url(*signature));
  log(config, LogType::info, "handleURL: signed in with " + profile.handle);
  return HandleUrlResponse{HandleUrlResponse::SelfIssue{profile, std::string(kSelfIssue), redirect}};
}

std::expected<HandleUrlResponse, BridgeError> handleRequest(const Config& config, Engine& engine,
                                                            const std::string& url, TrustedSource trusted) {
  auto request = detail::splitRequestUrl(url, std::nullopt);
  if (!request) return std::unexpected(named("url", detail::kInvalidToken));
  if (request->kind == detail::RequestKind::registration) return registerWith(config, engine, request->query);
  return signIn(config, engine, request->query, trusted);
}

// ---------------------------------------------------------------------------------------------

class LocalCore final : public Nexal {
 public:
  LocalCore(std::shared_ptr<Engine> engine, std::shared_ptr<const Config> config)
      : engine_(std::move(engine)), config_(std::move(config)) {}

  void getProfiles(Callback<std::vector<Profile>> callback) override {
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
      const std::string key = keyHandle((*found)->keyId);
      auto removed = (**connection)->remove(handle, [&]() -> std::expected<void, std::string> {
        if (auto deleted = enclave::Enclave::deleteKey(key); !deleted) return std::unexpected(deleted.error().text());
        return {};
      });
      if (!removed) return std::unexpected(storeFailure(removed.error()));
      if (!*removed) return std::unexpected(named("profile", "notFound"));
      log(*config, LogType::info, "deleteProfile: " + handle);
      return {};
    });
  }

  void handleURL(std::string from, TrustedSource trusted, Callback<HandleUrlResponse> callback) override {
    if (auto reserved = engine_->reserve(Engine::Slot::url, "handleURL"); !reserved) {
      runJob(engine_, std::move(callback), [operation = reserved.error()]() -> std::expected<HandleUrlResponse, BridgeError> {
        return std::unexpected(BridgeError::coreError(LocalNexal::busyText(operation)));
      });
      return;
    }
    struct Release {
      explicit Release(std::shared_ptr<Engine> engine) : engine(std::move(engine)) {}
      Release(const Release&) = delete;
      Release& operator=(const Release&) = delete;
      ~Release() { now(); }
      // Frees the slot before the answer goes out, so the caller may send the next URL at once.
      void now() {
        if (!std::exchange(released, true)) engine->release(Engine::Slot::url);
      }
      std::shared_ptr<Engine> engine;
      bool released = false;
    };
    auto release = std::make_shared<Release>(engine_);
    runJob(engine_, std::move(callback),
           [engine = engine_, config = config_, url = std::move(from), trusted,
            release]() -> std::expected<HandleUrlResponse, BridgeError> {
             auto result = handleRequest(*config, *engine, url, trusted);
             release->now();
             return result;
           });
  }

  void isValidUrl(std::string url, std::string scheme, Callback<bool> callback) override {
    runJob(engine_, std::move(callback), [url = std::move(url), scheme = std::move(scheme)]() -> std::expected<bool, BridgeError> {
      return LocalNexal::isValidRequestUrl(url, scheme);
    });
  }

  void checkRetirement(std::string value, Callback<CheckRetireResponse> callback) override {
    if (value.empty() || value == "https://" || value == "http://") {
      runJob(engine_, std::move(callback), []() -> std::expected<CheckRetireResponse, BridgeError> {
        return std::unexpected(BridgeError::coreError("checkRetirement: the address is empty"));
      });
      return;
    }
    runJob(engine_, std::move(callback), [config = config_, url = std::move(value)]() -> std::expected<CheckRetireResponse, BridgeError> {
      const HttpGet& get = config->httpGet ? config->httpGet : detail::liveHttpGet();
      auto response = get(url, LocalNexal::kRetirementTimeout);
      if (!response) {
        log(*config, LogType::error, "checkRetirement: request failed");
        return std::unexpected(BridgeError::coreError("checkRetirement: " + response.error()));
      }
      if (response->status < 200 || response->status > 299)
        return std::unexpected(BridgeError::coreError(fmt::format("checkRetirement: HTTP status {}", response->status)));
      return CheckRetireResponse::decode(response->body);
    });
  }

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

  // Transfers between devices are not built yet: both refuse with their fixed texts and report
  // no status.
  void exportProfiles(std::vector<std::string>, std::string, Callback<void> callback) override {
    transfer<void>("export", std::move(callback), BridgeError::decodeError(std::string(kTransfersUnavailable)));
  }
  void importProfiles(std::string, std::string, Callback<std::vector<Profile>> callback) override {
    transfer<std::vector<Profile>>("import", std::move(callback),
                                   BridgeError::structured("rendezvous", "unknownToken", kTransfersUnavailable));
  }
  void cancel(Callback<void> callback) override {
    runJob(engine_, std::move(callback), []() -> std::expected<void, BridgeError> { return {}; });
  }

  void migrate(std::string boltPath, std::string sqlPath, Callback<void> callback) override {
    runJob(engine_, std::move(callback), [engine = engine_, config = config_, boltPath = std::move(boltPath),
                                          sqlPath = std::move(sqlPath)]() -> std::expected<void, BridgeError> {
      std::error_code ec;
      if (!boltPath.empty() && std::filesystem::exists(boltPath, ec) && !engine->boltLogged.exchange(true))
        log(*config, LogType::info, "migrate: an older store exists and is left untouched");
      if (sqlPath.empty()) return std::unexpected(BridgeError::coreError("migrate: the store path is empty"));
      auto connection = Connection::open(sqlPath);
      if (!connection) return std::unexpected(storeFailure(connection.error()));
      if (auto migrated = (*connection)->migrate(); !migrated) {
        log(*config, LogType::error, "migrate: failed");
        return std::unexpected(storeFailure(migrated.error()));
      }
      return {};
    });
  }

  void crashTest(Callback<void> callback) override {
    runJob(engine_, std::move(callback), [config = config_]() -> std::expected<void, BridgeError> {
      if (config->isProduction) return std::unexpected(BridgeError::coreError("crashTest: not available in production"));
      log(*config, LogType::error, "crashTest");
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
  template <class T>
  void transfer(std::string operation, Callback<T> callback, BridgeError refusal) {
    if (auto reserved = engine_->reserve(Engine::Slot::transfer, operation); !reserved) {
      runJob(engine_, std::move(callback), [busy = reserved.error()]() -> std::expected<T, BridgeError> {
        return std::unexpected(BridgeError::coreError(LocalNexal::busyText(busy)));
      });
      return;
    }
    runJob(engine_, std::move(callback), [engine = engine_, config = config_, operation,
                                          refusal = std::move(refusal)]() -> std::expected<T, BridgeError> {
      engine->release(Engine::Slot::transfer);
      log(*config, LogType::info, operation + ": transfers are not available");
      return std::unexpected(refusal);
    });
  }

  std::shared_ptr<Engine> engine_;
  std::shared_ptr<const Config> config_;
  ExportProgressHandler exportProgress_;
  ImportProgressHandler importProgress_;
};

}  // namespace

std::shared_ptr<Nexal> LocalNexal::make(LocalNexalOptions options) {
  auto engine = engineFor(options.storePath);
  return std::make_shared<LocalCore>(std::move(engine), std::make_shared<const Config>(std::move(options)));
}

void LocalNexal::shutdown(const std::filesystem::path& storePath) {
  std::shared_ptr<Engine> engine;
  {
    std::lock_guard lock(registryMutex);
    auto it = registry().find(registryKey(storePath));
    if (it == registry().end()) return;
    engine = std::move(it->second);
    registry().erase(it);
  }
  engine->stop();
}

bool LocalNexal::isValidRequestUrl(std::string_view url, std::string_view scheme) {
  return detail::splitRequestUrl(url, scheme).has_value();
}

std::string LocalNexal::busyText(std::string_view operation) {
  return fmt::format("Nexal is busy: reentrant call refused ({} in progress)", operation);
}

std::string signInStatement(std::string_view nonce, std::string_view handle, std::string_view redirectUri) {
  return fmt::format("corvane-self-issue\n{}\n{}\n{}", nonce, handle, redirectUri);
}

std::shared_ptr<Nexal> Nexal::live(std::string appVersion, std::string appInstanceId,
                                   AuthenticationPromptHandler authenticationPrompt, AskToSignHandler askToSign,
                                   std::string deviceGatewayUrl, bool isProduction, LogSink with,
                                   std::filesystem::path storePath) {
  LocalNexalOptions options;
  options.appVersion = std::move(appVersion);
  options.appInstanceId = std::move(appInstanceId);
  options.authenticationPrompt = std::move(authenticationPrompt);
  options.askToSign = std::move(askToSign);
  options.deviceGatewayUrl = std::move(deviceGatewayUrl);
  options.isProduction = isProduction;
  options.log = std::move(with);
  options.storePath = std::move(storePath);
  return LocalNexal::make(std::move(options));
}

}  // namespace platform::nexal
