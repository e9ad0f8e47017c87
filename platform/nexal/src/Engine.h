// What the parts of the local core share: the engine of one store path, the core's options and
// the errors every operation answers with. The parts: LocalNexal.cpp (the core's calls),
// Requests.cpp (registration and sign-in by request URL), Transfer.cpp with SpoolTransfer.cpp and
// BrokerTransfer.cpp (export and import), Sweep.cpp (keys a crash left behind).
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Store.h"
#include "platform/dispatch/Queues.h"
#include "platform/dispatch/ThreadPool.h"
#include "platform/nexal/LocalNexal.h"

namespace platform::nexal::detail {

using namespace std::chrono_literals;

using Config = LocalNexalOptions;

constexpr std::string_view kUserCanceledMessage = "operation cancelled by the user";

BridgeError shuttingDown();
BridgeError named(std::string_view domain, std::string_view name);
BridgeError storeFailure(const StoreError& error);
std::string newUuid();
std::string formatCreated(std::chrono::system_clock::time_point when);
void log(const Config& config, LogType type, const std::string& line);
PendingKey ownPending(const std::string& keyId);
// Removes the keys that processes no longer running left pending, and forgets them (Sweep.cpp).
// Every opening of a store runs it once: the engine's first connection, and `nexalctl list`,
// which opens the store without a core.
void sweepPending(Connection& db, const LogSink& log);
BridgeError authenticationFailure(const Config& config, std::string_view domain, const AuthenticationFailure& failure,
                                  std::string_view operation);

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
    if (!swept_.exchange(true)) sweepPending(**opened);
    return std::make_unique<Lease>(*this, std::move(*opened));
  }

  // Removes the keys that processes no longer running left pending (Sweep.cpp): done by the
  // engine's first connection, at a cost that does not grow with the store.
  void sweepPending(Connection& db);
  // Removes every key of this store that nothing owns any more (Sweep.cpp): reads the whole
  // table and the keychain's index, so it runs when the store is migrated (the app's start).
  void sweepKeys(Connection& db);

  // Called by shutdown(): wakes the waiting jobs, answers the queued ones and joins the workers,
  // waiting until `deadline` at most when one is given. False when a job still runs then: its
  // worker is left to finish on its own (the pool is let go of, never destroyed under it).
  bool stop(std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) {
    stopping = true;
    std::unique_ptr<dispatch::ThreadPool> pool;
    {
      std::lock_guard lock(mutex_);
      pool = std::move(pool_);
    }
    bool ended = true;
    if (pool && deadline && !pool->stopBy(*deadline)) {
      ended = false;
      (void)pool.release();
    }
    pool.reset();
    std::lock_guard lock(mutex_);
    idle_.clear();
    return ended;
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

// Makes and stores a new profile (Requests.cpp).
std::expected<Profile, BridgeError> addProfile(const Config& config, Connection& connection, std::string_view domain,
                                               Profile profile, std::optional<std::string> enrollUri,
                                               std::optional<std::vector<std::uint8_t>> tokenHash);
// Registration or sign-in by request URL (Requests.cpp).
std::expected<HandleUrlResponse, BridgeError> handleRequest(const Config& config, Engine& engine,
                                                            const std::string& url, TrustedSource trusted);

// A transfer, through the spool or the broker (Transfer.cpp).
std::expected<void, BridgeError> exportWith(const Config& config, Engine& engine, const std::vector<std::string>& handles,
                                            const ExportProgressHandler& progress);
std::expected<std::vector<Profile>, BridgeError> importWith(const Config& config, Engine& engine, std::string_view typed,
                                                            const ImportProgressHandler& progress);

}  // namespace platform::nexal::detail
