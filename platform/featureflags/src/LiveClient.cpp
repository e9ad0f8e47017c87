// The live client: one worker thread downloads the data file, first for the asynchronous start and
// then every download interval, and sends tracked events.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/featureflags/FeatureFlags.h"
#include "platform/foundation/InfoDictionary.h"

namespace platform::featureflags {
namespace {

constexpr std::string_view kNoEndpoint = "No endpoint configured";

Error error(Error::Kind kind, std::string message) { return Error{kind, std::move(message)}; }

// Request paths are appended with their own leading slash, so trailing ones would double it.
std::string trimmedBase(std::string endpoint) {
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  return endpoint;
}

// The state the worker shares with the client. The worker holds it by shared_ptr, so a client
// closed from inside one of its own callbacks (on the worker) is never destroyed under it.
class Core {
 public:
  explicit Core(Options options)
      : options_(std::move(options)),
        base_(trimmedBase(options_.endpoint)),
        http_(options_.http ? options_.http : http::liveClient()) {}

  bool isOff() const { return options_.endpoint.empty() || options_.sdkKey.empty(); }

  // Claims the start. Fails when already started or closed.
  std::expected<void, Error> claimStart() {
    std::lock_guard lock(mutex_);
    if (closed_) return std::unexpected(error(Error::Kind::closed, "Client closed"));
    if (started_) return std::unexpected(error(Error::Kind::alreadyStarted, "Client already started"));
    // The claim is never given back: after an asynchronous start whose download failed, another
    // start still gets alreadyStarted, and recovery is left to polling.
    started_ = true;
    return {};
  }

  // Replaces the whole configuration by swapping a pointer to a const file. Readers that took the
  // previous pointer from config() finish on the old file. Revisions are not compared here; poll
  // does that.
  void apply(DataFile file) {
    std::lock_guard lock(mutex_);
    config_ = std::make_shared<const DataFile>(std::move(file));
  }

  // Starts the worker unless the client was closed meanwhile.
  bool runWorker(std::shared_ptr<Core> self, std::optional<std::chrono::milliseconds> startTimeout,
                 StartCompletion completion, bool downloadNow, bool keepPolling) {
    // Creating the thread under the lock leaves close() two cases: it set closed_ earlier and no
    // thread starts, or it comes later and finds worker_ to stop.
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    worker_ = std::thread([self = std::move(self), startTimeout, completion = std::move(completion), downloadNow,
                           keepPolling]() mutable {
      self->work(startTimeout, std::move(completion), downloadNow, keepPolling);
    });
    return true;
  }

  // A new listener hears of later files only; the configuration already in place is not replayed
  // to it.
  std::optional<int> addListener(DataFileListener listener) {
    std::lock_guard lock(mutex_);
    if (closed_) return std::nullopt;
    const int id = nextListenerId_++;
    listeners_.emplace(id, std::move(listener));
    return id;
  }

  // A round for which poll has already copied the listeners still reaches them.
  void removeAllListeners() {
    std::lock_guard lock(mutex_);
    listeners_.clear();
  }

  // Hands out a snapshot, null before the first apply. The caller evaluates it without the lock,
  // and it stays alive and unchanged even if a newer file is applied meanwhile.
  std::shared_ptr<const DataFile> config() const {
    std::lock_guard lock(mutex_);
    return config_;
  }

  // Builds the body and queues it; the worker does the sending. Success therefore means queued,
  // not delivered.
  std::expected<void, Error> track(std::string_view eventKey, std::string_view user, const Attributes& attributes,
                                   const nlohmann::json& tags) {
    if (isOff()) return std::unexpected(error(Error::Kind::noEndpoint, std::string(kNoEndpoint)));
    // One snapshot serves both the event-key check and the revision sent, so the two agree.
    const auto file = config();
    if (!file) return std::unexpected(error(Error::Kind::notStarted, "Client not started"));
    if (std::find(file->events.begin(), file->events.end(), eventKey) == file->events.end()) {
      return std::unexpected(error(Error::Kind::unknownEvent, "Unknown event key: " + std::string(eventKey)));
    }
    nlohmann::json event{{"sdkKey", options_.sdkKey},
                         {"revision", file->revision},
                         {"eventKey", eventKey},
                         {"userId", user},
                         {"attributes", nlohmann::json::object()},
                         {"tags", tags.is_object() ? tags : nlohmann::json::object()}};
    for (const auto& [name, value] : attributes) event["attributes"][name] = value;
    // Texts the caller gave may hold ill-formed UTF-8: replace it rather than fail the event.
    std::string body = event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // The closed check, the push and the possible thread start share one critical section, so
    // close() cannot come between them and leave a worker behind.
    std::lock_guard lock(mutex_);
    if (closed_) return std::unexpected(error(Error::Kind::closed, "Client closed"));
    outbox_.push_back(std::move(body));
    if (!worker_.joinable()) {
      // Started from a file without polling: a worker only for events.
      worker_ = std::thread([self = self_.lock()] { self->work(std::nullopt, {}, false, false); });
    }
    // A worker that is not waiting yet misses this signal but loses nothing, since it looks at
    // outbox_ before it waits.
    wake_.notify_all();
    return {};
  }

  // Stops the worker after what it is doing now, so the join can last as long as a running request
  // or callback. A batch already taken by sendEvents is finished; events still in outbox_ are
  // dropped.
  void close() {
    std::thread worker;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      listeners_.clear();
      // Moved out so that the join happens without the lock: the worker needs mutex_ to see
      // closed_, and joining while holding it would deadlock. A repeated close, such as the
      // destructor's after an explicit one, finds no worker and returns.
      worker = std::move(worker_);
      wake_.notify_all();
    }
    if (!worker.joinable()) return;
    // A thread cannot join itself. Detaching works because the thread's closure owns a reference
    // to this object.
    if (worker.get_id() == std::this_thread::get_id()) {
      // Closed from one of our own callbacks: the worker ends when the callback returns.
      worker.detach();
    } else {
      worker.join();
    }
  }

  // Kept as a weak pointer, since an owning pointer to itself would keep the object alive forever.
  // It must be set before track can start a worker from it.
  void setSelf(const std::shared_ptr<Core>& self) { self_ = self; }

 private:
  // Both members are set or both are absent, so testing one is enough.
  struct Download {
    std::optional<std::string> bytes;  // absent: not modified
    std::optional<DataFile> file;
  };

  // Fetches and checks a file but does not apply it; that is left to work and poll. The caller
  // must not hold mutex_, which is taken here several times.
  std::expected<Download, Error> download(std::chrono::milliseconds timeout) {
    auto request = http::Request::get(base_ + "/datafiles/" + options_.sdkKey + ".json");
    request.connectTimeout = timeout;
    request.timeout = timeout;
    request.maxResponseBytes = DataFile::kMaxBytes;
    request.followRedirects = false;
    {
      // Held just long enough to read the tag: holding it across the request would block every
      // caller of the client for as long as the network takes.
      std::lock_guard lock(mutex_);
      if (etag_) request.headers.push_back({"If-None-Match", *etag_});
    }
    auto response = http_->send(request);
    if (!response) {
      const bool timedOut = response.error().kind == http::Error::Kind::timeout;
      return std::unexpected(error(Error::Kind::download, timedOut ? "The data file download timed out"
                                                                   : "The data file download failed: " +
                                                                         std::string(http::toString(response.error().kind))));
    }
    if (response->status == 304) {
      // "Not modified" is useful only with a file to keep. This also guarantees the first download
      // either bytes or an error.
      if (!config()) return std::unexpected(error(Error::Kind::download, "The service answered 304 without a data file"));
      return Download{};
    }
    if (response->status != 200) {
      return std::unexpected(
          error(Error::Kind::download, "The data file download failed with status " + std::to_string(response->status)));
    }
    auto file = DataFile::parse(response->body);
    if (!file) return std::unexpected(file.error());
    // The tag is stored after the body has parsed. Storing it earlier would let a refused file be
    // answered with 304 next time, and it would never be fetched again.
    if (auto etag = response->header("ETag")) {
      std::lock_guard lock(mutex_);
      etag_ = std::move(*etag);
    }
    return Download{std::move(response->body), std::move(*file)};
  }

  // A background download: a newer file replaces the configuration and reaches the listeners;
  // anything else (failure, not modified, same or older revision) keeps the last good one.
  void poll() {
    auto result = download(options_.pollTimeout);
    if (!result || !result->file) return;
    std::vector<DataFileListener> listeners;
    {
      std::lock_guard lock(mutex_);
      // With revision 42 in place, 41 and 42 are dropped and 43 is applied. With no configuration,
      // as after a failed asynchronous start, any revision is taken.
      if (config_ && result->file->revision <= config_->revision) return;
      config_ = std::make_shared<const DataFile>(std::move(*result->file));
      if (closed_) return;
      // Copied under the lock and called after it is released, so a listener can call back into
      // the client, which locks the same mutex.
      for (const auto& [id, listener] : listeners_) listeners.push_back(listener);
    }
    for (const auto& listener : listeners) listener(*result->bytes);
  }

  void sendEvents() {
    std::deque<std::string> events;
    {
      std::lock_guard lock(mutex_);
      // Takes the whole queue in one step, in tracking order, so track is not blocked while
      // requests run. Events added meanwhile wait for the next batch.
      events.swap(outbox_);
    }
    for (auto& body : events) {
      // Fire-and-forget: the answer is not looked at.
      auto request = http::Request::post(base_ + "/events", std::move(body), {{"Content-Type", "application/json"}});
      request.connectTimeout = options_.pollTimeout;
      request.timeout = options_.pollTimeout;
      (void)http_->send(request);
    }
  }

  // The worker's whole life: an optional first download, then a loop until closed_. A startTimeout
  // marks an asynchronous start; without one, the worker serves a start from a file or just
  // events.
  void work(std::optional<std::chrono::milliseconds> startTimeout, StartCompletion completion, bool downloadNow,
            bool keepPolling) {
    if (startTimeout) {
      auto result = download(*startTimeout);
      // Only a placeholder; both branches below overwrite it.
      std::expected<std::string, Error> outcome = std::unexpected(Error{});
      if (result) {
        // Both members are present here: no configuration exists before this first download, so a
        // 304 has come back as an error.
        outcome = std::move(*result->bytes);
        apply(std::move(*result->file));
      } else {
        outcome = std::unexpected(std::move(result.error()));
      }
      // Runs after apply and without the lock, so the completion can already ask the client for
      // features.
      completion(std::move(outcome));
    } else if (downloadNow) {
      poll();
    }
    // Counted from the end of the first download, or of its completion, not from its start.
    auto next = std::chrono::steady_clock::now() + options_.downloadInterval;
    std::unique_lock lock(mutex_);
    while (!closed_) {
      if (!outbox_.empty()) {
        // sendEvents locks mutex_ itself, and the mutex is not recursive. The continue then tests
        // closed_ and the queue again, as both may have changed while unlocked.
        lock.unlock();
        sendEvents();
        lock.lock();
        continue;
      }
      if (keepPolling) {
        // True means closed or an event is waiting, which the top of the loop handles; false means
        // the interval is over. Events leave next alone: with a 120 s interval, one at 30 s still
        // leaves the poll due at 120 s.
        if (wake_.wait_until(lock, next, [this] { return closed_ || !outbox_.empty(); })) continue;
        lock.unlock();
        poll();
        // Measured from the end of the poll: with a 120 s interval, a poll lasting 10 s puts the
        // starts 130 s apart.
        next = std::chrono::steady_clock::now() + options_.downloadInterval;
        lock.lock();
      } else {
        wake_.wait(lock, [this] { return closed_ || !outbox_.empty(); });
      }
    }
  }

  // Must stay declared before base_ and http_, whose initialisers read it; members are initialised
  // in declaration order.
  const Options options_;
  const std::string base_;
  const std::shared_ptr<http::Client> http_;
  std::weak_ptr<Core> self_;

  // Guards the members below. Those above are const or set once during construction, so they are
  // read without it.
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool started_ = false;
  bool closed_ = false;
  // Destroying a std::thread that is still joinable ends the program, so close() must have moved
  // it out before this object goes.
  std::thread worker_;
  std::shared_ptr<const DataFile> config_;
  std::optional<std::string> etag_;
  std::map<int, DataFileListener> listeners_;
  int nextListenerId_ = 1;
  std::deque<std::string> outbox_;
};

// A thin handle over Core. The worker owns Core but not this object, so dropping the last client
// pointer still runs the destructor and stops the worker.
class LiveClient final : public Client {
 public:
  explicit LiveClient(Options options) : core_(std::make_shared<Core>(std::move(options))) { core_->setSelf(core_); }
  ~LiveClient() override { core_->close(); }
  LiveClient(const LiveClient&) = delete;
  LiveClient& operator=(const LiveClient&) = delete;

  void startAsync(std::chrono::milliseconds timeout, StartCompletion completion) override {
    // Tested before the claim, so a client that is off reports noEndpoint on each call, not
    // alreadyStarted on the second.
    if (core_->isOff()) {
      completion(std::unexpected(error(Error::Kind::noEndpoint, std::string(kNoEndpoint))));
      return;
    }
    if (auto claimed = core_->claimStart(); !claimed) {
      completion(std::unexpected(claimed.error()));
      return;
    }
    // The completion is passed as a copy because the failure branch still has to call it.
    if (!core_->runWorker(core_, timeout, completion, false, true)) {
      completion(std::unexpected(error(Error::Kind::closed, "Client closed")));
    }
  }

  std::expected<void, Error> start(std::string_view dataFile, bool downloadNow, bool keepPolling) override {
    if (core_->isOff()) return std::unexpected(error(Error::Kind::noEndpoint, std::string(kNoEndpoint)));
    // Parsed before the claim, so a refused file leaves the client unstarted and start can be
    // tried again.
    auto file = DataFile::parse(dataFile);
    if (!file) return std::unexpected(file.error());
    if (auto claimed = core_->claimStart(); !claimed) return claimed;
    // Applied before the worker exists, so its first poll compares revisions with this file.
    core_->apply(std::move(*file));
    // With (false, true) the first download comes one interval later. With (false, false) no
    // thread starts here; track creates one for the first event.
    if (downloadNow || keepPolling) (void)core_->runWorker(core_, std::nullopt, {}, downloadNow, keepPolling);
    return {};
  }

  std::optional<int> addDataFileListener(DataFileListener listener) override {
    return core_->addListener(std::move(listener));
  }
  void removeAllListeners() override { core_->removeAllListeners(); }

  std::vector<std::string> enabledFeatures(std::string_view user, const Attributes& attributes) override {
    const auto file = core_->config();
    return file ? file->enabledFeatures(user, attributes) : std::vector<std::string>{};
  }

  // Depends on the key alone: a feature that is disabled or off for this user still gives its
  // variables.
  std::expected<std::optional<std::string>, Error> allFeatureVariables(std::string_view featureKey,
                                                                       std::string_view /*user*/,
                                                                       const Attributes& /*attributes*/) override {
    const auto file = core_->config();
    if (!file) return std::unexpected(error(Error::Kind::notStarted, "Client not started"));
    const auto found = file->features.find(featureKey);
    if (found == file->features.end()) {
      return std::unexpected(error(Error::Kind::unknownFeature, "Unknown feature key: " + std::string(featureKey)));
    }
    return std::optional<std::string>(found->second.variablesText);
  }

  std::expected<void, Error> track(std::string_view eventKey, std::string_view user, const Attributes& attributes,
                                   const nlohmann::json& tags) override {
    return core_->track(eventKey, user, attributes, tags);
  }

  void close() override { core_->close(); }

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace

std::shared_ptr<Client> makeLiveClient(Options options) { return std::make_shared<LiveClient>(std::move(options)); }

std::string endpointFromInfo() {
  const auto* value = foundation::InfoDictionary::find("CORVANE_FEATURE_FLAGS_URL");
  // get_if gives null when the entry holds another type, so that case ends in the same empty text
  // as a missing key.
  const auto* text = value ? std::get_if<std::string>(value) : nullptr;
  return text ? *text : std::string();
}

}  // namespace platform::featureflags
