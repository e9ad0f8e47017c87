// The product-analytics client. An instance is made from a project token, a flush interval, an
// instance name and an opt-out flag; it keeps super properties that go with every event, and
// queues each tracked event in a durable outbox (0700/0600, one file per event). Queued events are
// sent in batches, as JSON, only when both the token and the service URL are set; otherwise they
// stay queued (bounded, the oldest dropped with a log line).
#pragma once

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/http/Http.h"

namespace platform::dispatch {
class TaskQueue;
}

namespace platform::analytics {

// A point in time and a URL, beside the plain JSON kinds.
using Date = std::chrono::system_clock::time_point;
struct URL {
  std::string absoluteString;
  friend bool operator==(const URL&, const URL&) = default;
};

class Value;
using List = std::vector<Value>;
using Properties = std::map<std::string, Value>;

// One property value: null, a boolean, an integer, a number, a text, a date, a URL, a list or a
// nested map. Raw byte data is not a kind the service takes, so there is none.
class Value {
 public:
  using Storage = std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, std::string, Date, URL,
                               List, Properties>;

  Value() noexcept : storage_(nullptr) {}
  Value(std::nullptr_t) noexcept : storage_(nullptr) {}
  Value(bool value) noexcept : storage_(value) {}
  template <std::signed_integral I>
  Value(I value) noexcept : storage_(static_cast<std::int64_t>(value)) {}
  template <std::unsigned_integral U>
    requires(!std::same_as<U, bool>)
  Value(U value) noexcept : storage_(static_cast<std::uint64_t>(value)) {}
  Value(double value) noexcept : storage_(value) {}
  Value(float value) noexcept : storage_(static_cast<double>(value)) {}
  Value(std::string value) noexcept : storage_(std::move(value)) {}
  Value(std::string_view value) : storage_(std::string(value)) {}
  Value(const char* value) : storage_(std::string(value)) {}
  Value(Date value) noexcept : storage_(value) {}
  Value(URL value) noexcept : storage_(std::move(value)) {}
  Value(List value) noexcept : storage_(std::move(value)) {}
  Value(Properties value) noexcept : storage_(std::move(value)) {}

  const Storage& storage() const noexcept { return storage_; }
  template <class T>
  bool is() const noexcept { return std::holds_alternative<T>(storage_); }
  template <class T>
  const T* getIf() const noexcept { return std::get_if<T>(&storage_); }

  friend bool operator==(const Value& a, const Value& b);

 private:
  Storage storage_;
};

// The JSON form a value is sent in: dates as UTC "2021-01-05T14:03:22", URLs as their text, a
// number that is not finite as null.
nlohmann::json toJSON(const Value& value);
nlohmann::json toJSON(const Properties& properties);

// Log lines of the client (a dropped event, a failed delivery).
using LogSink = std::function<void(std::string_view message)>;

struct Settings {
  // The project token and the service's batch URL: both must be set for anything to be sent.
  std::string token;
  std::string url;
  std::chrono::seconds flushInterval{60};
  // Names the instance.
  std::string instanceName;
  bool optOutTrackingByDefault = false;

  // The outbox folder. Every instance queues there, and a flush sends all that is queued, also
  // what an earlier run left. `analyticsDirectory(catalog)` gives the usual place.
  std::filesystem::path outboxDirectory;
  // Most events kept while they cannot be sent (the oldest are dropped, with a log line), and
  // most events in one request.
  std::size_t maxQueuedEvents = 1000;
  std::size_t batchSize = 50;
  LogSink log;

  // Seams: the HTTP client (default: the live one) and the queue that runs the periodic flush
  // (default: the global queue).
  std::shared_ptr<http::Client> http;
  std::shared_ptr<dispatch::TaskQueue> queue;
};

// `$XDG_STATE_HOME/<catalog>/analytics` ($XDG_STATE_HOME defaults to ~/.local/state).
std::filesystem::path analyticsDirectory(std::string_view catalog);

class Instance {
 public:
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  const std::string& name() const { return name_; }

  // The person events are attributed to; until set, a random id made for the instance.
  void identify(std::string distinctId);
  std::string distinctId() const;

  // Super properties go with every later event; a tracked event's own property wins a clash.
  void registerSuperProperties(const Properties& properties);
  Properties superProperties() const;

  // Queues one event, from any thread: its name, "time", "distinct_id", the token, the super
  // properties and its own properties. Nothing is queued while tracking is opted out.
  void track(std::string_view event, const std::optional<Properties>& properties = std::nullopt);

  void optOutTracking();
  void optInTracking();
  bool hasOptedOutTracking() const;

  // Sends what is queued, in batches, on the calling thread; true when nothing is left queued.
  // Without a token or a URL nothing is sent and the answer is false.
  bool flush();

  // The events waiting in the outbox, oldest first, as they would be sent.
  std::vector<nlohmann::json> queuedEvents() const;

 private:
  friend std::shared_ptr<Instance> initialize(Settings settings);
  struct State;
  explicit Instance(Settings settings);
  void scheduleFlush();

  std::string name_;
  std::shared_ptr<State> state_;
};

// Makes a new instance (registered under its name) and makes it the main instance.
std::shared_ptr<Instance> initialize(Settings settings);
// The main instance: the one made last; none before the first `initialize`.
std::shared_ptr<Instance> mainInstance();
// The instance of that name, if one was made.
std::shared_ptr<Instance> instance(std::string_view name);
// Forgets every instance (tests).
void resetInstances();

}  // namespace platform::analytics
