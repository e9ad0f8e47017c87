// The live operations of the agent: the app's processes through /proc and signals, the app itself
// through unicast calls on the session bus to the checked owner of its name, logging into the
// shared log sink, and the crash client.
//
// Every bus operation runs on the main thread and none of them blocks: the owner of the app's name
// is followed through the bus's owner-change signal, and calls to it are asynchronous. The global
// queue only reads the process table.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QPointer>
#include <QSocketNotifier>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <span>
#include <vector>

#include "agent/AgentBus.h"
#include "agent/AgentReducer.h"
#include "agent/AppLink.h"
#include "agent/Environment.h"
#include "agent/HttpServer.h"
#include "platform/log/LogQueue.h"
#include "agent/PeerCheck.h"
#include "agent/System.h"
#include "architecture/Scheduler.h"
#include "platform/crashreport/CrashReport.h"
#include "platform/log/Log.h"
#include "shared/Config.h"
#include "shared/dbus/BusContract.h"
#include "shared/dbus/BusService.h"
#include "shared/install/DesktopEntry.h"

extern char** environ;

namespace agent {
namespace {

using architecture::Scheduler;
using shared::ConfigKey;
using shared::configValue;

// What the agent needs to know of where it runs, read once: every request would otherwise
// resolve the same links again.
struct Paths {
  std::filesystem::path self;
  std::optional<std::filesystem::path> app;
  std::string appBundle;
  std::string appName;
  std::string agentBundle;
};

const Paths& paths() {
  static const Paths known = [] {
    Paths p;
    p.self = shared::dbus::selfExecutable();
    p.app = installedApp(p.self);
    p.appBundle = configValue(ConfigKey::XCCONFIG_PRODUCT_BUNDLE_IDENTIFIER_MACOS);
    p.appName = configValue(ConfigKey::XCCONFIG_PRODUCT_NAME_MACOS);
    p.agentBundle = configValue(ConfigKey::XCCONFIG_PRODUCT_BUNDLE_IDENTIFIER_MACOS_AGENT);
    return p;
  }();
  return known;
}

// The agent's log: lines go through one queue to the system's sink, written by a thread of its
// own in the order they were queued, and written out at exit and on an ending signal.
platform::log::LogQueue& logQueue() {
  static platform::log::LogQueue& queue =
      *platform::log::queuedSystemSink(configValue(ConfigKey::XCCONFIG_CATALOG_FOLDER_NAME_MACOS), "agent.log");
  return queue;
}

void writeLog(const std::string& subsystem, const std::string& message, platform::log::LogType type) {
  platform::log::Entry entry;
  entry.type = type;
  entry.subsystem = subsystem;
  entry.category = "agent";
  entry.line = message;
  logQueue().write(entry);
}

// The app's processes, the owner of its bus name first. With `fresh`, from a full scan of the
// process table; otherwise the processes found before, checked again (see AppProcesses). It reads
// /proc only, so it may run on any thread; the owner comes from the app link on the main thread.
std::vector<RunningApplication> appProcesses(bool fresh, std::optional<int> owner) {
  static AppProcesses remembered;
  const Paths& p = paths();
  if (!p.app) return {};
  std::optional<unsigned> first;
  if (owner) first = static_cast<unsigned>(*owner);
  return fresh ? runningApplications(*p.app, p.appBundle, first, p.appName)
               : remembered.find(*p.app, p.appBundle, first, p.appName);
}

// A descriptor that becomes readable when the process ends (-1 when the kernel has none).
int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// A file descriptor that closes itself.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// The app link's reach into the session bus and the process table, all on the main thread.
class LivePort final : public AppLink::Port {
 public:
  void call(const std::string& owner, const std::string& url, shared::FlowType flow,
            std::function<void(AppLink::Handed, std::string)> done) override {
    // The checked owner is re-checked cheaply: its process still runs (its pidfd has not fired).
    if (owner_ && owner_->name == owner && owner_->ended) {
      done(AppLink::Handed::ownerGone, "the app's process has ended");
      return;
    }
    auto message = QDBusMessage::createMethodCall(shared::dbus::qs(owner), shared::dbus::qs(shared::dbus::objectPath),
                                                  shared::dbus::qs(paths().appBundle),
                                                  shared::dbus::qs(shared::dbus::method::handleURLRequest));
    message.setArguments({shared::dbus::userInfo({{shared::dbus::key::url, url}, {shared::dbus::key::flowType, shared::rawValue(flow)}})});
    auto* watcher = new QDBusPendingCallWatcher(
        QDBusConnection::sessionBus().asyncCall(message, static_cast<int>(shared::dbus::callTimeout.count())));
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, [done = std::move(done)](QDBusPendingCallWatcher* call) {
      call->deleteLater();
      if (!call->isError()) return done(AppLink::Handed::taken, {});
      const QString name = call->error().name();
      const std::string detail = name.toStdString() + ": " + call->error().message().toStdString();
      if (name == shared::dbus::qs(shared::dbus::notReadyError)) return done(AppLink::Handed::notReady, detail);
      // No reply in time is not an ended app: a busy one answers late, and takes the URL all the same.
      if (name == QLatin1String("org.freedesktop.DBus.Error.NoReply")) return done(AppLink::Handed::unconfirmed, detail);
      if (name == QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown") ||
          name == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner") ||
          name == QLatin1String("org.freedesktop.DBus.Error.Disconnected")) {
        return done(AppLink::Handed::ownerGone, detail);
      }
      done(AppLink::Handed::refused, detail);
    });
  }

  void notifyEnded(const std::string& owner, const std::string& url) override {
    if (owner_ && owner_->name == owner && owner_->ended) return;  // nobody there to tell
    auto message = QDBusMessage::createMethodCall(shared::dbus::qs(owner), shared::dbus::qs(shared::dbus::objectPath),
                                                  shared::dbus::qs(paths().appBundle),
                                                  shared::dbus::qs(shared::dbus::method::urlRequestEnded));
    message.setArguments({shared::dbus::userInfo({{shared::dbus::key::url, url}})});
    // A call with a reply, not a notification: the app checks its caller when it reads the call,
    // which it can only do while this process runs, so the agent's stop waits for these replies
    // (`whenEndsAnswered`). Nothing here blocks on them.
    ++endsInFlight_;
    auto* watcher = new QDBusPendingCallWatcher(
        QDBusConnection::sessionBus().asyncCall(message, static_cast<int>(shared::dbus::callTimeout.count())));
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, [this](QDBusPendingCallWatcher* call) {
      call->deleteLater();
      if (call->isError()) {
        writeLog(paths().agentBundle,
                 "Could not tell the app that a page stopped waiting: " + call->error().name().toStdString() + ": " +
                     call->error().message().toStdString(),
                 platform::log::LogType::error);
      }
      if (--endsInFlight_ > 0) return;
      auto waiting = std::move(whenEndsAnswered_);
      whenEndsAnswered_.clear();
      for (auto& done : waiting) done();
    });
  }

  // Runs `done` once every end told to the app has its reply (or its failure); at once when none
  // is on its way.
  void whenEndsAnswered(std::function<void()> done) {
    if (endsInFlight_ == 0) return done();
    whenEndsAnswered_.push_back(std::move(done));
  }

  void check(const std::string& owner, std::function<void(std::expected<int, std::string>)> done) override {
    auto message = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                                                  QStringLiteral("org.freedesktop.DBus"),
                                                  QStringLiteral("GetConnectionCredentials"));
    message << shared::dbus::qs(owner);
    auto* watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(message));
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, [this, owner, done = std::move(done)](QDBusPendingCallWatcher* call) {
      call->deleteLater();
      if (call->isError()) return done(std::unexpected("cannot read the credentials of " + owner + ": " + call->error().message().toStdString()));
      const auto credentials = shared::dbus::asUserInfo(call->reply().arguments().value(0));
      if (!credentials) return done(std::unexpected("unreadable credentials of " + owner));
      bool haveUid = false;
      bool havePid = false;
      const uint uid = credentials->value(QStringLiteral("UnixUserID")).toUInt(&haveUid);
      const uint pid = credentials->value(QStringLiteral("ProcessID")).toUInt(&havePid);
      if (!haveUid || !havePid) return done(std::unexpected("no user or process for " + owner));
      if (uid != ::getuid()) return done(std::unexpected(owner + " belongs to user " + std::to_string(uid)));
      // Held from before the program is read, so the pidfd names the process that was checked.
      auto process = std::make_shared<Fd>(pidfdOpen(static_cast<pid_t>(pid)));
      const auto program = shared::dbus::processExecutable(pid);
      if (process->fd < 0 || !program || !paths().app || *program != *paths().app) {
        return done(std::unexpected(owner + " runs " + (program ? program->string() : std::string("an unknown program")) +
                                    ", not the installed app"));
      }
      watchOwner(owner, std::move(process));
      ownerPid_ = static_cast<int>(pid);
      done(static_cast<int>(pid));
    });
  }

  std::expected<int, std::string> launch(std::function<void()> endedCallback) override {
    if (!paths().app) return std::unexpected(std::string("The app could not be found."));
    // The session bus starts the app when its activation file names this app: the app then runs
    // in the bus's care, outside the agent's unit, and survives the agent's stop or restart.
    if (shared::activationStartsProgram(paths().appBundle, paths().app->string())) {
      startByBus(paths().appBundle, std::move(endedCallback));
      return 0;  // the bus's child: its process is known once it owns the name
    }
    return startOutsideBus(std::move(endedCallback));
  }

  bool alive(int launched) override {
    // Started by the bus: its answer to the start reports the end.
    if (launched <= 0) return true;
    // The agent's own child (`systemd-run --scope` execs the app in place): it runs until it can
    // be waited for. Looked at without reaping it, which the watcher of its end does.
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(launched), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
    return info.si_pid == 0;
  }

 private:
  // Without activation, the app starts in a scope of its own under the user's service manager
  // when one runs (`systemd-run` execs the app in place, so the process is the app), and as the
  // agent's own child only as a last resort.
  static std::expected<int, std::string> startOutsideBus(std::function<void()> endedCallback) {
    // The URL never goes on the app's command line, where every user could read it: the app
    // starts hidden and is handed the URL over the bus.
    const std::string path = paths().app->string();
    std::vector<std::string> arguments;
    if (userManagerRuns()) arguments = {"/usr/bin/systemd-run", "--user", "--scope", "--quiet", "--collect", "--"};
    arguments.push_back(path);
    for (auto& argument : shared::CommandLineArgument::hidden().arguments()) arguments.push_back(argument);
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (const int error = ::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ); error != 0) {
      return std::unexpected(std::string(std::strerror(error)));
    }
    // One watcher per started app on the main loop, no thread: the pidfd becomes readable when
    // the process ends, and the process is reaped there.
    const int fd = pidfdOpen(pid);
    if (fd < 0) {
      // Without a pidfd the end is seen by polling the exit status on the main queue.
      pollEnd(pid, std::move(endedCallback));
      return static_cast<int>(pid);
    }
    // Owned by the application object, so one still watching when the agent ends goes with it.
    auto* notifier = new QSocketNotifier(fd, QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QObject::destroyed, [fd] { ::close(fd); });
    QObject::connect(notifier, &QSocketNotifier::activated, [notifier, pid, endedCallback = std::move(endedCallback)] {
      notifier->setEnabled(false);
      ::waitpid(pid, nullptr, WNOHANG);
      notifier->deleteLater();
      endedCallback();
    });
    return static_cast<int>(pid);
  }

  // The process of the checked owner while it runs (its pidfd has not fired): the app runs.
 public:
  std::optional<int> runningOwner() const {
    if (!owner_ || owner_->ended) return std::nullopt;
    return ownerPid_;
  }

 private:
  // The user's service manager answers on its private socket (what `systemd-run --user` uses).
  static bool userManagerRuns() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || runtime[0] != '/' || ::access("/usr/bin/systemd-run", X_OK) != 0) return false;
    struct stat st {};
    return ::stat((std::string(runtime) + "/systemd/private").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
  }

  // Asks the bus to start the app's name. The name's owner change then hands the URLs over; a
  // start the bus could not even try falls back to starting the app outside the bus, and one that
  // ended before taking the name ends this start.
  static void startByBus(const std::string& name, std::function<void()> endedCallback) {
    auto message = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                                                  QStringLiteral("org.freedesktop.DBus"),
                                                  QStringLiteral("StartServiceByName"));
    message << shared::dbus::qs(name) << 0u;
    // Longer than the bus's own limit on a start, which answers first.
    constexpr int timeoutMs = 30'000;
    auto* watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(message, timeoutMs));
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished,
                     [endedCallback = std::move(endedCallback)](QDBusPendingCallWatcher* call) mutable {
                       call->deleteLater();
                       if (!call->isError()) return;
                       const QString error = call->error().name();
                       writeLog(paths().agentBundle,
                                "The session bus did not start the app: " + error.toStdString() + ": " +
                                    call->error().message().toStdString(),
                                platform::log::LogType::error);
                       const bool notTried = error == QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown") ||
                                             error == QLatin1String("org.freedesktop.DBus.Error.Spawn.ExecFailed") ||
                                             error == QLatin1String("org.freedesktop.DBus.Error.Spawn.FileInvalid") ||
                                             error == QLatin1String("org.freedesktop.DBus.Error.Spawn.ServiceNotFound") ||
                                             error == QLatin1String("org.freedesktop.DBus.Error.Spawn.NoPermission");
                       if (notTried && startOutsideBus(endedCallback)) return;
                       endedCallback();
                     });
  }

  // The checked owner's process is watched on the main loop: its pidfd becomes readable when it
  // ends, and from then on it counts as ended without a system call per request.
  void watchOwner(const std::string& name, std::shared_ptr<Fd> process) {
    owner_.reset();
    auto watched = std::make_unique<WatchedOwner>();
    watched->name = name;
    watched->process = std::move(process);
    watched->notifier = std::make_unique<QSocketNotifier>(watched->process->fd, QSocketNotifier::Read);
    QObject::connect(watched->notifier.get(), &QSocketNotifier::activated, [entry = watched.get()] {
      entry->notifier->setEnabled(false);
      entry->ended = true;
    });
    owner_ = std::move(watched);
  }
  static void pollEnd(pid_t pid, std::function<void()> endedCallback) {
    Scheduler::main().perform(Scheduler::When::after(0.2), [pid, endedCallback = std::move(endedCallback)]() mutable {
      if (::waitpid(pid, nullptr, WNOHANG) == pid) return endedCallback();
      pollEnd(pid, std::move(endedCallback));
    });
  }

  struct WatchedOwner {
    std::string name;
    std::shared_ptr<Fd> process;
    std::unique_ptr<QSocketNotifier> notifier;  // goes before the descriptor it watches closes
    bool ended = false;
  };
  std::unique_ptr<WatchedOwner> owner_;
  int ownerPid_ = 0;
  int endsInFlight_ = 0;
  std::vector<std::function<void()>> whenEndsAnswered_;
};

const std::shared_ptr<LivePort>& livePort() {
  static const auto port = std::make_shared<LivePort>();
  return port;
}

// Answers the page waiting for `url` as the app would answer it with an error. Posted, so the
// store never receives it inside an action it is still handling.
void failPage(const std::string& url, const std::string& error) {
  Scheduler::main().perform(Scheduler::When::immediately(), [url, error] {
    if (auto* target = AgentBus::shared().responseTarget()) {
      target->handleURLResponseEvent(UserInfo{{std::string(shared::dbus::key::url), url},
                                              {std::string(shared::dbus::key::errorMessage), error}});
    }
  });
}

// The one app link, made on the main thread when the agent starts: it follows the owner of the
// app's name from then on.
AppLink& appLink() {
  static const std::shared_ptr<AppLink> link = [] {
    auto made = AppLink::make(
        livePort(), failPage,
        [](const std::string& line) { writeLog(paths().agentBundle, line, platform::log::LogType::standard); },
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(readRequestTimeout().seconds));
    QDBusConnection bus = QDBusConnection::sessionBus();
    auto* watcher = new QDBusServiceWatcher(shared::dbus::qs(paths().appBundle), bus,
                                            QDBusServiceWatcher::WatchForOwnerChange);
    auto signalled = std::make_shared<bool>(false);
    QObject::connect(watcher, &QDBusServiceWatcher::serviceOwnerChanged,
                     [weak = std::weak_ptr(made), signalled](const QString&, const QString&, const QString& owner) {
                       *signalled = true;
                       if (auto link = weak.lock()) link->ownerChanged(owner.toStdString());
                     });
    // The owner at start; a change signalled before this answer arrives is newer and wins.
    auto message = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                                                  QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetNameOwner"));
    message << shared::dbus::qs(paths().appBundle);
    auto* initial = new QDBusPendingCallWatcher(bus.asyncCall(message));
    QObject::connect(initial, &QDBusPendingCallWatcher::finished,
                     [weak = std::weak_ptr(made), signalled](QDBusPendingCallWatcher* call) {
                       call->deleteLater();
                       auto link = weak.lock();
                       if (!link || *signalled || call->isError()) return;
                       link->ownerChanged(call->reply().arguments().value(0).toString().toStdString());
                     });
    return made;
  }();
  return *link;
}

// Asks for the app's processes. One look at the process table runs at a time, on the global
// queue; whoever asks meanwhile gets the answer of the next look (or of the one running, which is
// as good: the app link keeps a start in flight from being repeated). However many pages arrive
// at once, one worker reads /proc. Called on the main thread.
//
// While the checked owner of the app's name still runs (its pidfd has not fired) and the last
// look found it, the answer is that process as the last look saw it, at once: the app runs, and
// a request for a running app reads neither the process table nor another thread's time.
void lookForApp(const Effect<std::vector<RunningApplication>>::Callback& callback) {
  using Callback = Effect<std::vector<RunningApplication>>::Callback;
  static std::vector<Callback> asking;
  static bool looking = false;
  static std::optional<RunningApplication> lastOwner;
  const auto owner = appLink().ownerPid();
  if (owner && lastOwner && lastOwner->processIdentifier == *owner && livePort()->runningOwner() == owner) {
    callback({*lastOwner});
    return;
  }
  asking.push_back(callback);
  if (looking) return;
  looking = true;
  Scheduler::global().perform(Scheduler::When::immediately(), [owner] {
    auto found = appProcesses(/*fresh=*/false, owner);
    Scheduler::main().perform(Scheduler::When::immediately(), [owner, found = std::move(found)] {
      looking = false;
      lastOwner.reset();
      if (owner && !found.empty() && found.front().processIdentifier == *owner && !found.front().isTerminated) {
        lastOwner = found.front();
      }
      auto waiting = std::move(asking);
      asking.clear();
      for (const auto& answer : waiting) answer(found);
    });
  });
}

}  // namespace

void finishLog() { logQueue().finish(); }

void whenTheAppHasHeardOfEveryEnd(std::function<void()> done) { livePort()->whenEndsAnswered(std::move(done)); }

const ServerEnvironment& ServerEnvironment::live() {
  static const ServerEnvironment environment = makeServerEnvironment([] {
    HttpWebServer::Options options;
    // The agent's own time-out answers first; the server's limit only guards against a store that
    // never runs.
    options.answerLimit = std::chrono::duration_cast<std::chrono::milliseconds>(readRequestTimeout().seconds) +
                          std::chrono::seconds(5);
    // Only our own user's programs are served: on a shared machine another user's browser that
    // reaches this port is refused before anything is read, and finds its own user's agent on
    // the next port.
    // A refusal is logged, a line a minute at most: another user's browser may try often.
    options.admit = [users = std::make_shared<PeerUsers>(),
                     throttle = std::make_shared<LogThrottle>(std::chrono::minutes(1))](int socket) {
      const auto user = users->peerUser(socket);
      if (user == ::getuid()) return true;
      if (auto line = throttle->pass("Refused a connection from " +
                                         (user ? "user " + std::to_string(*user) : std::string("an unknown user")) +
                                         ": the agent serves only its own user.",
                                     std::chrono::steady_clock::now())) {
        writeLog(paths().agentBundle, *line, platform::log::LogType::error);
      }
      return false;
    };
    // What became of each page's request, a line per event: whether the answer reached the
    // page's connection tells a lost answer from a stalled browser. The lines give the path
    // only, never the query, which carries the page's nonce and redirect.
    options.pageEvents = [](const PageEvent& event) {
      writeLog(paths().agentBundle, pageEventLine(event), platform::log::LogType::standard);
    };
    // The loop runs on the main thread's event loop, where the store is: a request reaches the
    // store and its answer reaches the page without changing threads.
    options.watch = [](int descriptor, std::function<void()> step) -> std::function<void()> {
      auto* notifier = new QSocketNotifier(descriptor, QSocketNotifier::Read, QCoreApplication::instance());
      QObject::connect(notifier, &QSocketNotifier::activated, [step = std::move(step)] { step(); });
      return [notifier = QPointer<QSocketNotifier>(notifier)] { delete notifier.data(); };
    };
    return std::make_shared<HttpWebServer>(options);
  }, HandlerThread::main);
  return environment;
}

const LegacyEnvironment& LegacyEnvironment::live() {
  static const LegacyEnvironment environment = [] {
    const std::span<const architecture::Argument> none;
    return LegacyEnvironment{
        Effect<bool>::named(none, "tellAppToContinueHack(_:run:)",
                            [](const Effect<bool>::Callback& callback) {
                              // The app's own processes, found by their executable, not by name;
                              // the process table is read off the main thread.
                              const auto owner = appLink().ownerPid();
                              Scheduler::global().perform(Scheduler::When::immediately(), [owner] {
                                for (const auto& process : appProcesses(/*fresh=*/true, owner)) {
                                  ::kill(static_cast<pid_t>(process.processIdentifier), SIGCONT);
                                }
                              });
                              callback(true);
                            })
            .receive(Scheduler::main(), Scheduler::When::after(3.0)),
        Effect<std::vector<RunningApplication>>::named(
            none, "getRunningApplications(_:run:)",
            [](const Effect<std::vector<RunningApplication>>::Callback& callback) { lookForApp(callback); }),
        [](const std::string& url, shared::FlowType flow) {
          return Effect<Never>::named({url, flow}, "postURL(_:run:)", [url, flow](const auto&) {
            // Handed to the app's name's owner now, or once the name has one.
            appLink().post(url, flow);
          });
        },
        [](const std::string& url) {
          return Effect<Never>::named({url}, "postURLEnded(_:run:)", [url](const auto&) { appLink().ended(url); });
        },
        [](const std::string& bundleIdentifier) {
          return Effect<std::optional<URL>>::named(
              {bundleIdentifier}, "urlForApplication(_:run:)", [](const Effect<std::optional<URL>>::Callback& callback) {
                const auto& path = paths().app;
                callback(path ? std::optional<URL>(fileURL(*path)) : std::nullopt);
              });
        },
        [](const URL& application, const shared::CommandLineArgument& argument) {
          using Output = std::expected<void, Error>;
          return Effect<Output>::named(
                     {application, argument}, "openApplication(_:run:)",
                     [application, argument](const Effect<Output>::Callback& callback) {
                       const auto* payload = argument.urlPayload();
                       std::optional<std::string> url;
                       shared::FlowType flow = shared::FlowType::unknown;
                       if (payload != nullptr) {
                         url = std::get<0>(*payload);
                         flow = std::get<1>(*payload);
                       }
                       const auto path = pathOfFileURL(application);
                       if (!path || !paths().app || *path != *paths().app) {
                         if (url) failPage(*url, std::string(appOpenFailedText));
                         callback(Output(std::unexpected(Error::description("Not the installed app's file URL."))));
                         return;
                       }
                       // One start at a time: a URL that comes while the app starts waits for that
                       // start, and a start that fails answers every URL waiting for it.
                       auto opened = appLink().open(url, flow);
                       callback(opened ? Output() : Output(std::unexpected(Error::description(opened.error()))));
                     })
              .receive(Scheduler::main(), Scheduler::When::immediately());
        },
        [](const AgentBundleID& agent, const std::string& message) {
          return Effect<Never>::named({agent, message}, "log(_:run:)", [agent, message](const auto&) {
            writeLog(agent.rawValue, message, platform::log::LogType::standard);
          });
        },
        Effect<Never>::named(none, "initializeSentry(_:run:)",
                             [](const auto&) {
                               const std::string dsn = configValue(ConfigKey::XCCONFIG_SENTRY_DSN_MACOS);
                               if (dsn.empty()) return;  // no service configured: the client stays off
                               platform::crashreport::Options options;
                               options.dsn = dsn;
                               options.autoSessionTracking = false;
                               options.release = configValue(ConfigKey::XCCONFIG_APP_FULL_VERSION);
                               options.environment = configValue(ConfigKey::XCCONFIG_CHANNEL_NAME);
                               options.outboxDirectory = platform::crashreport::reportsDirectory(
                                   configValue(ConfigKey::XCCONFIG_CATALOG_FOLDER_NAME_MACOS));
                               const std::string agent =
                                   configValue(ConfigKey::XCCONFIG_PRODUCT_BUNDLE_IDENTIFIER_MACOS_AGENT);
                               options.beforeSend = [agent](platform::crashreport::Event event) {
                                 event.extras = {{"bundleIdentifier", agent}};
                                 return std::optional(std::move(event));
                               };
                               platform::crashreport::start(std::move(options));
                             }),
        [](EventTarget* target, const Selector& selector) {
          return Effect<Never>::named({target, selector}, "observeURLSchemeEvents(_:run:)",
                                      [target](const auto&) { AgentBus::shared().setSchemeTarget(target); });
        },
        [](EventTarget* target, const Selector& selector) {
          return Effect<Never>::named({target, selector}, "observeHandleURLResponse(_:run:)",
                                      [target](const auto&) {
                                        AgentBus::shared().setResponseTarget(target);
                                        // From here on the owner of the app's name is followed:
                                        // from the main loop's first turn (or the first URL),
                                        // after the port has opened.
                                        Scheduler::main().perform(Scheduler::When::immediately(), [] { (void)appLink(); });
                                      });
        },
        ServerEnvironment::live()};
  }();
  return environment;
}

}  // namespace agent
