// com.corvane.InstallerHelper: the root daemon that copies a verified app for a verified
// installer, and starts the verified remover when the installer is done with it.
//
// It serves the helper protocol (shared/install/HelperProtocol.h) on a listening Unix socket it
// is handed, one thread per accepted connection. Once the last accepted connection has closed it
// accepts no more, sees through every connection it has already accepted (checked, and served if
// it passes), and returns; whatever still waits in the socket's backlog is left to the next
// helper, which systemd starts for it. A refused connection never counts: it never enters the
// list. Clients are checked on a few threads of their own, never on the one that accepts, each
// within a deadline, so one client can never hold up another.
//
// Any local user can run the signed installer, so the connections served are bounded: a few per
// user and a few dozen in all, each refused beyond that (as is one whose thread cannot be
// started) with a log line; a served connection must bring each next request whole within a
// wait, while a request being served has no bound, and gets a few requests at most. The client
// check filters honest callers only (code inside a genuine client can hide its own loader
// variables), so every request is checked on its own: only the signed app is installed, only the
// signed remover is run, and the remover a caller names is read with that caller's file rights.
// A log line shows a bounded, escaped part of any text a caller chose (shared/install/LogText.h).
//
// The log stays readable whatever local users do: every refusal goes through one limiter keyed by
// the peer's uid, which writes a few lines of each user a second and counts the rest (RefusalLog);
// the helper's start and exit, every served connection, and every install and removal are always
// written.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shared/install/CodeSignature.h"
#include "shared/install/HelperPaths.h"

namespace helper::daemon {

class RefusalLog;

struct HelperEnvironment {
  shared::InstallLog log;
  shared::HelperPaths paths;
  // The key every signature must verify with. The program passes the key the build embeds; only
  // tests of this library pass another.
  std::string trustedPublicKeyPem;
  // The one app this helper installs: its bundle's folder name and its identifier.
  std::string appBundleName;
  std::string appIdentifier;
  // How long the main loop waits between looks at `shouldExit`.
  std::chrono::milliseconds slice{1000};
  // How long removeHelper waits for the remover to stop this process before it serves on.
  std::chrono::milliseconds removeWait{30000};
  // Client checks: how many run at once, how many connections one user may have waiting or under
  // check, and how long a connection may take from its acceptance to the end of its check.
  std::size_t clientChecks = 4;
  std::size_t clientChecksPerUser = 2;
  std::chrono::milliseconds clientCheckTime{20000};
  // Connections served at once: of one user, and of all users together.
  std::size_t connectionsPerUser = 2;
  std::size_t connections = 32;
  // How long a served connection may take to bring its next request, whole (from its admission,
  // and from the end of each request); a request being served is never cut off. A reply the client
  // does not take within it ends the connection too.
  std::chrono::milliseconds requestWait{30000};
  // How many requests one connection may make (the installer makes two): the next one closes it.
  std::size_t requestsPerConnection = 4;
  // Builds with test hooks only: the Nth serving thread (counted from 1) fails to start, as it
  // does when the process has reached its task limit. 0: none fails.
  std::size_t failThreadStart = 0;
};

// Who is on the other end of a connection: the user and group the kernel recorded when it
// connected.
struct Caller {
  uid_t user;
  gid_t group;
};

class PrivilegedHelper {
 public:
  explicit PrivilegedHelper(HelperEnvironment environment);
  ~PrivilegedHelper();
  PrivilegedHelper(const PrivilegedHelper&) = delete;
  PrivilegedHelper& operator=(const PrivilegedHelper&) = delete;

  // Logs "Installer helper started", accepts and serves connections on `listenFd` until the last
  // accepted connection has closed; then accepts no more, serves those it has accepted to their
  // end (each still in line or under check is checked first), writes the refusals it counted but
  // did not write, logs "Installer helper exiting" and returns 0.
  int run(int listenFd);

  // Whether the process on the other end of `connection` may use the helper: the installer
  // bundle "com.corvane.installer.macos", signed with the trusted key, running as signed, neither
  // traced nor started preloaded (which code inside a genuine client can hide: this filters honest
  // callers only). Logs "Verifying client signature" for a client that passes, and "Connection
  // refused: <reason>" (through the refusal limiter) for one that does not. Gives up with
  // "Connection refused: client check timed out" once `deadline` has passed.
  bool verifyClient(int connection);
  bool verifyClient(int connection, std::chrono::steady_clock::time_point deadline);

  // Installs the app bundle at `path` for all users; true when the new copy is in place.
  bool installApp(const std::string& path);

  // Starts the remover carried by the installer bundle at `path` from a sealed in-memory copy of
  // it, once that copy's signature checks out, and waits (at most `removeWait`) for it to stop
  // this process. The remover and its signature are looked up, opened and read with `caller`'s
  // user and group and no supplementary group: root reads nothing there that the caller could
  // not. The remover itself runs as root.
  void removeHelper(const std::string& path, Caller caller);

  // The connection list: an accepted connection enters it; its end takes it out, and the list's
  // last end sets `shouldExit`. Ending an unknown connection changes nothing.
  void connectionAccepted(std::uint64_t id);
  void connectionInvalidated(std::uint64_t id);
  bool shouldExit() const { return shouldExit_.load(); }

  // The reasons logged for a connection beyond the bounds on served connections.
  static constexpr const char* kTooManyOfOneUser = "too many connections of one user";
  static constexpr const char* kTooMany = "too many connections";

 private:
  // A serving thread, and the user its connection belongs to.
  struct Served {
    std::thread thread;
    uid_t user;
  };

  void log(shared::InstallLogType type, const std::string& text) const;
  // Logs "Connection refused: <reason>" for a connection of `user`, within the limiter's bounds.
  void refuse(uid_t user, const std::string& reason);
  void serve(int connection, std::uint64_t id);
  // Waits until no connection is served any more.
  void waitUntilNoneServed();
  // Takes a connection whose client passed its check into the list and serves it, unless the
  // bounds on served connections refuse it or its thread cannot be started.
  void admit(int connection);
  // Why one more connection of `user` may not be served now, or nothing. Called with the mutex.
  const char* servingRefusal(uid_t user) const;
  // Takes a connection out of the list; the list's last end sets `shouldExit`. With the mutex.
  void endConnection(std::uint64_t id);
  // Joins the serving threads that have finished, and collects removers that outlived their wait.
  void reap();

  HelperEnvironment environment_;
  std::unique_ptr<RefusalLog> refusals_;
  std::mutex mutex_;
  std::vector<std::uint64_t> connections_;
  std::map<std::uint64_t, Served> served_;  // running or finished, until reaped
  std::map<uid_t, std::size_t> servedPerUser_;  // running only
  std::size_t servedCount_ = 0;                 // running only
  std::vector<std::uint64_t> finished_;         // in served_, to be joined
  std::vector<pid_t> strayRemovers_;
  [[maybe_unused]] std::size_t threadStarts_ = 0;  // serving threads started (test hooks)
  std::condition_variable servedEnded_;
  std::atomic<bool> shouldExit_{false};
  std::uint64_t nextId_ = 1;
};

}  // namespace helper::daemon
