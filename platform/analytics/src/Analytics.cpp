#include "platform/analytics/Analytics.h"

#include <unistd.h>

#include <atomic>
#include <cmath>
#include <deque>
#include <ctime>
#include <mutex>

#include <fmt/format.h>

#include "platform/crashreport/Outbox.h"
#include "platform/dispatch/Queues.h"
#include "platform/dispatch/TaskQueue.h"

namespace platform::analytics {

namespace fs = std::filesystem;
namespace outbox = crashreport::outbox;
using json = nlohmann::json;

namespace {

constexpr std::string_view kEventSuffix = ".json";
constexpr std::string_view kSetAsideFolder = "set-aside";

std::string dateText(Date date) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(date);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char text[32];
  std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%S", &utc);
  return text;
}

// Flushes of every instance take turns: they share one outbox, and a file must be sent once.
std::mutex& flushMutex() {
  static std::mutex mutex;
  return mutex;
}

struct Registry {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<Instance>, std::less<>> byName;
  std::shared_ptr<Instance> main;
};
// Trimming the queue does not wait for a flush that is sending.
std::mutex& boundMutex() {
  static std::mutex mutex;
  return mutex;
}

// One event file of an outbox: its name and, for a file this process wrote, the event it holds
// (a file found by listing the folder is read for that only when it is dropped).
struct KnownEvent {
  std::string file;
  std::optional<std::string> event;
};

// The event files of each outbox folder, oldest first, as this process last listed them and has
// added and dropped since: trimming the queue after each event then needs no listing of the
// folder. A flush or a set-aside changes the folder behind it and forgets the folder's entry.
// Guarded by boundMutex().
std::map<fs::path, std::deque<KnownEvent>>& knownOutboxes() {
  static auto* known = new std::map<fs::path, std::deque<KnownEvent>>();
  return *known;
}

Registry& registry() {
  static Registry* instance = new Registry();
  return *instance;
}

}  // namespace

bool operator==(const Value& a, const Value& b) { return a.storage_ == b.storage_; }

json toJSON(const Value& value) {
  return std::visit(
      [](const auto& v) -> json {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          return nullptr;
        } else if constexpr (std::is_same_v<T, double>) {
          return std::isfinite(v) ? json(v) : json(nullptr);
        } else if constexpr (std::is_same_v<T, Date>) {
          return dateText(v);
        } else if constexpr (std::is_same_v<T, URL>) {
          return v.absoluteString;
        } else if constexpr (std::is_same_v<T, List>) {
          json out = json::array();
          for (const auto& item : v) out.push_back(toJSON(item));
          return out;
        } else if constexpr (std::is_same_v<T, Properties>) {
          return toJSON(v);
        } else {
          return json(v);
        }
      },
      value.storage());
}

json toJSON(const Properties& properties) {
  json out = json::object();
  for (const auto& [key, value] : properties) out[key] = toJSON(value);
  return out;
}

fs::path analyticsDirectory(std::string_view catalog) { return outbox::stateHome() / catalog / "analytics"; }

struct Instance::State {
  Settings settings;
  mutable std::mutex mutex;
  std::string distinctId;
  Properties superProperties;
  bool optedOut = false;
  bool ready = false;
  std::atomic<bool> stopped{false};

  void log(const std::string& message) const {
    if (settings.log) settings.log(message);
  }

  bool canSend() const { return !settings.token.empty() && !settings.url.empty(); }

  // Keeps the newest `maxQueuedEvents` event files; `added` is the one just written, holding
  // the event `event`.
  void enforceBound(const std::string& added, std::string_view event) {
    std::lock_guard lock(boundMutex());
    auto& known = knownOutboxes();
    auto entry = known.find(settings.outboxDirectory);
    if (entry == known.end()) {
      std::deque<KnownEvent> listed;
      for (auto& name : outbox::listBySuffix(settings.outboxDirectory, {kEventSuffix})) {
        std::optional<std::string> held;
        if (name == added) held = std::string(event);
        listed.push_back(KnownEvent{std::move(name), std::move(held)});
      }
      entry = known.emplace(settings.outboxDirectory, std::move(listed)).first;
    } else {
      // Names grow with the time of writing, so the new one sorts last.
      entry->second.push_back(KnownEvent{added, std::string(event)});
    }
    std::deque<KnownEvent>& files = entry->second;
    const std::size_t bound = std::max<std::size_t>(settings.maxQueuedEvents, 1);
    while (files.size() > bound) {
      const fs::path path = settings.outboxDirectory / files.front().file;
      std::optional<std::string> held = std::move(files.front().event);
      files.pop_front();
      std::string name = held.value_or("?");
      if (!held) {
        if (auto text = outbox::readWhole(path)) {
          const json read = json::parse(*text, nullptr, false);
          if (read.is_object()) name = read.value("event", "?");
        }
      }
      if (::unlink(path.c_str()) == 0) {
        log(fmt::format("Dropped analytics event {}: the queue keeps at most {} events", name, bound));
      }
    }
  }

  void forgetListing() {
    std::lock_guard lock(boundMutex());
    knownOutboxes().erase(settings.outboxDirectory);
  }

  void setAside(const std::vector<std::string>& names, const std::string& why) {
    const fs::path folder = settings.outboxDirectory / kSetAsideFolder;
    if (auto error = outbox::makePrivateDirectory(folder)) {
      log(*error);
      return;
    }
    for (const auto& name : names) {
      std::error_code error;
      fs::rename(settings.outboxDirectory / name, folder / name, error);
    }
    forgetListing();
    log(fmt::format("Set aside {} analytics events: {}", names.size(), why));
  }

  bool flush() {
    if (!canSend() || !ready) return false;
    std::lock_guard lock(flushMutex());
    // Sent files leave the folder.
    struct Forget {
      State& state;
      ~Forget() { state.forgetListing(); }
    } forget{*this};
    const auto names = outbox::listBySuffix(settings.outboxDirectory, {kEventSuffix});
    const std::size_t batchSize = std::max<std::size_t>(settings.batchSize, 1);
    for (std::size_t start = 0; start < names.size(); start += batchSize) {
      if (stopped.load()) return false;
      std::vector<std::string> batchNames;
      std::vector<std::string> unreadable;
      json batch = json::array();
      for (std::size_t i = start; i < std::min(names.size(), start + batchSize); ++i) {
        auto text = outbox::readWhole(settings.outboxDirectory / names[i]);
        if (!text) {
          if (text.error() != outbox::ReadFailure::missing) unreadable.push_back(names[i]);
          continue;  // else gone meanwhile
        }
        json event = json::parse(*text, nullptr, false);
        if (!event.is_object()) {
          unreadable.push_back(names[i]);
          continue;
        }
        batch.push_back(std::move(event));
        batchNames.push_back(names[i]);
      }
      if (!unreadable.empty()) setAside(unreadable, "they cannot be read");
      if (batchNames.empty()) continue;
      auto request = http::Request::post(settings.url, batch.dump(), {{"Content-Type", "application/json"}});
      const auto response = settings.http->send(request);
      if (!response) {
        log(fmt::format("Analytics events kept: {} ({})", response.error().message,
                        http::toString(response.error().kind)));
        return false;
      }
      if (response->isSuccess()) {
        for (const auto& name : batchNames) ::unlink((settings.outboxDirectory / name).c_str());
        continue;
      }
      const long status = response->status;
      if (status >= 400 && status < 500 && status != 408 && status != 429) {
        setAside(batchNames, fmt::format("the service refused them with {}", status));
        continue;
      }
      log(fmt::format("Analytics events kept: the service answered {}", status));
      return false;
    }
    return true;
  }
};

Instance::Instance(Settings settings) : name_(settings.instanceName), state_(std::make_shared<State>()) {
  if (!settings.http) settings.http = http::liveClient();
  if (!settings.queue) settings.queue = dispatch::globalQueue();
  state_->settings = std::move(settings);
  state_->optedOut = state_->settings.optOutTrackingByDefault;
  state_->distinctId = outbox::newEventId();
  if (state_->settings.outboxDirectory.empty()) {
    state_->log("Analytics events cannot be kept: no outbox folder");
  } else if (auto error = outbox::makePrivateDirectory(state_->settings.outboxDirectory)) {
    state_->log(*error);
  } else {
    state_->ready = true;
  }
}

Instance::~Instance() { state_->stopped.store(true); }

void Instance::scheduleFlush() {
  const auto interval = state_->settings.flushInterval;
  if (interval.count() <= 0) return;
  // Each run schedules the next one; the chain ends when the instance goes away. The task holds
  // the instance's state weakly, and finds its queue there, so nothing keeps a cycle alive.
  struct Tick {
    std::weak_ptr<State> weak;
    void operator()() const {
      auto state = weak.lock();
      if (!state || state->stopped.load()) return;
      state->flush();
      state->settings.queue->postAfter(state->settings.flushInterval, Tick{weak});
    }
  };
  state_->settings.queue->postAfter(interval, Tick{state_});
}

void Instance::identify(std::string distinctId) {
  std::lock_guard lock(state_->mutex);
  state_->distinctId = std::move(distinctId);
}

std::string Instance::distinctId() const {
  std::lock_guard lock(state_->mutex);
  return state_->distinctId;
}

void Instance::registerSuperProperties(const Properties& properties) {
  std::lock_guard lock(state_->mutex);
  for (const auto& [key, value] : properties) state_->superProperties.insert_or_assign(key, value);
}

Properties Instance::superProperties() const {
  std::lock_guard lock(state_->mutex);
  return state_->superProperties;
}

void Instance::track(std::string_view event, const std::optional<Properties>& properties) {
  if (!state_->ready) return;
  const auto now = std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
  const std::string insertId = outbox::newEventId();
  json record;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->optedOut) return;
    json merged = toJSON(state_->superProperties);
    if (properties) {
      for (const auto& [key, value] : *properties) merged[key] = toJSON(value);
    }
    merged["token"] = state_->settings.token;
    merged["distinct_id"] = state_->distinctId;
    merged["time"] = now.time_since_epoch().count();
    merged["$insert_id"] = insertId;
    record = {{"event", std::string(event)}, {"properties", std::move(merged)}};
  }
  const std::string name = outbox::orderedName(insertId) + std::string(kEventSuffix);
  // Replaced whole but not synced: an event is product analytics, and waiting for the disk twice
  // for each would slow every sign-in. A system crash may lose the newest events, and an event
  // file left empty by one is set aside as unreadable by the next flush.
  if (auto error = outbox::writeAtomically(state_->settings.outboxDirectory, name, record.dump(),
                                           platform::foundation::Durability::unsynced)) {
    state_->log(fmt::format("Could not keep analytics event {}: {}", event, *error));
    return;
  }
  state_->enforceBound(name, event);
}

void Instance::optOutTracking() {
  std::lock_guard lock(state_->mutex);
  state_->optedOut = true;
}

void Instance::optInTracking() {
  std::lock_guard lock(state_->mutex);
  state_->optedOut = false;
}

bool Instance::hasOptedOutTracking() const {
  std::lock_guard lock(state_->mutex);
  return state_->optedOut;
}

bool Instance::flush() { return state_->flush(); }

std::vector<json> Instance::queuedEvents() const {
  std::vector<json> events;
  if (!state_->ready) return events;
  for (const auto& name : outbox::listBySuffix(state_->settings.outboxDirectory, {kEventSuffix})) {
    if (auto text = outbox::readWhole(state_->settings.outboxDirectory / name)) {
      json event = json::parse(*text, nullptr, false);
      if (event.is_object()) events.push_back(std::move(event));
    }
  }
  return events;
}

std::shared_ptr<Instance> initialize(Settings settings) {
  std::shared_ptr<Instance> made(new Instance(std::move(settings)));
  made->scheduleFlush();
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.byName.insert_or_assign(made->name(), made);
  r.main = made;
  return made;
}

std::shared_ptr<Instance> mainInstance() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  return r.main;
}

std::shared_ptr<Instance> instance(std::string_view name) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  const auto found = r.byName.find(name);
  return found == r.byName.end() ? nullptr : found->second;
}

void resetInstances() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.byName.clear();
  r.main.reset();
}

}  // namespace platform::analytics
