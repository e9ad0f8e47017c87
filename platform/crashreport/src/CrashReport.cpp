/*
 * Keeps captured events as files and sends them from there, so an accepted event outlives the
 * process that made it. `capture` scrubs the event, adds the breadcrumbs held in the process-wide
 * `Hub` and hands it to the current `Client`, which writes a `.event` file and asks for a delivery
 * pass. The pass runs the before-send hook, rewrites the event as `.report` and posts it; the
 * answer decides whether the file is removed, kept for a retry or set aside. Events need `start`
 * first, while breadcrumbs are taken before it too.
 */
#include "platform/crashreport/CrashReport.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>

#include <fmt/format.h>

#include "FatalSignals.h"
#include "platform/crashreport/Outbox.h"
#include "platform/crashreport/Redaction.h"
#include "platform/dispatch/Queues.h"
#include "platform/dispatch/TaskQueue.h"

namespace platform::crashreport {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

constexpr std::string_view kCapturedSuffix = ".event";   // captured; the before-send hook has not run
constexpr std::string_view kReadySuffix = ".report";     // as the hook left it, ready to send
// The name carries neither outbox suffix, so listings of waiting reports do not pick the folder
// up.
constexpr std::string_view kSetAsideFolder = "set-aside";

// The order must follow `Level`: `toString` indexes this table with the enum's value and
// `levelFromString` casts the index back, so "warning" at index 2 is `Level::warning`.
constexpr std::string_view kLevelNames[] = {"debug", "info", "warning", "error", "fatal"};

// Seconds since the epoch with millisecond precision, as events carry their times.
double toSeconds(Timestamp time) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
  return static_cast<double>(ms) / 1000.0;
}
Timestamp fromSeconds(double seconds) {
  // Rounds instead of truncating, because a product such as 1.234 * 1000.0 may land just below
  // 1234 and would otherwise lose a millisecond on the way back from JSON.
  return Timestamp(std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(seconds * 1000.0))));
}
Timestamp nowToMilliseconds() {
  // Cut to milliseconds because that is all `toSeconds` stores; an event read back from its file
  // then carries the same time as the one captured.
  return std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
}

json breadcrumbToJSON(const Breadcrumb& b) {
  json out = {{"timestamp", toSeconds(b.timestamp)}, {"level", toString(b.level)}};
  if (!b.category.empty()) out["category"] = b.category;
  if (!b.message.empty()) out["message"] = b.message;
  if (!b.type.empty()) out["type"] = b.type;
  if (!b.data.empty()) out["data"] = json(b.data);
  return out;
}

std::optional<Breadcrumb> breadcrumbFromJSON(const json& in) {
  if (!in.is_object()) return std::nullopt;
  Breadcrumb b;
  // An unknown level name leaves the default `info` in place, so the breadcrumb is still used.
  if (auto level = levelFromString(in.value("level", "info"))) b.level = *level;
  b.category = in.value("category", "");
  b.message = in.value("message", "");
  b.type = in.value("type", "");
  if (auto it = in.find("timestamp"); it != in.end() && it->is_number()) b.timestamp = fromSeconds(it->get<double>());
  if (auto it = in.find("data"); it != in.end() && it->is_object()) {
    for (const auto& [key, value] : it->items()) b.data[key] = value;
  }
  return b;
}

std::string fileKey(const Event& event) { return outbox::orderedName(event.eventId); }

// Takes what lies between the first dash and the last dot: "17-ab.event" gives "ab", and an id
// with dashes of its own stays whole. A name without that shape, such as one with no dash, is
// returned unchanged so that log lines still have something to show.
std::string idOfFileName(std::string_view name) {
  const auto dash = name.find('-');
  const auto dot = name.rfind('.');
  if (dash == std::string_view::npos || dot == std::string_view::npos || dot < dash) return std::string(name);
  return std::string(name.substr(dash + 1, dot - dash - 1));
}

// True for 503 or 302, false for 404. A 2xx also gives false, so `send` has to test for success
// first; otherwise a delivered report would be set aside as refused.
bool isKeptStatus(long status) {
  // Worth trying again later: the service was busy or failing, or asked us to slow down.
  return status == 408 || status == 429 || status >= 500 || status < 200 || (status >= 300 && status < 400);
}

// An exclusive advisory lock on a file, taken without waiting.
class OutboxLock {
 public:
  // Does not follow a link at the lock's path: the open fails and the lock counts as not held.
  // Close-on-exec keeps a program started meanwhile from inheriting the descriptor and holding the
  // lock longer than this object does.
  explicit OutboxLock(const fs::path& path)
      : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)) {
    held_ = fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) == 0;
  }
  ~OutboxLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }
  // A copy would close the same descriptor a second time, and the first close would already have
  // given up the lock.
  OutboxLock(const OutboxLock&) = delete;
  OutboxLock& operator=(const OutboxLock&) = delete;
  bool held() const { return held_; }

 private:
  int fd_;
  bool held_ = false;
};

// ---- The client of one start ----

class Client : public std::enable_shared_from_this<Client> {
 public:
  // Touches neither the disk nor the queue. That waits for `begin`, because `weak_from_this` works
  // only once a `shared_ptr` owns the client. A DSN that cannot be read leaves `endpoint_` empty,
  // and the client then behaves as if none were set: nothing is sent and the outbox is bounded.
  explicit Client(Options options) : options_(std::move(options)) {
    if (!options_.http) options_.http = http::liveClient();
    if (!options_.queue) options_.queue = dispatch::globalQueue();
    if (!options_.dsn.empty()) {
      endpoint_ = endpointFor(options_.dsn);
      if (!endpoint_) log(Level::error, fmt::format("Crash reports stay on disk: the DSN cannot be read"));
    }
  }

  void begin() {
    if (auto error = outbox::makePrivateDirectory(options_.outboxDirectory)) {
      log(Level::error, *error);
      return;
    }
    // Must come before the marker is adopted, since `store` refuses events until the client is
    // ready. When the folder could not be made, this stays false and both `store` and `deliver`
    // turn callers away.
    ready_ = true;
    // The old marker is taken up before the handlers are given the same path, so what the previous
    // run left is not mixed up with a crash of this one.
    adoptCrashMarker();
    if (options_.handleFatalSignals) {
      installFatalSignalHandlers(options_.outboxDirectory / kCrashMarkerName, options_.release, options_.environment);
    }
    // `store` already trims, but nothing may have been stored in this start, and an earlier one
    // may have left more files than the present bound allows.
    enforceBound();
    if (endpoint_) scheduleDelivery();
  }

  void end() {
    // Set before waiting, so a running pass stops at its next file instead of working through the
    // whole outbox while the caller is blocked.
    closed_.store(true);
    if (options_.handleFatalSignals) removeFatalSignalHandlers();
    // Wait for a delivery pass still running on the queue.
    std::lock_guard lock(deliveryMutex_);
  }

  const Options& options() const { return options_; }

  // Fills the gaps in the event and writes it to disk before answering, so a returned id stands
  // for a stored file. The client's breadcrumbs go after the event's own. Delivery is only asked
  // for here, so the caller does not wait for the network.
  std::optional<std::string> store(Event event, std::vector<Breadcrumb> crumbs) {
    if (!ready_) return std::nullopt;
    if (event.eventId.empty()) event.eventId = outbox::newEventId();
    if (event.timestamp == Timestamp{}) event.timestamp = nowToMilliseconds();
    if (event.environment.empty()) event.environment = options_.environment;
    if (event.release.empty()) event.release = options_.release;
    event.breadcrumbs.insert(event.breadcrumbs.end(), std::make_move_iterator(crumbs.begin()),
                             std::make_move_iterator(crumbs.end()));
    const std::string name = fileKey(event) + std::string(kCapturedSuffix);
    if (auto error = outbox::writeAtomically(options_.outboxDirectory, name, toJSON(event).dump())) {
      log(Level::error, fmt::format("Could not keep crash report {}: {}", event.eventId, *error));
      return std::nullopt;
    }
    enforceBound();
    if (endpoint_) scheduleDelivery();
    return event.eventId;
  }

  // One pass over the outbox; true when nothing deliverable is left.
  bool deliver(std::chrono::steady_clock::time_point deadline) {
    // Called by queued passes and directly by `flush`, which is how a flush gets round the retry
    // delay. The lock below keeps the two from working on the same files at once.
    if (!endpoint_ || !ready_) return false;
    std::lock_guard lock(deliveryMutex_);
    // Another program may share the outbox (the app and its agent): one sends at a time, and a
    // pass that finds the other sending leaves the files to it.
    OutboxLock outboxLock(options_.outboxDirectory / ".deliver.lock");
    if (!outboxLock.held()) return false;
    for (const auto& name : outbox::listBySuffix(options_.outboxDirectory, {kCapturedSuffix, kReadySuffix})) {
      if (closed_.load()) return false;
      // The deadline is looked at between files; within one file, `send` shortens the request's
      // timeout to what is left.
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::optional<std::string> readyName = name;
      if (name.ends_with(kCapturedSuffix)) readyName = prepare(name);
      // Dropped, unreadable or not rewritten: this event has nothing to send now, and the ones
      // after it still get their turn.
      if (!readyName) continue;
      // One report the service could not take ends the pass, as the next would most likely meet
      // the same trouble. A refused report does not: `send` sets it aside and answers true.
      if (!send(*readyName, deadline)) return false;
    }
    return true;
  }

 private:
  void log(Level level, const std::string& message) const {
    if (options_.log) options_.log(level, message);
  }

  // At least one, since a bound of zero would delete each report right after `store` had written
  // it.
  std::size_t maxStored() const { return std::max<std::size_t>(options_.maxStoredReports, 1); }

  // Without a DSN nothing ever leaves, so the outbox keeps only the newest reports.
  void enforceBound() {
    if (endpoint_ || !ready_) return;
    std::lock_guard lock(boundMutex_);
    // Both suffixes count towards the bound, so reports already prepared under an earlier DSN take
    // up room as well.
    auto names = outbox::listBySuffix(options_.outboxDirectory, {kCapturedSuffix, kReadySuffix});
    // Names come sorted oldest first, so the front of the list goes. With 53 files and a bound of
    // 50, indexes 0, 1 and 2 are removed. Adding on the left avoids `size() - maxStored()`, which
    // would wrap round to a huge number when there are fewer files than the bound.
    for (std::size_t i = 0; i + maxStored() < names.size(); ++i) {
      if (::unlink((options_.outboxDirectory / names[i]).c_str()) == 0) {
        log(Level::warning, fmt::format("Dropped crash report {}: the outbox keeps at most {} reports",
                                        idOfFileName(names[i]), maxStored()));
      }
    }
  }

  void scheduleDelivery() {
    // One pass at a time is enough: a pass sees every file present when it starts, and a capture
    // during a pass asks for another.
    if (waitingForRetry_.load()) return;
    // `exchange` returns the former value, so of several threads asking at once just one posts the
    // task.
    if (passQueued_.exchange(true)) return;
    // The task holds a weak pointer so that work waiting in the queue does not keep a replaced or
    // closed client alive.
    std::weak_ptr<Client> weak = weak_from_this();
    options_.queue->post([weak] {
      if (auto self = weak.lock()) self->runQueuedPass();
    });
  }

  void runQueuedPass() {
    // Cleared before the outbox is listed. If it were cleared afterwards, an event stored after
    // the listing would find the flag still set, post nothing, and wait for some later capture or
    // start.
    passQueued_.store(false);
    if (closed_.load()) return;
    // No deadline for the pass as a whole; `send` still limits each request to 30 seconds.
    deliver(std::chrono::steady_clock::time_point::max());
  }

  void scheduleRetry() {
    // One retry waits at a time. A failed `flush` during the wait returns here, before the counter
    // goes up, so it does not lengthen the delays. While the flag is set, `scheduleDelivery` also
    // holds back, and new events go out with the retry.
    if (waitingForRetry_.exchange(true)) return;
    const unsigned attempt = ++failedPasses_;
    const auto delay = retryDelay(options_, attempt);
    log(Level::info, fmt::format("Crash reports kept; next attempt in {} s", delay.count() / 1000.0));
    std::weak_ptr<Client> weak = weak_from_this();
    options_.queue->postAfter(delay, [weak] {
      if (auto self = weak.lock()) {
        // Cleared before the pass, so that a pass failing again can schedule the next attempt.
        self->waitingForRetry_.store(false);
        self->runQueuedPass();
      }
    });
  }

  // Runs the before-send hook on a captured event and stores the result, ready to send. Returns
  // the ready file's name, or nothing when the event was dropped or set aside.
  std::optional<std::string> prepare(const std::string& name) {
    // Expects a name ending in `.event`, whose length is cut off below to form the new name.
    const fs::path path = options_.outboxDirectory / name;
    auto event = readEvent(path);
    if (!event) {
      setAside(name, "it cannot be read");
      return std::nullopt;
    }
    if (options_.beforeSend) {
      event = options_.beforeSend(std::move(*event));
      if (!event) {
        ::unlink(path.c_str());
        log(Level::info, fmt::format("Crash report {} dropped before sending", idOfFileName(name)));
        return std::nullopt;
      }
    }
    // Keeps the stem, so "17-ab.event" becomes "17-ab.report" and holds its place in the order.
    // The new file is written before the old one is removed, so a crash between the two steps
    // leaves at least one copy.
    const std::string readyName = name.substr(0, name.size() - kCapturedSuffix.size()) + std::string(kReadySuffix);
    if (auto error = outbox::writeAtomically(options_.outboxDirectory, readyName, toJSON(*event).dump())) {
      log(Level::error, *error);
      return std::nullopt;
    }
    ::unlink(path.c_str());
    return readyName;
  }

  // Sends one ready file; false when the service could not take it now (the pass stops).
  bool send(const std::string& name, std::chrono::steady_clock::time_point deadline) {
    const fs::path path = options_.outboxDirectory / name;
    auto body = outbox::readWhole(path);
    if (!body) {
      // A missing file is no failure, because something else may have removed it since the
      // listing. Only a file that is there but unusable is moved away, so that it does not come up
      // again in each pass.
      if (body.error() != outbox::ReadFailure::missing) setAside(name, "it cannot be read");
      return true;  // else gone meanwhile
    }
    auto request = http::Request::post(endpoint_->url, std::move(*body),
                                       {endpoint_->auth, {"Content-Type", "application/json"}});
    // Never past the caller's deadline (a flush before a test crash waits only so long).
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // With 5 seconds left the request gets 5 seconds, and with no deadline it gets 30. The lower
    // end matters when the time ran out after the check in `deliver`: a zero or negative rest
    // becomes 1 ms.
    request.timeout = std::clamp(left, std::chrono::milliseconds(1), std::chrono::milliseconds(30'000));
    request.connectTimeout = std::min(request.connectTimeout, request.timeout);
    const auto response = options_.http->send(request);
    const std::string id = idOfFileName(name);
    if (!response) {
      log(Level::warning, fmt::format("Crash report {} kept: {} ({})", id, response.error().message,
                                      http::toString(response.error().kind)));
      scheduleRetry();
      return false;
    }
    if (response->isSuccess()) {
      ::unlink(path.c_str());
      // The service works again, so the next outage starts over from the first, short delay.
      failedPasses_ = 0;
      return true;
    }
    if (isKeptStatus(response->status)) {
      log(Level::warning, fmt::format("Crash report {} kept: the service answered {}", id, response->status));
      scheduleRetry();
      return false;
    }
    // Another attempt would send the same bytes, so the report leaves the queue but stays on disk.
    // The pass goes on with the next file.
    setAside(name, fmt::format("the service refused it with {}", response->status));
    return true;
  }

  void setAside(const std::string& name, const std::string& why) {
    const fs::path folder = options_.outboxDirectory / kSetAsideFolder;
    if (auto error = outbox::makePrivateDirectory(folder)) {
      log(Level::error, *error);
      return;
    }
    std::error_code error;
    // The file keeps its name in the new folder, so the id given in the log line can still be
    // found there.
    fs::rename(options_.outboxDirectory / name, folder / name, error);
    log(Level::error, fmt::format("Crash report {} set aside: {}", idOfFileName(name), why));
  }

  static std::optional<Event> readEvent(const fs::path& path) {
    auto text = outbox::readWhole(path);
    if (!text) return std::nullopt;
    // The last argument turns parse exceptions off; broken text gives a discarded value, which the
    // next line tests for.
    const json parsed = json::parse(*text, nullptr, false);
    if (parsed.is_discarded()) return std::nullopt;
    return eventFromJSON(parsed);
  }

  // A marker left by a fatal signal in the previous run becomes a crash event, kept before the
  // marker is removed.
  void adoptCrashMarker() {
    const fs::path marker = options_.outboxDirectory / kCrashMarkerName;
    auto text = outbox::readWhole(marker);
    if (!text) {
      // Anything but a readable file in the marker's place goes, so a crash can write a new one.
      if (text.error() != outbox::ReadFailure::missing) setAside(std::string(kCrashMarkerName), "the crash marker cannot be read");
      return;
    }
    auto event = crashEventFromMarker(*text);
    if (!event) {
      setAside(std::string(kCrashMarkerName), "the crash marker cannot be read");
      return;
    }
    // No breadcrumbs are passed: those in the hub belong to this run, not to the one that crashed.
    if (store(std::move(*event), {})) ::unlink(marker.c_str());
  }

  Options options_;
  // Decides how the outbox is run: with a value, files are delivered and not bounded; without one,
  // they are bounded and not delivered.
  std::optional<Endpoint> endpoint_;
  // A plain bool is enough because `begin` sets it once, before it queues a pass and before
  // `start` publishes the client to other threads.
  bool ready_ = false;
  std::atomic<bool> closed_{false};
  std::atomic<bool> passQueued_{false};
  std::atomic<bool> waitingForRetry_{false};
  // Failed passes since the last accepted report; `retryDelay` takes it as the attempt number.
  std::atomic<unsigned> failedPasses_{0};
  // Held for a whole pass. `end` takes it just to wait until that pass is over.
  std::mutex deliveryMutex_;
  // Keeps two captures from listing and trimming the outbox at the same time.
  std::mutex boundMutex_;
};

// ---- The process's one client and its breadcrumbs ----

struct Hub {
  // Guards the three fields below. It is held for short copies and moves, not while files are
  // written or reports sent.
  std::mutex mutex;
  std::shared_ptr<Client> client;
  std::deque<Breadcrumb> breadcrumbs;
  std::size_t maxBreadcrumbs = 1000;

  // Returns a counted pointer, so the client stays alive for the caller even if `close` or `start`
  // drops it from the hub right afterwards.
  std::shared_ptr<Client> current() {
    std::lock_guard lock(mutex);
    return client;
  }
};

Hub& hub() {
  static Hub* instance = new Hub();  // never destroyed: captures may run while the process exits
  return *instance;
}

}  // namespace

std::string_view toString(Level level) { return kLevelNames[static_cast<int>(level)]; }

std::optional<Level> levelFromString(std::string_view text) {
  for (int i = 0; i < 5; ++i) {
    if (kLevelNames[i] == text) return static_cast<Level>(i);
  }
  return std::nullopt;
}

// Leaves out empty fields, and `eventFromJSON` reads an absent field as empty, so the two must
// change together. Reports already waiting in an outbox are read back through the same names.
json toJSON(const Event& event) {
  json out = {{"event_id", event.eventId},
              {"timestamp", toSeconds(event.timestamp)},
              {"level", toString(event.level)},
              {"platform", "native"}};
  if (!event.message.empty()) out["message"] = {{"formatted", event.message}};
  if (!event.environment.empty()) out["environment"] = event.environment;
  if (!event.release.empty()) out["release"] = event.release;
  if (!event.extras.empty()) out["extra"] = json(event.extras);
  if (!event.tags.empty()) out["tags"] = json(event.tags);
  if (event.user) {
    // Starts as an object so that a user with no filled field is stored as `{}` and comes back as
    // a present user, not as none.
    json user = json::object();
    if (!event.user->id.empty()) user["id"] = event.user->id;
    if (!event.user->email.empty()) user["email"] = event.user->email;
    if (!event.user->username.empty()) user["username"] = event.user->username;
    out["user"] = std::move(user);
  }
  if (event.exception) {
    // The exception is wrapped in a list of one, and `eventFromJSON` reads back the first entry.
    out["exception"] = {{"values", json::array({{{"type", event.exception->type}, {"value", event.exception->value}}})}};
  }
  if (!event.breadcrumbs.empty()) {
    json values = json::array();
    for (const auto& b : event.breadcrumbs) values.push_back(breadcrumbToJSON(b));
    out["breadcrumbs"] = {{"values", std::move(values)}};
  }
  return out;
}

std::optional<Event> eventFromJSON(const json& in) {
  if (!in.is_object()) return std::nullopt;
  auto id = in.find("event_id");
  // The id is the one field an event cannot do without; `prepare` sets a file without it aside.
  if (id == in.end() || !id->is_string()) return std::nullopt;
  Event event;
  event.eventId = id->get<std::string>();
  if (auto level = levelFromString(in.value("level", "error"))) event.level = *level;
  if (auto it = in.find("timestamp"); it != in.end() && it->is_number()) event.timestamp = fromSeconds(it->get<double>());
  if (auto it = in.find("message"); it != in.end() && it->is_object()) event.message = it->value("formatted", "");
  event.environment = in.value("environment", "");
  event.release = in.value("release", "");
  if (auto it = in.find("extra"); it != in.end() && it->is_object()) {
    for (const auto& [key, value] : it->items()) event.extras[key] = value;
  }
  if (auto it = in.find("tags"); it != in.end() && it->is_object()) {
    for (const auto& [key, value] : it->items()) {
      if (value.is_string()) event.tags[key] = value.get<std::string>();
    }
  }
  if (auto it = in.find("user"); it != in.end() && it->is_object()) {
    event.user = User{it->value("id", ""), it->value("email", ""), it->value("username", "")};
  }
  if (auto it = in.find("exception"); it != in.end() && it->is_object()) {
    const auto values = it->find("values");
    if (values != it->end() && values->is_array() && !values->empty() && values->front().is_object()) {
      event.exception = Exception{values->front().value("type", ""), values->front().value("value", "")};
    }
  }
  if (auto it = in.find("breadcrumbs"); it != in.end() && it->is_object()) {
    const auto values = it->find("values");
    if (values != it->end() && values->is_array()) {
      for (const auto& item : *values) {
        if (auto b = breadcrumbFromJSON(item)) event.breadcrumbs.push_back(std::move(*b));
      }
    }
  }
  return event;
}

fs::path reportsDirectory(std::string_view catalog) { return outbox::stateHome() / catalog / "reports"; }

std::optional<Endpoint> endpointFor(std::string_view dsn) {
  // scheme://key@host[:port][/path]/project
  const auto schemeEnd = dsn.find("://");
  if (schemeEnd == std::string_view::npos) return std::nullopt;
  const std::string_view scheme = dsn.substr(0, schemeEnd);
  if (scheme != "http" && scheme != "https") return std::nullopt;
  std::string_view rest = dsn.substr(schemeEnd + 3);
  const auto at = rest.find('@');
  const auto firstSlash = rest.find('/');
  // The '@' has to stand before the first slash, or it belongs to the path and the DSN has no key.
  // At position 0 there is no key either.
  if (at == std::string_view::npos || at == 0 || (firstSlash != std::string_view::npos && at > firstSlash)) {
    return std::nullopt;
  }
  std::string_view key = rest.substr(0, at);
  // For a DSN with "key:secret" before the '@', only the part before the colon is used.
  if (const auto colon = key.find(':'); colon != std::string_view::npos) key = key.substr(0, colon);
  rest = rest.substr(at + 1);
  while (rest.ends_with('/')) rest.remove_suffix(1);
  // Trailing slashes are gone by now, so `h:81/sub/42/` splits into `h:81/sub` and project `42`,
  // and the address ends in `h:81/sub/api/42/store/`. A host alone, with or without a slash, has
  // no project and is turned down.
  const auto lastSlash = rest.rfind('/');
  if (lastSlash == std::string_view::npos || lastSlash == 0) return std::nullopt;
  const std::string_view hostAndPath = rest.substr(0, lastSlash);
  const std::string_view project = rest.substr(lastSlash + 1);
  // The key can still be empty here: with ":x" before the '@', nothing is left once the colon and
  // what follows are cut.
  if (project.empty() || key.empty()) return std::nullopt;
  Endpoint endpoint;
  endpoint.url = fmt::format("{}://{}/api/{}/store/", scheme, hostAndPath, project);
  endpoint.auth = http::Header{"X-Report-Auth", fmt::format("Report version=1, key={}", key)};
  return endpoint;
}

std::chrono::milliseconds retryDelay(const Options& options, unsigned attempt) {
  // Starts from at least 1 ms, since doubling zero would never grow.
  auto delay = std::max(options.firstRetryDelay, std::chrono::milliseconds(1));
  // With the default options the attempts wait 30, 60, 120, 240, 480 and 960 s; the seventh
  // reaches 1920 s and is cut to 1800. Stopping at the maximum also keeps a large attempt number
  // from overflowing the delay.
  for (unsigned i = 1; i < attempt && delay < options.maxRetryDelay; ++i) delay *= 2;
  // If the maximum is set below the first delay, the first delay wins.
  return std::min(delay, std::max(options.maxRetryDelay, options.firstRetryDelay));
}

void start(Options options) {
  auto& h = hub();
  if (options.outboxDirectory.empty()) {
    if (options.log) options.log(Level::error, "Crash reports cannot be kept: no outbox folder");
  }
  std::shared_ptr<Client> previous;
  {
    std::lock_guard lock(h.mutex);
    // Moving the pointer out leaves the hub without a client, so captures until the new one is in
    // place return nothing.
    previous = std::move(h.client);
    h.maxBreadcrumbs = options.maxBreadcrumbs;
    while (h.breadcrumbs.size() > h.maxBreadcrumbs) h.breadcrumbs.pop_front();
  }
  // Done without the hub's mutex, because `end` waits for a running pass, and a hook or log sink
  // in that pass may itself add a breadcrumb, which needs the mutex. It also comes before the new
  // client's `begin`, so the old handlers are removed before new ones are installed.
  if (previous) previous->end();
  auto client = std::make_shared<Client>(std::move(options));
  // Without a folder the client is still put in place but never becomes ready: `isStarted` answers
  // true while `capture` returns nothing.
  if (!client->options().outboxDirectory.empty()) client->begin();
  std::lock_guard lock(h.mutex);
  h.client = std::move(client);
}

bool isStarted() { return hub().current() != nullptr; }

namespace {

// Every text inside a JSON value, scrubbed in place.
void redactValue(Value& value) {
  if (value.is_string()) {
    value = redacted(value.get<std::string>());
  } else if (value.is_structured()) {
    // Goes down through arrays and objects; numbers, booleans and null are left alone. In `{"a":
    // ["x", 1]}` the text x is scrubbed and the 1 stays.
    for (auto& item : value) redactValue(item);
  }
}

}  // namespace

std::optional<std::string> capture(Event event) {
  auto& h = hub();
  std::shared_ptr<Client> client;
  std::vector<Breadcrumb> crumbs;
  {
    std::lock_guard lock(h.mutex);
    client = h.client;
    if (!client) return std::nullopt;
    // Copied, so the scrubbing below works outside the lock and leaves the hub's own breadcrumbs
    // as they were added. As it happens at capture, a profile remembered after a breadcrumb was
    // added is still replaced in the report.
    crumbs.assign(h.breadcrumbs.begin(), h.breadcrumbs.end());
  }
  // Nothing of the person's profiles leaves in a report: only keyed tags of their handles.
  event.message = redacted(event.message);
  for (auto& [key, value] : event.extras) redactValue(value);
  if (event.exception) event.exception->value = redacted(event.exception->value);
  for (auto* list : {&event.breadcrumbs, &crumbs}) {
    for (auto& crumb : *list) {
      crumb.message = redacted(crumb.message);
      for (auto& [key, value] : crumb.data) redactValue(value);
    }
  }
  return client->store(std::move(event), std::move(crumbs));
}

void addBreadcrumb(Breadcrumb breadcrumb) {
  if (breadcrumb.timestamp == Timestamp{}) breadcrumb.timestamp = nowToMilliseconds();
  auto& h = hub();
  std::lock_guard lock(h.mutex);
  // Needed before the next line: with a limit of zero, the size test would hold for an empty
  // deque, and `pop_front` on that is undefined.
  if (h.maxBreadcrumbs == 0) return;
  if (h.breadcrumbs.size() >= h.maxBreadcrumbs) h.breadcrumbs.pop_front();
  h.breadcrumbs.push_back(std::move(breadcrumb));
}

std::vector<Breadcrumb> breadcrumbs() {
  auto& h = hub();
  std::lock_guard lock(h.mutex);
  return {h.breadcrumbs.begin(), h.breadcrumbs.end()};
}

bool flush(std::chrono::milliseconds timeout) {
  auto client = hub().current();
  if (!client) return false;
  return client->deliver(std::chrono::steady_clock::now() + timeout);
}

void close() {
  std::shared_ptr<Client> client;
  {
    auto& h = hub();
    std::lock_guard lock(h.mutex);
    // Takes the client out under the lock and ends it outside, for the same reason as in `start`.
    // The breadcrumbs are not touched.
    client = std::move(h.client);
  }
  if (client) client->end();
}

void testCrash() {
  // Sends what is waiting first; the crash raised below is reported by the next start, from the
  // marker.
  flush(std::chrono::seconds(5));
  std::raise(SIGSEGV);
  std::abort();  // only reached when the signal was ignored
}

}  // namespace platform::crashreport
