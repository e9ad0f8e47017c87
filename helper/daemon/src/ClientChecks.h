// The line of connections waiting for their client check, away from the accept loop.
//
// Checking a client reads files its user chose and hashes its bundle, as root. So checks run on
// a few threads of their own, never on the thread that accepts; each connection gets a deadline
// when it is accepted, which covers its wait in line and its check; and one user can have only a
// few connections waiting or under check at once, so no user can hold up another's or make root
// hash bundles in parallel without bound. A connection refused here is closed at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

#include "platform/foundation/UniqueFd.h"

namespace helper::daemon {

class ClientChecks {
 public:
  using Clock = std::chrono::steady_clock;
  struct Limits {
    std::size_t running = 4;     // checks under way at once
    std::size_t perUser = 2;     // connections of one user waiting or under check
    std::size_t waiting = 64;    // connections waiting, all users together
    std::chrono::milliseconds time{20000};  // from acceptance to the end of the check
  };
  // Whether the client on `connection` may use the helper; a check gives up after `deadline`.
  using Check = std::function<bool(int connection, Clock::time_point deadline)>;
  // A connection whose client passed; it now belongs to the callee.
  using Passed = std::function<void(platform::foundation::UniqueFd connection)>;
  // Why a connection of `user` (the peer's uid, -1 when it cannot be read) was refused before it
  // was checked, or because its time ran out.
  using Refused = std::function<void(uid_t user, const std::string& reason)>;

  static constexpr const char* kTimedOut = "client check timed out";
  static constexpr const char* kTooMany = "too many clients waiting";

  // Throws std::system_error when not one checking thread can be started.
  ClientChecks(Limits limits, Check check, Passed passed, Refused refused);
  // Closes the connections still waiting and waits for the checks under way.
  ~ClientChecks();
  ClientChecks(const ClientChecks&) = delete;
  ClientChecks& operator=(const ClientChecks&) = delete;

  // Puts an accepted connection in line; never waits.
  void submit(platform::foundation::UniqueFd connection);

  // Waits until no connection is in line or under check: each has been refused, or has passed
  // and been handed on. Only a caller that submits no more can count on it staying so.
  void waitUntilIdle();

 private:
  struct Waiting {
    platform::foundation::UniqueFd connection;
    uid_t user;
    Clock::time_point deadline;
  };
  void work();
  void finished(uid_t user);

  const Limits limits_;
  const Check check_;
  const Passed passed_;
  const Refused refused_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<Waiting> waiting_;
  std::map<uid_t, std::size_t> perUser_;  // waiting or under check
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace helper::daemon
