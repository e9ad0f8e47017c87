// The line of client checks: a check that never ends holds up no other connection and not the
// accepting thread; no more checks run at once than allowed, nor more per user; a connection
// whose time ran out while it waited is refused unchecked; the line is idle only once each has
// been dealt with. Also run under ThreadSanitizer.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ClientChecks.h"

namespace helper::daemon {
namespace {

using namespace std::chrono_literals;
using platform::foundation::UniqueFd;

// Checks that hold until released, one by one or all together, and the outcomes seen.
struct Scripted {
  std::mutex mutex;
  std::condition_variable changed;
  std::set<int> released;
  bool releaseAll = false;
  int running = 0;
  int mostRunning = 0;
  std::vector<int> checked;
  std::vector<int> passed;
  std::vector<std::string> refused;
  std::vector<uid_t> refusedUsers;

  ClientChecks make(ClientChecks::Limits limits) {
    return ClientChecks(
        limits,
        [this](int fd, ClientChecks::Clock::time_point) {
          std::unique_lock lock(mutex);
          checked.push_back(fd);
          mostRunning = std::max(mostRunning, ++running);
          changed.notify_all();
          changed.wait(lock, [&] { return releaseAll || released.count(fd) > 0; });
          --running;
          return true;
        },
        [this](UniqueFd connection) {
          std::lock_guard lock(mutex);
          passed.push_back(connection.get());
          changed.notify_all();
        },
        [this](uid_t user, const std::string& reason) {
          std::lock_guard lock(mutex);
          refused.push_back(reason);
          refusedUsers.push_back(user);
          changed.notify_all();
        });
  }
  void release(int fd) {
    std::lock_guard lock(mutex);
    released.insert(fd);
    changed.notify_all();
  }
  void releaseEverything() {
    std::lock_guard lock(mutex);
    releaseAll = true;
    changed.notify_all();
  }
  // Waits (at most 5 s) for a condition on the outcomes.
  template <class Condition>
  bool waitFor(Condition condition) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 5s, condition);
  }
};

// One end of a fresh connection from this process, and its other end kept open meanwhile.
struct Connection {
  UniqueFd ours;
  UniqueFd theirs;
  static Connection make() {
    int pair[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    return Connection{UniqueFd(pair[0]), UniqueFd(pair[1])};
  }
};

TEST(ClientChecks, AStuckCheckHoldsUpNeitherTheNextClientNorTheSubmitter) {
  Scripted script;
  {
    auto checks = script.make({.running = 2, .perUser = 2, .waiting = 8, .time = 60s});
    auto stuck = Connection::make();
    auto next = Connection::make();
    const int stuckFd = stuck.ours.get();
    const int nextFd = next.ours.get();
    checks.submit(std::move(stuck.ours));
    ASSERT_TRUE(script.waitFor([&] { return script.checked.size() == 1; }));
    checks.submit(std::move(next.ours));
    script.release(nextFd);
    EXPECT_TRUE(script.waitFor([&] { return script.passed == std::vector<int>{nextFd}; }));
    {
      std::lock_guard lock(script.mutex);
      EXPECT_EQ(script.running, 1);  // the first is still under check
    }
    script.release(stuckFd);
    EXPECT_TRUE(script.waitFor([&] { return script.passed.size() == 2; }));
  }
  EXPECT_TRUE(script.refused.empty());
}

TEST(ClientChecks, NoMoreChecksRunAtOnceThanAllowedNorWaitMorePerUser) {
  Scripted script;
  std::vector<Connection> ends;
  {
    auto checks = script.make({.running = 2, .perUser = 3, .waiting = 8, .time = 60s});
    for (int i = 0; i < 4; ++i) {
      ends.push_back(Connection::make());
      checks.submit(std::move(ends.back().ours));
    }
    // Two under check, one waiting: the fourth of this one user is refused at once.
    EXPECT_TRUE(script.waitFor([&] { return script.checked.size() == 2 && script.refused.size() == 1; }));
    EXPECT_EQ(script.refused, std::vector<std::string>{ClientChecks::kTooMany});
    EXPECT_EQ(script.refusedUsers, std::vector<uid_t>{::getuid()});  // the peer's, for the refusal limiter
    script.releaseEverything();
    EXPECT_TRUE(script.waitFor([&] { return script.passed.size() == 3; }));
    // Their ends free the user's places again.
    ends.push_back(Connection::make());
    checks.submit(std::move(ends.back().ours));
    EXPECT_TRUE(script.waitFor([&] { return script.passed.size() == 4; }));
  }
  EXPECT_EQ(script.mostRunning, 2);
}

TEST(ClientChecks, AConnectionWhoseTimeRanOutInLineIsRefusedUnchecked) {
  Scripted script;
  {
    // Time enough for the first check to begin even on a loaded machine.
    constexpr auto time = 500ms;
    auto checks = script.make({.running = 1, .perUser = 4, .waiting = 8, .time = time});
    auto first = Connection::make();
    auto second = Connection::make();
    checks.submit(std::move(first.ours));
    ASSERT_TRUE(script.waitFor([&] { return script.checked.size() == 1; }));
    checks.submit(std::move(second.ours));
    // Past the second's deadline (set within submit), while the first holds the only place.
    std::this_thread::sleep_until(ClientChecks::Clock::now() + time + 1ms);
    script.releaseEverything();
    EXPECT_TRUE(script.waitFor([&] { return script.refused.size() == 1; }));
    EXPECT_EQ(script.refused, std::vector<std::string>{ClientChecks::kTimedOut});
    EXPECT_EQ(script.refusedUsers, std::vector<uid_t>{::getuid()});
    EXPECT_EQ(script.checked.size(), 1u);
    // The refused connection was closed: its peer reads the end.
    char byte;
    EXPECT_EQ(::recv(second.theirs.get(), &byte, 1, 0), 0);
  }
}

TEST(ClientChecks, GoingAwayClosesTheWaitingAndLetsTheRunningFinish) {
  Scripted script;
  auto waiting = Connection::make();
  auto running = Connection::make();
  std::thread releaser;
  {
    auto checks = script.make({.running = 1, .perUser = 4, .waiting = 8, .time = 60s});
    checks.submit(std::move(running.ours));
    ASSERT_TRUE(script.waitFor([&] { return script.checked.size() == 1; }));
    checks.submit(std::move(waiting.ours));
    // Once going away has closed the waiting connection, the running check may end.
    releaser = std::thread([&] {
      char byte;
      EXPECT_EQ(::recv(waiting.theirs.get(), &byte, 1, 0), 0);
      script.releaseEverything();
    });
  }
  releaser.join();
  EXPECT_EQ(script.checked.size(), 1u);
  EXPECT_EQ(script.passed.size(), 1u);
}

// What the helper waits for before it leaves: every connection in line or under check has been
// checked and, when it passed, handed on.
TEST(ClientChecks, IdleOnlyOnceEveryConnectionIsCheckedAndHandedOn) {
  Scripted script;
  auto first = Connection::make();
  auto second = Connection::make();
  const int firstFd = first.ours.get();
  const int secondFd = second.ours.get();
  auto checks = script.make({.running = 1, .perUser = 4, .waiting = 8, .time = 60s});
  checks.submit(std::move(first.ours));
  ASSERT_TRUE(script.waitFor([&] { return script.checked.size() == 1; }));
  checks.submit(std::move(second.ours));  // in line behind the first
  std::size_t passedWhenIdle = 0;
  std::thread waiter([&] {
    checks.waitUntilIdle();
    std::lock_guard lock(script.mutex);
    passedWhenIdle = script.passed.size();
  });
  script.release(firstFd);
  ASSERT_TRUE(script.waitFor([&] { return script.checked.size() == 2; }));
  script.release(secondFd);
  waiter.join();
  EXPECT_EQ(passedWhenIdle, 2u);
}

}  // namespace
}  // namespace helper::daemon
