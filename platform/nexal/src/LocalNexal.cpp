#include "platform/nexal/LocalNexal.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <unistd.h>
#include <utility>

#include <fmt/format.h>

#include "Broker.h"
#include "Chain.h"
#include "CrashPoint.h"
#include "Keys.h"
#include "Rendezvous.h"
#include "RequestUrl.h"
#include "SameSite.h"
#include "Spake2.h"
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
constexpr std::string_view kExportAborted = "export aborted";
constexpr std::string_view kImportAborted = "import aborted";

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

BridgeError named(std::string_view domain, std::string_view name) {
  return BridgeError::structured(domain, name, messageFor(name));
}

BridgeError storeFailure(const StoreError& error) { return BridgeError::coreError(error.text); }

using detail::keyHandle;
using detail::rootKeyHandle;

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
  // Set by the first core value made on the engine; the sweep reports through it.
  LogSink log;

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
    if (slot == Slot::transfer) transferCanceled_ = transferCommitted_ = false;
    return {};
  }
  void release(Slot slot) {
    std::lock_guard lock(mutex_);
    (slot == Slot::url ? url_ : transfer_).reset();
  }

  // Tells the running transfer to stop; false when none runs or it is past its commit.
  bool cancelTransfer() {
    std::lock_guard lock(mutex_);
    if (!transfer_ || transferCommitted_) return false;
    transferCanceled_ = true;
    transferWake_.notify_all();
    return true;
  }
  bool transferCanceled() {
    std::lock_guard lock(mutex_);
    return transferCanceled_;
  }
  // Passes the point after which a cancel does nothing; false when a cancel came first.
  bool commitTransfer() {
    std::lock_guard lock(mutex_);
    if (transferCanceled_) return false;
    transferCommitted_ = true;
    return true;
  }

  enum class Wait { ready, canceled, timedOut, stopping };
  // Polls `ready` until it holds, the transfer is canceled, the deadline passes or the engine
  // stops. A cancel wakes the wait at once.
  template <class Ready>
  Wait waitUntil(std::chrono::steady_clock::time_point deadline, Ready ready) {
    while (true) {
      if (stopping) return Wait::stopping;
      if (transferCanceled()) return Wait::canceled;
      if (ready()) return Wait::ready;
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return Wait::timedOut;
      std::unique_lock lock(mutex_);
      transferWake_.wait_for(lock, std::min<std::chrono::steady_clock::duration>(5ms, deadline - now),
                             [this] { return transferCanceled_; });
    }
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
    if (!swept_.exchange(true)) sweepKeys(**opened);
    return std::make_unique<Lease>(*this, std::move(*opened));
  }

  // Removes this store's keys that nothing owns any more: keys without a row whose maker is no
  // longer running (a registration or import killed before its commit, a delete killed before its
  // key went), and roots a killed registration left. Keys of other stores, keys without a store
  // id, and keys a running process is still making are left alone.
  void sweepKeys(Connection& db) {
    auto report = [this](LogType type, const std::string& line) {
      if (log) log(type, line);
    };
    auto storeId = db.storeId();
    if (!storeId) return report(LogType::error, "sweep: " + storeId.error().text);
    // Keys first, owners after: a key listed here was recorded as pending before it was made, so
    // the snapshot below shows it either pending, or with its row, or abandoned.
    auto handles = detail::keysOfStore(*storeId);
    if (!handles) return report(LogType::error, "sweep: " + handles.error());
    if (handles->empty()) return;
    auto owners = db.keyOwners();
    if (!owners) return report(LogType::error, "sweep: " + owners.error().text);
    const std::set<std::string> rows(owners->keyIds.begin(), owners->keyIds.end());
    std::set<std::string> running;
    std::vector<std::string> abandoned;
    for (const auto& pending : owners->pending) {
      const auto started = detail::processStartTime(pending.pid);
      if (started && *started == pending.started) {
        running.insert(pending.keyId);
      } else {
        abandoned.push_back(pending.keyId);
      }
    }
    std::size_t removed = 0;
    for (const auto& handle : *handles) {
      const auto parsed = detail::parseKeyHandle(handle);
      if (!parsed || running.contains(parsed->keyId)) continue;
      if (!parsed->root && rows.contains(parsed->keyId)) continue;
      if (enclave::Enclave::deleteKey(handle)) ++removed;
    }
    if (auto dropped = db.dropPending(abandoned); !dropped) report(LogType::error, "sweep: " + dropped.error().text);
    if (removed > 0) report(LogType::info, fmt::format("sweep: removed {} abandoned keys", removed));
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
  bool transferCanceled_ = false;
  bool transferCommitted_ = false;
  std::condition_variable transferWake_;
  std::atomic<bool> swept_{false};
};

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
  auto absolute = std::filesystem::weakly_canonical(std::filesystem::absolute(path, ec), ec);
  std::string key = (ec ? path : absolute).string();
  if (path.is_absolute() && !ec) {
    if (known->size() >= 64) known->clear();
    known->emplace(path.native(), key);
  }
  return key;
}

std::shared_ptr<Engine> engineFor(const std::filesystem::path& path, const LogSink& log) {
  std::lock_guard lock(registryMutex);
  auto& engine = registry()[registryKey(path)];
  if (!engine) {
    engine = std::make_shared<Engine>(path);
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

// A key this process is about to make, as the store records it until its profile is stored.
detail::PendingKey ownPending(const std::string& keyId) {
  static const std::uint64_t started = detail::processStartTime(::getpid()).value_or(0);
  return {keyId, ::getpid(), started};
}

// Local authentication that did not succeed (other than a cancel): "localAuthenticationUnavailable"
// with the reason when it cannot run here, else "localAuthenticationFailed".
BridgeError authenticationFailure(const Config& config, std::string_view domain, const AuthenticationFailure& failure,
                                  std::string_view operation) {
  if (failure.kind == AuthenticationFailure::Case::notAvailable) {
    const std::string reason =
        failure.error.empty() ? std::string(messageFor("localAuthenticationUnavailable")) : failure.error;
    log(config, LogType::error, fmt::format("{}: local authentication is not available: {}", operation, reason));
    return BridgeError::structured(domain, "localAuthenticationUnavailable", reason);
  }
  log(config, LogType::error, fmt::format("{}: local authentication failed", operation));
  return named(domain, "localAuthenticationFailed");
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
  const std::string rootKey = rootKeyHandle(keyId);
  auto storeId = connection.storeId();
  if (!storeId) return std::unexpected(storeFailure(storeId.error()));
  // Recorded before the keys exist, so a kill from here on leaves keys the next sweep can tell
  // from those still being made.
  if (auto pending = connection.addPending({ownPending(keyId)}); !pending)
    return std::unexpected(storeFailure(pending.error()));
  auto abandon = [&] {
    (void)enclave::Enclave::deleteKey(deviceKey);
    (void)enclave::Enclave::deleteKey(rootKey);
    (void)connection.dropPending({keyId});
  };
  if (auto made = detail::makeKey(deviceKey, *storeId); !made) {
    abandon();
    return std::unexpected(BridgeError::coreError("cannot create the profile's key: " + made.error()));
  }
  detail::crashPoint("register.keyMade");
  // The per-profile root signs once, here, and is removed right after.
  auto rootMade = detail::makeKey(rootKey, *storeId);
  auto chain = rootMade ? detail::issueChain(deviceKey, rootKey, "nexal " + keyId)
                        : std::expected<detail::IssuedChain, std::string>(std::unexpected(rootMade.error()));
  (void)enclave::Enclave::deleteKey(rootKey);
  if (!chain) {
    abandon();
    return std::unexpected(BridgeError::coreError("cannot certify the profile's key: " + chain.error()));
  }
  profile.chain = std::move(chain->pem);
  profile.rootFingerprint = std::move(chain->rootFingerprint);
  profile.created = formatCreated(std::chrono::system_clock::now());
  detail::NewProfile entry{{profile, keyId}, std::move(enrollUri), std::move(tokenHash)};
  if (auto stored = connection.insert(entry); !stored) {
    abandon();
    switch (stored.error().kind) {
      case StoreError::Case::handleTaken: return std::unexpected(named(domain, "profileExists"));
      case StoreError::Case::tokenUsed: return std::unexpected(named(domain, "alreadyRegistered"));
      case StoreError::Case::failure: return std::unexpected(storeFailure(stored.error()));
    }
  }
  log(config, LogType::info, "createProfile: " + profile.handle);
  return profile;
}

// Asks for local authentication before a key signs (or is made) and waits; none when the engine
// stops meanwhile. A completion dropped uncalled counts as `notAvailable`.
std::optional<std::expected<void, AuthenticationFailure>> askToSign(const Config& config, Engine& engine,
                                                                    std::optional<std::string> operation) {
  using Authenticated = std::expected<void, AuthenticationFailure>;
  std::function<void(std::function<void(Authenticated)>)> ask = [&](std::function<void(Authenticated)> completion) {
    if (config.askToSign) config.askToSign(operation, false, std::move(completion));
  };
  return waitFor<Authenticated>(engine, ask, std::unexpected(AuthenticationFailure::notAvailable()));
}

// Asks the person through the prompt and waits: true agrees, false declines, none when the
// engine stops meanwhile.
std::optional<bool> askConsent(const Config& config, Engine& engine, const AuthenticationPrompt& prompt) {
  std::function<void(std::function<void(bool)>)> ask = [&](std::function<void(bool)> completion) {
    if (config.authenticationPrompt) config.authenticationPrompt(prompt, std::move(completion));
  };
  return waitFor<bool>(engine, ask, false);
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
  const auto tokenHash = sha256(request->token);
  // Nobody is asked about a registration that cannot be stored.
  if (auto used = (**connection)->tokenUsed(tokenHash); !used || *used)
    return std::unexpected(used ? named(domain, "alreadyRegistered") : storeFailure(used.error()));
  if (auto existing = (**connection)->find(profile.handle); !existing || *existing)
    return std::unexpected(existing ? named(domain, "profileExists") : storeFailure(existing.error()));

  // A registration link can come from any page, and there is no service here to vouch for its
  // token: the person agrees to every new profile before a key is made.
  const std::string site = profile.loginURI ? detail::urlHost(*profile.loginURI).value_or("") : "";
  const AuthenticationPrompt prompt{site.empty() ? std::string("A page") : site,
                                    {{"Profile", profile.name}, {"Site", site.empty() ? "-" : site},
                                     {"Handle", profile.handle}},
                                    AuthenticationPrompt::Operation::registration};
  const auto allowed = askConsent(config, engine, prompt);
  if (!allowed) return std::unexpected(shuttingDown());
  if (!*allowed) {
    log(config, LogType::info, "handleURL: registration declined");
    return std::unexpected(BridgeError::structured(domain, "userCanceled", kUserCanceledMessage));
  }
  // The new key will sign for the person: the device owner confirms before it exists.
  auto authenticated = askToSign(config, engine, "register");
  if (!authenticated) return std::unexpected(shuttingDown());
  if (!*authenticated) {
    if (authenticated->error().kind == AuthenticationFailure::Case::canceled) {
      log(config, LogType::info, "handleURL: registration canceled");
      return std::unexpected(BridgeError::structured(domain, "userCanceled", kUserCanceledMessage));
    }
    return std::unexpected(authenticationFailure(config, domain, authenticated->error(), "handleURL"));
  }
  auto added = addProfile(config, ***connection, domain, std::move(profile), std::nullopt, tokenHash);
  if (!added) return std::unexpected(added.error());
  log(config, LogType::info, "handleURL: registered " + added->handle);
  return HandleUrlResponse{HandleUrlResponse::Registration{std::move(*added), std::string(kRegister)}};
}

// The site a profile signs for: its login address, else the allowed origin.
std::string_view siteOf(const Config& config, const Profile& profile) {
  return profile.loginURI ? std::string_view(*profile.loginURI) : std::string_view(config.allowedOrigin);
}

// The profile for a sign-in without a handle (the rule in Nexal.h), among those whose key can
// sign.
std::expected<std::optional<detail::StoredProfile>, BridgeError> chooseProfile(const Config& config, Connection& db,
                                                                               std::string_view redirectUri) {
  auto all = db.profiles();
  if (!all) return std::unexpected(storeFailure(all.error()));
  std::vector<detail::StoredProfile> usable;
  for (const auto& listed : *all) {
    auto found = db.find(listed.handle);
    if (!found) return std::unexpected(storeFailure(found.error()));
    if (*found && detail::checkKey(keyHandle((*found)->keyId))) usable.push_back(std::move(**found));
  }
  const std::optional<std::string> preferred = config.defaultProfile ? config.defaultProfile() : std::nullopt;
  auto isDefault = [&](const detail::StoredProfile& stored) { return preferred && stored.profile.handle == *preferred; };
  std::vector<const detail::StoredProfile*> matching;
  for (const auto& stored : usable)
    if (detail::sameSite(redirectUri, siteOf(config, stored.profile))) matching.push_back(&stored);
  if (matching.size() == 1) return *matching.front();
  if (!matching.empty()) {
    for (const auto* stored : matching)
      if (isDefault(*stored)) return *stored;
    // `created` is fixed-width UTC, so the text order is the time order; ties keep the later row.
    const auto* newest = matching.front();
    for (const auto* stored : matching)
      if (stored->profile.created >= newest->profile.created) newest = stored;
    return *newest;
  }
  for (const auto& stored : usable)
    if (isDefault(stored)) return stored;
  if (all->size() == 1 && usable.size() == 1) return usable.front();
  return std::optional<detail::StoredProfile>();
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
      auto found = chooseProfile(config, db, request->redirectUri);
      if (!found) return std::unexpected(found.error());
      chosen = std::move(*found);
    }
  }
  if (!chosen) return std::unexpected(named(domain, "notFound"));
  const Profile& profile = chosen->profile;
  // Nobody is asked anything for a key that cannot sign.
  if (auto usable = detail::checkKey(keyHandle(chosen->keyId)); !usable) {
    log(config, LogType::error, "handleURL: the key of " + profile.handle + " cannot be used");
    return std::unexpected(BridgeError::coreError("cannot sign: " + usable.error()));
  }
  const BridgeError canceled = BridgeError::structured(domain, "userCanceled", kUserCanceledMessage);

  // Trust covers only the profile's own site: a trusted request that sends the assertion
  // elsewhere is asked about like any other.
  const bool silent =
      trusted == TrustedSource::trustedSource && detail::sameSite(request->redirectUri, siteOf(config, profile));
  if (!silent) {
    const std::string site = hostOf(request->redirectUri);
    const AuthenticationPrompt prompt{request->app.value_or(site),
                                      {{"Profile", profile.name}, {"Handle", profile.handle}, {"Site", site}}};
    auto allowed = askConsent(config, engine, prompt);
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
    return std::unexpected(authenticationFailure(config, domain, authenticated->error(), "handleURL"));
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
// Transfers: through the rendezvous spool between two data folders of this machine, or through
// the rendezvous broker between two computers (when the build names one).

BridgeError rendezvous(std::string_view name) { return named("rendezvous", name); }

// A spool failure while reading the other side's file.
BridgeError readFailure(const detail::SpoolError& error) {
  using Case = detail::SpoolError::Case;
  switch (error.kind) {
    case Case::missing:
    case Case::exists: return rendezvous("unknownToken");
    case Case::unavailable: return rendezvous("serviceUnavailable");
    case Case::unsafe:
    case Case::damaged: return rendezvous("invalidData");
    case Case::failure: break;
  }
  return BridgeError::coreError("rendezvous: " + error.text);
}

// Files of transfers that ended long ago without cleaning up (their exporter was killed).
void removeStaleSpoolFiles(const Config& config, const detail::Spool& spool, std::string_view operation) {
  if (const auto removed = spool.removeStale(config.transferTimeout); removed > 0)
    log(config, LogType::info, fmt::format("{}: removed {} stale transfer files", operation, removed));
}

std::expected<detail::Spool, BridgeError> openSpool(const Config& config, std::string_view operation) {
  auto spool = detail::Spool::open(config.runtimeDir);
  if (!spool) {
    log(config, LogType::error, std::string(operation) + ": " + spool.error().text);
    return std::unexpected(rendezvous("serviceUnavailable"));
  }
  return std::move(*spool);
}

// The end of a wait that did not bring what it waited for.
BridgeError waitFailure(const Config& config, Engine::Wait waited, std::string_view operation, std::string_view aborted) {
  switch (waited) {
    case Engine::Wait::stopping: return shuttingDown();
    case Engine::Wait::canceled:
      log(config, LogType::info, std::string(operation) + ": canceled");
      return BridgeError::decodeError(std::string(aborted));
    case Engine::Wait::timedOut:
    case Engine::Wait::ready: break;
  }
  log(config, LogType::error, std::string(operation) + ": the other device did not answer in time");
  return rendezvous("connectionTimeout");
}

// Waits for the other side's file of `role` and answers its plaintext. `otherSideGone`, when
// given, ends the wait at once with "unknownToken" once it holds.
std::expected<std::string, BridgeError> awaitFile(const Config& config, Engine& engine, const detail::Spool& spool,
                                                  const std::string& code, detail::SpoolFile role,
                                                  std::string_view operation, std::string_view aborted,
                                                  const std::function<bool()>& otherSideGone = {}) {
  std::optional<std::expected<std::string, detail::SpoolError>> got;
  bool gone = false;
  const auto waited = engine.waitUntil(std::chrono::steady_clock::now() + config.transferTimeout, [&] {
    got = spool.read(code, role);
    if (*got || got->error().kind != detail::SpoolError::Case::missing) return true;
    gone = otherSideGone && otherSideGone();
    return gone;
  });
  if (gone && waited == Engine::Wait::ready) {
    log(config, LogType::error, std::string(operation) + ": the other side is gone");
    return std::unexpected(rendezvous("unknownToken"));
  }
  if (waited != Engine::Wait::ready) return std::unexpected(waitFailure(config, waited, operation, aborted));
  if (!*got) {
    log(config, LogType::error, std::string(operation) + ": " + got->error().text);
    return std::unexpected(readFailure(got->error()));
  }
  return std::move(**got);
}

// Removes the named spool files when the transfer ends.
struct SpoolCleanup {
  SpoolCleanup(const detail::Spool& spool, const std::string& code, std::vector<detail::SpoolFile> roles)
      : spool(spool), code(code), roles(std::move(roles)) {}
  const detail::Spool& spool;
  const std::string& code;
  std::vector<detail::SpoolFile> roles;
  SpoolCleanup(const SpoolCleanup&) = delete;
  SpoolCleanup& operator=(const SpoolCleanup&) = delete;
  ~SpoolCleanup() {
    for (auto role : roles) spool.remove(code, role);
  }
};

// The exporter's side of a meeting, once its offer is out: the importer's key requests in, the
// endorsements out, the importer's acknowledgement in.
class ExportMeeting {
 public:
  virtual ~ExportMeeting() = default;
  virtual std::expected<std::string, BridgeError> awaitRequest() = 0;
  virtual std::expected<void, BridgeError> sendEndorsements(const std::string& json) = 0;
  virtual std::expected<void, BridgeError> awaitAck() = 0;
};

// The importer's side, once it holds the offer.
class ImportMeeting {
 public:
  virtual ~ImportMeeting() = default;
  virtual const std::string& offer() const = 0;
  virtual std::expected<void, BridgeError> sendRequest(const std::string& json) = 0;
  virtual std::expected<std::string, BridgeError> awaitEndorsements() = 0;
  virtual void sendAck(const std::string& json) = 0;
};

class SpoolExport final : public ExportMeeting {
 public:
  SpoolExport(const Config& config, Engine& engine, detail::Spool spool, std::string code, detail::HeldFile held)
      : config_(config), engine_(engine), spool_(std::move(spool)), code_(std::move(code)), held_(std::move(held)) {}
  ~SpoolExport() override {
    for (auto role : {detail::SpoolFile::offer, detail::SpoolFile::request, detail::SpoolFile::endorsement,
                      detail::SpoolFile::ack})
      spool_.remove(code_, role);
  }
  const std::string& code() const { return code_; }
  std::expected<std::string, BridgeError> awaitRequest() override {
    return awaitFile(config_, engine_, spool_, code_, detail::SpoolFile::request, "export", kExportAborted);
  }
  std::expected<void, BridgeError> sendEndorsements(const std::string& json) override {
    if (auto written = spool_.write(code_, detail::SpoolFile::endorsement, json, true); !written)
      return std::unexpected(BridgeError::coreError("rendezvous: " + written.error().text));
    return {};
  }
  std::expected<void, BridgeError> awaitAck() override {
    auto ack = awaitFile(config_, engine_, spool_, code_, detail::SpoolFile::ack, "export", kExportAborted);
    if (!ack) return std::unexpected(ack.error());
    return {};
  }

 private:
  const Config& config_;
  Engine& engine_;
  detail::Spool spool_;
  std::string code_;
  // Held for as long as this export runs: an importer that finds the offer unheld knows that its
  // exporter died.
  detail::HeldFile held_;
};

std::expected<std::unique_ptr<SpoolExport>, BridgeError> offerThroughSpool(const Config& config, Engine& engine,
                                                                          const std::string& offerJson) {
  auto spool = openSpool(config, "export");
  if (!spool) return std::unexpected(spool.error());
  removeStaleSpoolFiles(config, *spool, "export");
  for (int attempt = 0;; ++attempt) {
    std::string code = detail::newCode();
    auto written = spool->writeHeld(code, detail::SpoolFile::offer, offerJson);
    if (written) return std::make_unique<SpoolExport>(config, engine, std::move(*spool), std::move(code), std::move(*written));
    if (written.error().kind != detail::SpoolError::Case::exists || attempt == 8) {
      log(config, LogType::error, "export: " + written.error().text);
      return std::unexpected(BridgeError::coreError("rendezvous: " + written.error().text));
    }
  }
}

class SpoolImport final : public ImportMeeting {
 public:
  SpoolImport(const Config& config, Engine& engine, detail::Spool spool, std::string code, std::string offer)
      : config_(config), engine_(engine), spool_(std::move(spool)), code_(std::move(code)), offer_(std::move(offer)) {}
  const std::string& offer() const override { return offer_; }
  std::expected<void, BridgeError> sendRequest(const std::string& json) override {
    if (auto written = spool_.write(code_, detail::SpoolFile::request, json, false); !written) {
      log(config_, LogType::error, "import: " + written.error().text);
      return std::unexpected(written.error().kind == detail::SpoolError::Case::exists
                                 ? rendezvous("unknownToken")
                                 : BridgeError::coreError("rendezvous: " + written.error().text));
    }
    return {};
  }
  std::expected<std::string, BridgeError> awaitEndorsements() override {
    detail::crashPoint("import.waiting");
    auto text = awaitFile(config_, engine_, spool_, code_, detail::SpoolFile::endorsement, "import", kImportAborted, [&] {
      return !spool_.exists(code_, detail::SpoolFile::offer) || spool_.abandoned(code_, detail::SpoolFile::offer);
    });
    if (!text) spool_.remove(code_, detail::SpoolFile::request);
    return text;
  }
  void sendAck(const std::string& json) override {
    if (auto acked = spool_.write(code_, detail::SpoolFile::ack, json, true); !acked)
      log(config_, LogType::error, "import: " + acked.error().text);
  }

 private:
  const Config& config_;
  Engine& engine_;
  detail::Spool spool_;
  std::string code_;
  std::string offer_;
};

std::expected<std::unique_ptr<ImportMeeting>, BridgeError> openSpoolOffer(const Config& config, Engine& engine,
                                                                         const std::string& code) {
  auto spool = openSpool(config, "import");
  if (!spool) return std::unexpected(spool.error());
  removeStaleSpoolFiles(config, *spool, "import");
  // An offer its exporter no longer holds will never be answered: it goes, and so does the wait.
  if (spool->abandoned(code, detail::SpoolFile::offer)) {
    log(config, LogType::info, "import: the exporter of this offer is gone");
    for (auto role : {detail::SpoolFile::offer, detail::SpoolFile::request, detail::SpoolFile::endorsement,
                      detail::SpoolFile::ack})
      spool->remove(code, role);
    return std::unexpected(rendezvous("unknownToken"));
  }
  auto offerText = spool->read(code, detail::SpoolFile::offer);
  if (!offerText) {
    log(config, LogType::info, "import: " + offerText.error().text);
    return std::unexpected(readFailure(offerText.error()));
  }
  return std::make_unique<SpoolImport>(config, engine, std::move(*spool), code, std::move(*offerText));
}

// ---- the broker

constexpr std::string_view kTopicRoot = "corvane/rendezvous/v1";
constexpr std::size_t kMailboxLength = 3;
constexpr int kMaxAttempts = 3;
// How long one request to the broker (a publish, a subscription, the connection) may take.
constexpr std::chrono::milliseconds kBrokerStep{15000};
constexpr std::chrono::milliseconds kClearStep{2000};
constexpr std::string_view kExporterId = "corvane exporter";
constexpr std::string_view kImporterId = "corvane importer";
constexpr char kRefused = '\0';

BridgeError brokerFailure(const Config& config, const detail::BrokerFailure& failure, std::string_view operation) {
  log(config, LogType::error, std::string(operation) + ": " + failure.text);
  return rendezvous(failure.kind == detail::BrokerFailure::Case::timedOut ? "connectionTimeout" : "serviceUnavailable");
}

std::chrono::milliseconds brokerStep(const Config& config) { return std::min(config.transferTimeout, kBrokerStep); }

std::expected<std::unique_ptr<detail::BrokerLink>, BridgeError> openBroker(const Config& config, std::string_view operation,
                                                                           const std::string& clearOnLoss = {}) {
  auto address = detail::parseRendezvousUrl(config.rendezvousUrl);
  if (!address) {
    log(config, LogType::error, std::string(operation) + ": " + address.error());
    return std::unexpected(rendezvous("serviceUnavailable"));
  }
  detail::BrokerSettings settings;
  const auto file = config.brokerSettingsFile ? config.brokerSettingsFile : detail::brokerSettingsPath();
  if (file) {
    auto read = detail::readBrokerSettings(*file, *file == detail::systemBrokerSettingsPath());
    if (!read) {
      log(config, LogType::error, std::string(operation) + ": " + read.error());
      return std::unexpected(rendezvous("serviceUnavailable"));
    }
    settings = std::move(*read);
  }
  auto link = detail::BrokerLink::connect(*address, settings, brokerStep(config), clearOnLoss);
  if (!link) return std::unexpected(brokerFailure(config, link.error(), operation));
  return std::move(*link);
}

std::string hexToken(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) std::abort();  // no randomness: nothing is safe
  return enclave::toHex(raw);
}

// The password scalar of a code's last six characters, salted with the offer's mailbox and session.
detail::Bytes codeScalar(std::string_view secret, std::string_view mailbox, std::string_view session) {
  return detail::spakePasswordScalar(secret, fmt::format("corvane transfer\n{}\n{}", mailbox, session));
}

// Waits for the first message that `wanted` takes; the others are dropped after `wanted` saw them.
std::expected<detail::BrokerMessage, BridgeError> awaitMessage(const Config& config, Engine& engine,
                                                               detail::BrokerLink& link,
                                                               std::chrono::steady_clock::time_point deadline,
                                                               std::string_view operation, std::string_view aborted,
                                                               const std::function<bool(const detail::BrokerMessage&)>& wanted) {
  std::optional<detail::BrokerMessage> got;
  bool down = false;
  const auto waited = engine.waitUntil(deadline, [&] {
    while (auto message = link.take()) {
      if (wanted(*message)) {
        got = std::move(*message);
        return true;
      }
    }
    down = !link.up();
    return down;
  });
  if (waited == Engine::Wait::ready && got) return std::move(*got);
  if (waited == Engine::Wait::ready) {
    log(config, LogType::error, std::string(operation) + ": the broker connection is gone");
    return std::unexpected(rendezvous("serviceUnavailable"));
  }
  return std::unexpected(waitFailure(config, waited, operation, aborted));
}

// The retained messages one side published, cleared when its transfer ends for any reason.
class Retained {
 public:
  explicit Retained(detail::BrokerLink& link) : link_(link) {}
  ~Retained() {
    for (const auto& topic : topics_) (void)link_.clear(topic, kClearStep);
  }
  Retained(const Retained&) = delete;
  Retained& operator=(const Retained&) = delete;
  std::expected<void, detail::BrokerFailure> publish(const std::string& topic, std::string_view payload,
                                                     const Config& config) {
    topics_.push_back(topic);
    return link_.publish(topic, payload, true, config.transferTimeout, brokerStep(config));
  }
  void clearNow(const std::string& topic) {
    topics_.erase(std::remove(topics_.begin(), topics_.end(), topic), topics_.end());
    (void)link_.clear(topic, kClearStep);
  }

 private:
  detail::BrokerLink& link_;
  std::vector<std::string> topics_;
};

std::string sealFor(const detail::Spake2Keys& keys, std::string_view role, std::string_view aad, std::string_view plain) {
  const auto key = detail::transferKey(keys.ke, role);
  return detail::sealWith(key, aad, plain);
}
std::expected<std::string, BridgeError> openFor(const Config& config, const detail::Spake2Keys& keys, std::string_view role,
                                                std::string_view aad, std::string_view sealed, std::string_view operation) {
  const auto key = detail::transferKey(keys.ke, role);
  auto plain = detail::unsealWith(key, aad, sealed);
  if (!plain) {
    log(config, LogType::error, std::string(operation) + ": a message does not open with the agreed key");
    return std::unexpected(rendezvous("invalidData"));
  }
  return std::move(*plain);
}

class BrokerExport final : public ExportMeeting {
 public:
  BrokerExport(const Config& config, Engine& engine, std::unique_ptr<detail::BrokerLink> link, std::string code,
               std::string session, detail::Spake2 spake, std::string offerJson)
      : config_(config),
        engine_(engine),
        link_(std::move(link)),
        retained_(*link_),
        code_(std::move(code)),
        base_(fmt::format("{}/{}/{}", kTopicRoot, code_.substr(0, kMailboxLength), session)),
        spake_(std::move(spake)),
        offerJson_(std::move(offerJson)) {}

  const std::string& code() const { return code_; }

  std::expected<void, BridgeError> open() {
    if (auto subscribed = link_->subscribe(base_ + "/+/hello", brokerStep(config_)); !subscribed)
      return std::unexpected(brokerFailure(config_, subscribed.error(), "export"));
    const auto& share = spake_.share();
    if (auto published = retained_.publish(base_ + "/offer", {reinterpret_cast<const char*>(share.data()), share.size()}, config_);
        !published)
      return std::unexpected(brokerFailure(config_, published.error(), "export"));
    return {};
  }

  std::expected<std::string, BridgeError> awaitRequest() override {
    const auto deadline = std::chrono::steady_clock::now() + config_.transferTimeout;
    int failures = 0;
    while (!keys_) {
      auto hello = awaitMessage(config_, engine_, *link_, deadline, "export", kExportAborted,
                                [&](const detail::BrokerMessage& message) { return attemptOf(message, "hello").has_value(); });
      if (!hello) return std::unexpected(hello.error());
      const std::string attempt = *attemptOf(*hello, "hello");
      const std::string_view payload = hello->payload;
      std::optional<detail::Spake2Keys> keys;
      if (payload.size() == 65 + 32) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(payload.data());
        auto finished = spake_.finish({bytes, 65});
        if (finished && detail::sameMac(finished->peerConfirmation, {bytes + 65, 32})) keys = std::move(*finished);
      }
      if (!keys) {
        ++failures;
        log(config_, LogType::info, fmt::format("export: a wrong code was tried ({} of {})", failures, kMaxAttempts));
        refuse(attempt);
        if (failures >= kMaxAttempts) {
          log(config_, LogType::error, "export: too many wrong codes; the offer is withdrawn");
          return std::unexpected(rendezvous("tooManyAttempts"));
        }
        continue;
      }
      // One importer per offer: the offer goes before anything is sent to it.
      keys_ = std::move(*keys);
      attempt_ = base_ + "/" + attempt;
      retained_.clearNow(base_ + "/offer");
      std::string reply(reinterpret_cast<const char*>(keys_->ownConfirmation.data()), keys_->ownConfirmation.size());
      reply += sealFor(*keys_, "offer", attempt_, offerJson_);
      if (auto published = retained_.publish(attempt_ + "/reply", reply, config_); !published)
        return std::unexpected(brokerFailure(config_, published.error(), "export"));
      if (auto subscribed = link_->subscribe(attempt_ + "/+", brokerStep(config_)); !subscribed)
        return std::unexpected(brokerFailure(config_, subscribed.error(), "export"));
    }
    auto request = awaitOwn("request");
    if (!request) return std::unexpected(request.error());
    return openFor(config_, *keys_, "request", attempt_, request->payload, "export");
  }

  std::expected<void, BridgeError> sendEndorsements(const std::string& json) override {
    if (auto published = retained_.publish(attempt_ + "/endorsement", sealFor(*keys_, "endorsement", attempt_, json), config_);
        !published)
      return std::unexpected(brokerFailure(config_, published.error(), "export"));
    return {};
  }

  std::expected<void, BridgeError> awaitAck() override {
    auto ack = awaitOwn("ack");
    if (!ack) return std::unexpected(ack.error());
    auto opened = openFor(config_, *keys_, "ack", attempt_, ack->payload, "export");
    if (!opened) return std::unexpected(opened.error());
    return {};
  }

 private:
  // The attempt id of a message <base>/<attempt>/<leaf>, when it is one.
  std::optional<std::string> attemptOf(const detail::BrokerMessage& message, std::string_view leaf) const {
    const std::string_view topic = message.topic;
    if (!topic.starts_with(base_ + "/") || !topic.ends_with("/" + std::string(leaf))) return std::nullopt;
    const std::string_view attempt = topic.substr(base_.size() + 1, topic.size() - base_.size() - 2 - leaf.size());
    if (attempt.empty() || attempt.size() > 64 || attempt.find('/') != std::string_view::npos) return std::nullopt;
    return std::string(attempt);
  }
  void refuse(const std::string& attempt) {
    (void)link_->publish(base_ + "/" + attempt + "/reply", std::string_view(&kRefused, 1), false, config_.transferTimeout,
                         brokerStep(config_));
  }
  // The matched importer's message of `leaf`; other importers are refused meanwhile.
  std::expected<detail::BrokerMessage, BridgeError> awaitOwn(std::string_view leaf) {
    const std::string topic = attempt_ + "/" + std::string(leaf);
    return awaitMessage(config_, engine_, *link_, std::chrono::steady_clock::now() + config_.transferTimeout, "export",
                        kExportAborted, [&](const detail::BrokerMessage& message) {
                          if (auto other = attemptOf(message, "hello"); other && base_ + "/" + *other != attempt_) {
                            refuse(*other);
                            return false;
                          }
                          return message.topic == topic;
                        });
  }

  const Config& config_;
  Engine& engine_;
  std::unique_ptr<detail::BrokerLink> link_;
  Retained retained_;
  std::string code_;
  std::string base_;
  detail::Spake2 spake_;
  std::string offerJson_;
  std::optional<detail::Spake2Keys> keys_;
  std::string attempt_;
};

std::expected<std::unique_ptr<BrokerExport>, BridgeError> offerThroughBroker(const Config& config, Engine& engine,
                                                                            const std::string& offerJson) {
  std::string code = detail::newCode();
  const std::string mailbox = code.substr(0, kMailboxLength);
  std::string session = hexToken(16);
  // An exporter that dies takes its offer with it: the broker clears it (the client's will), so
  // no importer waits on an offer nobody will answer.
  auto link = openBroker(config, "export", fmt::format("{}/{}/{}/offer", kTopicRoot, mailbox, session));
  if (!link) return std::unexpected(link.error());
  auto spake = detail::Spake2::start(detail::Spake2::Role::a, codeScalar(std::string_view(code).substr(kMailboxLength), mailbox, session),
                                     std::string(kExporterId), std::string(kImporterId),
                                     fmt::format("{}/{}/{}", kTopicRoot, mailbox, session));
  if (!spake) return std::unexpected(BridgeError::coreError("rendezvous: " + spake.error()));
  auto meeting = std::make_unique<BrokerExport>(config, engine, std::move(*link), std::move(code), std::move(session),
                                                std::move(*spake), offerJson);
  if (auto opened = meeting->open(); !opened) return std::unexpected(opened.error());
  return meeting;
}

class BrokerImport final : public ImportMeeting {
 public:
  BrokerImport(const Config& config, Engine& engine, std::unique_ptr<detail::BrokerLink> link)
      : config_(config), engine_(engine), link_(std::move(link)), retained_(*link_) {}

  // Finds the offers in the code's mailbox and meets the one the code opens.
  std::expected<void, BridgeError> meet(const std::string& code) {
    const std::string mailbox = code.substr(0, kMailboxLength);
    const std::string_view secret = std::string_view(code).substr(kMailboxLength);
    const std::string prefix = fmt::format("{}/{}/", kTopicRoot, mailbox);
    if (auto subscribed = link_->subscribe(prefix + "+/offer", brokerStep(config_)); !subscribed)
      return std::unexpected(brokerFailure(config_, subscribed.error(), "import"));
    // Retained offers arrive right after the subscription; a code that finds none within the
    // grace period has no exporter.
    std::vector<std::pair<std::string, std::string>> offers;
    std::optional<std::chrono::steady_clock::time_point> firstSeen;
    const auto waited = engine_.waitUntil(std::chrono::steady_clock::now() + config_.rendezvousGrace, [&] {
      while (auto message = link_->take()) {
        const std::string_view topic = message->topic;
        if (!topic.starts_with(prefix) || !topic.ends_with("/offer") || message->payload.size() != 65) continue;
        const std::string session(topic.substr(prefix.size(), topic.size() - prefix.size() - 6));
        if (session.empty() || session.find('/') != std::string::npos) continue;
        offers.emplace_back(session, std::move(message->payload));
        if (!firstSeen) firstSeen = std::chrono::steady_clock::now();
      }
      return !link_->up() || (firstSeen && std::chrono::steady_clock::now() - *firstSeen > 50ms);
    });
    if (waited == Engine::Wait::stopping || waited == Engine::Wait::canceled)
      return std::unexpected(waitFailure(config_, waited, "import", kImportAborted));
    if (!link_->up()) {
      log(config_, LogType::error, "import: the broker connection is gone");
      return std::unexpected(rendezvous("serviceUnavailable"));
    }
    if (offers.empty()) {
      log(config_, LogType::info, "import: no export is waiting for this code");
      return std::unexpected(rendezvous("unknownToken"));
    }
    for (const auto& [session, share] : offers) {
      const std::string base = prefix + session;
      auto spake = detail::Spake2::start(detail::Spake2::Role::b, codeScalar(secret, mailbox, session),
                                         std::string(kExporterId), std::string(kImporterId), base);
      if (!spake) return std::unexpected(BridgeError::coreError("rendezvous: " + spake.error()));
      auto keys = spake->finish({reinterpret_cast<const std::uint8_t*>(share.data()), share.size()});
      if (!keys) continue;
      const std::string attempt = base + "/" + hexToken(8);
      if (auto subscribed = link_->subscribe(attempt + "/+", brokerStep(config_)); !subscribed)
        return std::unexpected(brokerFailure(config_, subscribed.error(), "import"));
      std::string hello(reinterpret_cast<const char*>(spake->share().data()), spake->share().size());
      hello.append(reinterpret_cast<const char*>(keys->ownConfirmation.data()), keys->ownConfirmation.size());
      if (auto published = retained_.publish(attempt + "/hello", hello, config_); !published)
        return std::unexpected(brokerFailure(config_, published.error(), "import"));
      auto reply = awaitMessage(config_, engine_, *link_, std::chrono::steady_clock::now() + config_.transferTimeout,
                                "import", kImportAborted,
                                [&](const detail::BrokerMessage& message) { return message.topic == attempt + "/reply"; });
      if (!reply) return std::unexpected(reply.error());
      retained_.clearNow(attempt + "/hello");
      if (reply->payload == std::string_view(&kRefused, 1)) continue;  // this offer is not the code's
      const std::string_view payload = reply->payload;
      if (payload.size() < 32 ||
          !detail::sameMac(keys->peerConfirmation, {reinterpret_cast<const std::uint8_t*>(payload.data()), 32})) {
        log(config_, LogType::error, "import: the exporter's confirmation does not match");
        return std::unexpected(rendezvous("invalidData"));
      }
      auto offer = openFor(config_, *keys, "offer", attempt, payload.substr(32), "import");
      if (!offer) return std::unexpected(offer.error());
      keys_ = std::move(*keys);
      attempt_ = attempt;
      offer_ = std::move(*offer);
      return {};
    }
    log(config_, LogType::info, "import: the code opens none of the waiting exports");
    return std::unexpected(rendezvous("unknownToken"));
  }

  const std::string& offer() const override { return offer_; }
  std::expected<void, BridgeError> sendRequest(const std::string& json) override {
    if (auto published = retained_.publish(attempt_ + "/request", sealFor(*keys_, "request", attempt_, json), config_);
        !published)
      return std::unexpected(brokerFailure(config_, published.error(), "import"));
    return {};
  }
  std::expected<std::string, BridgeError> awaitEndorsements() override {
    detail::crashPoint("import.waiting");
    const std::string topic = attempt_ + "/endorsement";
    auto message = awaitMessage(config_, engine_, *link_, std::chrono::steady_clock::now() + config_.transferTimeout,
                                "import", kImportAborted,
                                [&](const detail::BrokerMessage& received) { return received.topic == topic; });
    if (!message) return std::unexpected(message.error());
    return openFor(config_, *keys_, "endorsement", attempt_, message->payload, "import");
  }
  void sendAck(const std::string& json) override {
    if (auto published = retained_.publish(attempt_ + "/ack", sealFor(*keys_, "ack", attempt_, json), config_); !published)
      log(config_, LogType::error, "import: " + published.error().text);
  }

 private:
  const Config& config_;
  Engine& engine_;
  std::unique_ptr<detail::BrokerLink> link_;
  Retained retained_;
  std::optional<detail::Spake2Keys> keys_;
  std::string attempt_;
  std::string offer_;
};

std::expected<std::unique_ptr<ImportMeeting>, BridgeError> openBrokerOffer(const Config& config, Engine& engine,
                                                                          const std::string& code) {
  auto link = openBroker(config, "import");
  if (!link) return std::unexpected(link.error());
  auto meeting = std::make_unique<BrokerImport>(config, engine, std::move(*link));
  if (auto met = meeting->meet(code); !met) return std::unexpected(met.error());
  return meeting;
}

// ---- both ways

std::expected<void, BridgeError> exportWith(const Config& config, Engine& engine, const std::vector<std::string>& handles,
                                            const ExportProgressHandler& progress) {
  // The profiles and their keys first: nobody is asked anything for an export that cannot be made.
  std::vector<detail::StoredProfile> offered;
  {
    auto connection = engine.connection();
    if (!connection) return std::unexpected(storeFailure(connection.error()));
    for (const auto& handle : handles) {
      auto found = (**connection)->find(handle);
      if (!found) return std::unexpected(storeFailure(found.error()));
      if (!*found) return std::unexpected(named("profile", "notFound"));
      offered.push_back(std::move(**found));
    }
  }
  if (offered.empty()) return std::unexpected(named("profile", "notFound"));
  for (const auto& stored : offered) {
    if (auto usable = detail::checkKey(keyHandle(stored.keyId)); !usable) {
      log(config, LogType::error, "export: the key of " + stored.profile.handle + " cannot be used");
      return std::unexpected(BridgeError::coreError("cannot export: " + usable.error()));
    }
  }

  using Authenticated = std::expected<void, AuthenticationFailure>;
  std::function<void(std::function<void(Authenticated)>)> ask = [&](std::function<void(Authenticated)> completion) {
    if (config.askToSign) config.askToSign(std::string("export"), false, std::move(completion));
  };
  auto authenticated = waitFor<Authenticated>(engine, ask, std::unexpected(AuthenticationFailure::notAvailable()));
  if (!authenticated) return std::unexpected(shuttingDown());
  if (!*authenticated) {
    if (authenticated->error().kind == AuthenticationFailure::Case::canceled) {
      log(config, LogType::info, "export: canceled by the user");
      return std::unexpected(BridgeError::structured("rendezvous", "userCanceled", kUserCanceledMessage));
    }
    return std::unexpected(authenticationFailure(config, "rendezvous", authenticated->error(), "export"));
  }
  if (engine.transferCanceled()) return std::unexpected(BridgeError::decodeError(std::string(kExportAborted)));

  std::vector<Profile> profiles;
  for (const auto& stored : offered) profiles.push_back(stored.profile);
  const std::string offerJson = detail::encodeOffer(profiles);
  std::unique_ptr<ExportMeeting> meeting;
  std::string code;
  if (config.rendezvousUrl.empty()) {
    auto opened = offerThroughSpool(config, engine, offerJson);
    if (!opened) return std::unexpected(opened.error());
    code = (*opened)->code();
    meeting = std::move(*opened);
  } else {
    auto opened = offerThroughBroker(config, engine, offerJson);
    if (!opened) return std::unexpected(opened.error());
    code = (*opened)->code();
    meeting = std::move(*opened);
  }
  log(config, LogType::info, fmt::format("export: offering {} profiles", offered.size()));
  if (progress) progress(CoreExportStatus{CoreExportStatus::Case::started, code});

  auto requestText = meeting->awaitRequest();
  if (!requestText) return std::unexpected(requestText.error());
  auto requests = detail::decodeRequest(*requestText);
  if (!requests) {
    log(config, LogType::error, "export: " + requests.error());
    return std::unexpected(rendezvous("invalidData"));
  }
  std::vector<detail::Endorsement> endorsements;
  for (const auto& request : *requests) {
    auto stored = std::find_if(offered.begin(), offered.end(),
                               [&](const detail::StoredProfile& entry) { return entry.profile.handle == request.handle; });
    if (stored == offered.end()) {
      log(config, LogType::error, "export: a request names a profile that was not offered");
      return std::unexpected(rendezvous("invalidData"));
    }
    auto certificate = detail::endorseKey(request.publicKey, stored->profile.chain.front(), keyHandle(stored->keyId),
                                          "nexal " + request.handle);
    if (!certificate) return std::unexpected(BridgeError::coreError("cannot endorse a key: " + certificate.error()));
    endorsements.push_back({request.handle, std::move(*certificate)});
    log(config, LogType::info, "export: endorsed " + request.handle);
  }
  if (auto sent = meeting->sendEndorsements(detail::encodeEndorsements(endorsements)); !sent)
    return std::unexpected(sent.error());

  if (auto ack = meeting->awaitAck(); !ack) return std::unexpected(ack.error());
  log(config, LogType::info, "export: received");
  if (progress) progress(CoreExportStatus{CoreExportStatus::Case::received, ""});
  return {};
}

std::expected<std::vector<Profile>, BridgeError> importWith(const Config& config, Engine& engine, std::string_view typed,
                                                            const ImportProgressHandler& progress) {
  const BridgeError aborted = BridgeError::decodeError(std::string(kImportAborted));
  if (config.rendezvousUrl.empty()) {
    // The spool's folder is checked before the code, as it always was.
    if (auto spool = openSpool(config, "import"); !spool) return std::unexpected(spool.error());
  }
  const auto normalized = detail::normalizeCode(typed);
  if (!normalized) {
    log(config, LogType::info, "import: the code is malformed");
    return std::unexpected(rendezvous("unknownToken"));
  }
  const std::string& code = *normalized;
  auto meeting = config.rendezvousUrl.empty() ? openSpoolOffer(config, engine, code) : openBrokerOffer(config, engine, code);
  if (!meeting) return std::unexpected(meeting.error());
  auto offered = detail::decodeOffer((*meeting)->offer());
  if (!offered) {
    log(config, LogType::error, "import: " + offered.error());
    return std::unexpected(rendezvous("invalidData"));
  }
  if (progress) progress(CoreImportStatus{CoreImportStatus::Case::started, ""});
  if (engine.transferCanceled()) return std::unexpected(aborted);
  // New keys for the profiles this store does not hold yet; removed again unless committed.
  struct NewKey {
    const Profile* offered;
    std::string keyId;
    std::vector<std::uint8_t> point;
  };
  auto connection = engine.connection();
  if (!connection) return std::unexpected(storeFailure(connection.error()));
  auto storeId = (**connection)->storeId();
  if (!storeId) return std::unexpected(storeFailure(storeId.error()));
  struct Keys {
    std::vector<NewKey> keys;
    Connection* db = nullptr;
    bool keep = false;
    explicit Keys(Connection* db) : db(db) {}
    Keys(const Keys&) = delete;
    Keys& operator=(const Keys&) = delete;
    ~Keys() {
      if (keep) return;
      std::vector<std::string> ids;
      for (const auto& key : keys) {
        (void)enclave::Enclave::deleteKey(keyHandle(key.keyId));
        ids.push_back(key.keyId);
      }
      (void)db->dropPending(ids);
    }
  } keys(&***connection);
  for (const auto& profile : *offered) {
    auto existing = (**connection)->find(profile.handle);
    if (!existing) return std::unexpected(storeFailure(existing.error()));
    if (*existing || std::any_of(keys.keys.begin(), keys.keys.end(),
                                 [&](const NewKey& key) { return key.offered->handle == profile.handle; })) {
      log(config, LogType::info, "import: already present " + profile.handle);
      continue;
    }
    keys.keys.push_back({&profile, newUuid(), {}});
  }
  // Recorded as pending before any of them is made, in a transaction of their own.
  std::vector<detail::PendingKey> pending;
  for (const auto& key : keys.keys) pending.push_back(ownPending(key.keyId));
  if (auto recorded = (**connection)->addPending(pending); !recorded) {
    keys.keys.clear();
    return std::unexpected(storeFailure(recorded.error()));
  }
  std::vector<detail::KeyRequest> requests;
  for (auto& key : keys.keys) {
    if (auto made = detail::makeKey(keyHandle(key.keyId), *storeId); !made)
      return std::unexpected(BridgeError::coreError("cannot create the profile's key: " + made.error()));
    auto point = enclave::Enclave::publicKey(keyHandle(key.keyId));
    if (!point) return std::unexpected(BridgeError::coreError("cannot read the profile's key: " + point.error().text()));
    key.point.assign(point->begin(), point->end());
    requests.push_back({key.offered->handle, key.point});
  }
  if (auto sent = (*meeting)->sendRequest(detail::encodeRequest(requests)); !sent) return std::unexpected(sent.error());
  if (progress) progress(CoreImportStatus{CoreImportStatus::Case::requestsToSign, ""});

  auto endorsementText = (*meeting)->awaitEndorsements();
  if (!endorsementText) return std::unexpected(endorsementText.error());
  auto endorsements = detail::decodeEndorsements(*endorsementText);
  if (!endorsements) {
    log(config, LogType::error, "import: " + endorsements.error());
    return std::unexpected(rendezvous("invalidData"));
  }
  std::vector<detail::NewProfile> entries;
  const std::string created = formatCreated(std::chrono::system_clock::now());
  for (const auto& key : keys.keys) {
    auto endorsement = std::find_if(endorsements->begin(), endorsements->end(),
                                    [&](const detail::Endorsement& entry) { return entry.handle == key.offered->handle; });
    if (endorsement == endorsements->end()) {
      log(config, LogType::error, "import: no endorsement for " + key.offered->handle);
      return std::unexpected(rendezvous("invalidData"));
    }
    Profile profile = *key.offered;
    profile.chain.insert(profile.chain.begin(), endorsement->certificate);
    if (auto verified = detail::verifyChain(profile.chain, key.point, profile.rootFingerprint); !verified) {
      log(config, LogType::error, "import: the endorsement of " + profile.handle + " is invalid: " + verified.error());
      return std::unexpected(rendezvous("invalidData"));
    }
    profile.created = created;
    entries.push_back({{std::move(profile), key.keyId}, std::nullopt, std::nullopt});
  }
  if (progress) progress(CoreImportStatus{CoreImportStatus::Case::receivedSigned, ""});

  if (!engine.commitTransfer()) {
    log(config, LogType::info, "import: canceled");
    return std::unexpected(aborted);
  }
  if (auto stored = (**connection)->insertAll(entries); !stored) {
    log(config, LogType::error, "import: the profiles could not be stored");
    return std::unexpected(stored.error().kind == StoreError::Case::handleTaken ? named("profile", "profileExists")
                                                                                 : storeFailure(stored.error()));
  }
  keys.keep = true;
  std::vector<Profile> imported;
  std::string manifest;
  for (auto& entry : entries) {
    log(config, LogType::info, "import: added " + entry.stored.profile.handle);
    if (!manifest.empty()) manifest += "|";
    manifest += entry.stored.profile.handle;
    imported.push_back(std::move(entry.stored.profile));
  }
  if (progress) progress(CoreImportStatus{CoreImportStatus::Case::manifestReceived, manifest});
  (*meeting)->sendAck(R"({"version":1})");
  return imported;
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
      // The row goes first, in its own transaction; the key after it is committed. A kill in
      // between leaves a key without a row, which the next sweep removes, never a row without
      // its key.
      auto removed = (**connection)->remove(handle);
      if (!removed) return std::unexpected(storeFailure(removed.error()));
      if (!*removed) return std::unexpected(named("profile", "notFound"));
      detail::crashPoint("delete.afterCommit");
      if (auto deleted = enclave::Enclave::deleteKey(key); !deleted)
        log(*config, LogType::error, "deleteProfile: the key of " + handle + " is left for a later sweep: " +
                                         deleted.error().text());
      log(*config, LogType::info, "deleteProfile: " + handle);
      return {};
    });
  }

  void handleURL(std::string from, TrustedSource trusted, Callback<HandleUrlResponse> callback) override {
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
    if (value.empty() || value == "https://" || value == "http://") {
      runJob(engine_, std::move(callback), []() -> std::expected<CheckRetireResponse, BridgeError> {
        return std::unexpected(BridgeError::coreError("checkRetirement: the address is empty"));
      });
      return;
    }
    runJob(engine_, std::move(callback), [config = config_, url = std::move(value)]() -> std::expected<CheckRetireResponse, BridgeError> {
      if (!config->httpGet) return std::unexpected(BridgeError::coreError("checkRetirement: this core has no HTTP client"));
      auto response = config->httpGet(url, LocalNexal::kRetirementTimeout);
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
    if (engine_->cancelTransfer()) log(*config_, LogType::info, "cancel: stopping the running transfer");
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
  // Runs `work` holding one of the engine's busy slots (another call wanting it fails with the
  // busy text). The slot is freed before the answer goes out, so the caller may start the next
  // one at once.
  template <class T, class Work>
  void exclusive(Engine::Slot slot, std::string operation, Callback<T> callback, Work work) {
    if (auto reserved = engine_->reserve(slot, operation); !reserved) {
      runJob(engine_, std::move(callback), [busy = reserved.error()]() -> std::expected<T, BridgeError> {
        return std::unexpected(BridgeError::coreError(LocalNexal::busyText(busy)));
      });
      return;
    }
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
  auto engine = engineFor(options.storePath, options.log);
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

}  // namespace platform::nexal
