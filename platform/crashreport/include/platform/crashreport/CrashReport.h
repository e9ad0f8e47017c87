// The crash- and error-report client. One client serves the process: it is started once with its
// options, takes events and breadcrumbs from any thread, keeps every event it accepts in a durable
// outbox before answering, and sends the outbox to the report service when a DSN is set.
//
// Outbox: `<outboxDirectory>/` (0700) holds one file (0600) per event, written to a temporary
// name, synced and renamed into place, so a crash at any moment leaves either the whole event or
// none. A file leaves the outbox only after the service answered 2xx; a network error, 5xx, 408
// or 429 keep it for a later attempt (with growing delays, and again at each start; the event
// keeps its id); any other 4xx moves it to `set-aside/`. Without a DSN nothing is sent and the
// outbox keeps at most `maxStoredReports` events, dropping the oldest with a log line.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/http/Http.h"

namespace platform::dispatch {
class TaskQueue;
}

namespace platform::crashreport {

enum class Level { debug, info, warning, error, fatal };

// "debug", "info", "warning", "error", "fatal".
std::string_view toString(Level level);
std::optional<Level> levelFromString(std::string_view text);

// Extra data and breadcrumb data take any JSON value.
using Value = nlohmann::json;
using Extras = std::map<std::string, Value>;
using Tags = std::map<std::string, std::string>;
using Timestamp = std::chrono::system_clock::time_point;

struct User {
  std::string id{};
  std::string email{};
  std::string username{};
  friend bool operator==(const User&, const User&) = default;
};

struct Breadcrumb {
  Level level = Level::info;
  std::string category{};
  std::string message{};
  std::string type{};
  std::map<std::string, Value> data{};
  Timestamp timestamp{};  // set when added, if left empty
  friend bool operator==(const Breadcrumb&, const Breadcrumb&) = default;
};

// What a crash left: the signal's name ("SIGSEGV") and a description.
struct Exception {
  std::string type{};
  std::string value{};
  friend bool operator==(const Exception&, const Exception&) = default;
};

struct Event {
  // 32 lower-case hexadecimal digits; made by `capture` when empty.
  std::string eventId{};
  Level level = Level::error;
  std::string message{};
  // Filled from the options when left empty.
  std::string environment{};
  std::string release{};
  Extras extras{};
  Tags tags{};
  std::optional<User> user{};
  std::optional<Exception> exception{};
  // The client's breadcrumbs at the moment of capture are added after these.
  std::vector<Breadcrumb> breadcrumbs{};
  Timestamp timestamp{};  // set by `capture`, if left empty
  friend bool operator==(const Event&, const Event&) = default;
};

// The JSON form of an event as stored in the outbox and sent to the service, and back.
nlohmann::json toJSON(const Event& event);
std::optional<Event> eventFromJSON(const nlohmann::json& json);

// Runs for every event once, before its first delivery attempt, on the client's own thread
// (never inside `capture` and never in a signal handler). It returns the event to send, or
// nothing to drop it. Its result is stored, so a retried event is sent as the hook left it.
using BeforeSend = std::function<std::optional<Event>(Event)>;

// The client's own log lines (dropped events, delivery failures).
using LogSink = std::function<void(Level level, std::string_view message)>;

struct Options {
  // Where events are sent: "http(s)://<public key>@<host>[:port][/<path>]/<project id>". Empty:
  // nothing is sent, and the outbox is bounded.
  std::string dsn;
  std::string release;
  std::string environment;
  // Kept for the set-up's options; this client sends events only, no session updates.
  bool autoSessionTracking = true;
  std::size_t maxBreadcrumbs = 1000;
  BeforeSend beforeSend;
  LogSink log;

  // The outbox; `reportsDirectory(catalog)` gives the usual place.
  std::filesystem::path outboxDirectory;
  // The bound of the outbox while no DSN is set.
  std::size_t maxStoredReports = 50;
  // Delays between delivery attempts of a kept event: first, then doubled up to the maximum.
  std::chrono::milliseconds firstRetryDelay{std::chrono::seconds(30)};
  std::chrono::milliseconds maxRetryDelay{std::chrono::minutes(30)};
  // Leaves a marker on a fatal signal, reported as a crash event at the next start.
  bool handleFatalSignals = true;

  // Seams: the HTTP client (default: the live one) and the queue deliveries run on (default:
  // the global queue).
  std::shared_ptr<http::Client> http;
  std::shared_ptr<dispatch::TaskQueue> queue;
};

// `$XDG_STATE_HOME/<catalog>/reports` ($XDG_STATE_HOME defaults to ~/.local/state).
std::filesystem::path reportsDirectory(std::string_view catalog);

// Where the service takes events for a DSN, and the header that authenticates them; nothing for
// a DSN that cannot be read.
struct Endpoint {
  std::string url;
  http::Header auth;
};
std::optional<Endpoint> endpointFor(std::string_view dsn);

// The delay before attempt `attempt` (1 for the first retry) under the options' delays.
std::chrono::milliseconds retryDelay(const Options& options, unsigned attempt);

// Starts the client (or starts it again with new options). At start it turns a crash marker left
// by the previous run into a crash event, and, with a DSN, sends what the outbox holds.
void start(Options options);
bool isStarted();

// Hands an event to the client, from any thread. Returns the event's id once the event is
// durably in the outbox; nothing when it was not kept (client not started, or the write failed,
// which is logged).
std::optional<std::string> capture(Event event);

// Adds a breadcrumb, from any thread. Breadcrumbs are kept from the first one on, also before the
// client starts; the most recent `maxBreadcrumbs` stay.
void addBreadcrumb(Breadcrumb breadcrumb);
std::vector<Breadcrumb> breadcrumbs();

// Tries to deliver what the outbox holds now, on the calling thread, ignoring the retry delays;
// true when nothing deliverable is left. Without a DSN it answers false at once.
bool flush(std::chrono::milliseconds timeout = std::chrono::seconds(5));

// Stops the client: no further deliveries; the outbox stays for the next start. Breadcrumbs stay.
void close();

// Flushes, then raises a fatal signal: the process ends, and the next start reports the crash.
[[noreturn]] void testCrash();

}  // namespace platform::crashreport
