/*
 * Checks where and when effects run once they are tied to a scheduler, and how retry repeats them.
 * Most tests replace the main and global queues with virtual-time loops, so queued work waits
 * until the test drives a loop and delays take no real time. observe moves the start of the work
 * to a queue, receive moves the delivery of its outputs, and retry waits on the main queue between
 * runs. The final test uses a real run loop and thread pool with a store to confirm the same
 * hand-over between threads.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Fixtures.h"
#include "architecture/Architecture.h"
#include "platform/dispatch/Queues.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/dispatch/ThreadPool.h"
#include "platform/dispatch/VirtualTimeLoop.h"

namespace {

using namespace architecture;
using namespace std::chrono_literals;
using platform::dispatch::VirtualTimeLoop;
using When = Scheduler::When;
using Lines = std::vector<std::string>;

// Main and global queues on virtual time, installed for one test.
class VirtualQueues : public ::testing::Test {
 protected:
  std::shared_ptr<VirtualTimeLoop> main = std::make_shared<VirtualTimeLoop>();
  std::shared_ptr<VirtualTimeLoop> global = std::make_shared<VirtualTimeLoop>();
  // The guards come after the loops they install, so they are built from ready loops and, as
  // members are destroyed in reverse order, go away first.
  platform::dispatch::ScopedMainQueue mainGuard{main};
  platform::dispatch::ScopedGlobalQueue globalGuard{global};
};

using SchedulerOnVirtualTime = VirtualQueues;

TEST_F(SchedulerOnVirtualTime, ObserveOnMainStartsTheWorkLater) {
  bool started = false;
  const auto effect = Effect<int>([&](const auto& callback) {
                        started = true;
                        callback(1);
                      }).observe(Scheduler::main(), When::immediately());
  std::vector<int> seen;
  effect.run([&](int v) { seen.push_back(v); });
  EXPECT_FALSE(started);
  main->runUntilIdle();
  EXPECT_TRUE(started);
  EXPECT_EQ(seen, std::vector<int>{1});
}

TEST_F(SchedulerOnVirtualTime, ReceiveOnMainDeliversAfterRunReturns) {
  std::vector<int> seen;
  Effect<int>::merge(Effect<int>::value(1), Effect<int>::value(2))
      .receive(Scheduler::main(), When::immediately())
      .run([&](int v) { seen.push_back(v); });
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(main->pendingCount(), 2u);  // one work item per output
  main->runUntilIdle();
  EXPECT_EQ(seen, (std::vector<int>{1, 2}));
}

TEST_F(SchedulerOnVirtualTime, AfterWaitsItsDelay) {
  bool ran = false;
  Scheduler::main().perform(When::after(1.0), [&] { ran = true; });
  // The delay is in seconds, so 999 ms leaves it 1 ms short and the next step reaches exactly 1000
  // ms, where the work must run.
  main->advanceBy(999ms);
  EXPECT_FALSE(ran);
  main->advanceBy(1ms);
  EXPECT_TRUE(ran);
}

TEST_F(SchedulerOnVirtualTime, BlockingPatternRunsOnGlobalAndDeliversOnMain) {
  // observe sits inside receive, so the work is queued on global and its output on main; the
  // description prints the outermost step first.
  const auto work = Effect<std::string>::named({}, "generateUUID()", [](const auto& callback) { callback("id"); })
                        .observe(Scheduler::global(), When::immediately())
                        .receive(Scheduler::main(), When::immediately());
  EXPECT_EQ(work.descriptionLines(), (Lines{"▿ receive(on: main, when: immediately)",
                                           "    ▿ observe(on: global, when: immediately)",
                                           "        ▿ generateUUID: () -> Effect<String>"}));
  std::vector<std::string> seen;
  work.run([&](std::string v) { seen.push_back(v); });
  EXPECT_EQ(main->runUntilIdle(), 0u);
  EXPECT_EQ(global->runUntilIdle(), 1u);
  EXPECT_TRUE(seen.empty());
  main->runUntilIdle();
  EXPECT_EQ(seen, Lines{"id"});
  EXPECT_EQ(Effect<int>::none().observe(Scheduler::main(), When::after(1.0)).tree().value,
            "observe(on: main, when: after(1.0))");
  EXPECT_EQ(Scheduler::global().description(), "global");
}

using Outcome = std::expected<int, fixtures::Error>;

bool isReentrant(const Outcome& outcome) { return !outcome && outcome.error().message == "reentrant"; }

// A source that fails with re-entrancy `failures` times, then succeeds, recording when it runs.
struct FlakySource {
  int failures;
  // Shared, so the effect can record runs through a copy of the pointer while the test reads the
  // same list afterwards.
  std::shared_ptr<std::vector<std::chrono::nanoseconds>> runs = std::make_shared<std::vector<std::chrono::nanoseconds>>();

  // clock is captured by reference and must outlive the effect.
  Effect<Outcome> effect(const VirtualTimeLoop& clock) const {
    return Effect<Outcome>([runs = runs, failures = failures, &clock](const auto& callback) {
      runs->push_back(clock.now());
      // The current run is already in the list: with failures = 2, sizes 1 and 2 fail and the
      // third run delivers 3.
      if (static_cast<int>(runs->size()) <= failures) {
        callback(std::unexpected(fixtures::Error{"reentrant"}));
      } else {
        callback(static_cast<int>(runs->size()));
      }
    });
  }
};

TEST_F(SchedulerOnVirtualTime, RetryPassesEveryOutputOnAndRerunsWhileThePredicateHolds) {
  struct Row {
    const char* name;
    int failures;
    std::int64_t count;
    std::size_t runs;
    std::size_t passedOn;
    std::size_t afterFilter;
  };
  // count limits the re-runs, not the runs, so 100 gives at most 1 + 100 = 101. With two failures
  // the third run succeeds, passing on 3 outputs, of which 1 survives the filter.
  const Row rows[] = {
      {"count 0 never re-runs", 5, 0, 1, 1, 0},
      {"first output fine: no re-run", 0, 100, 1, 1, 1},
      {"succeeds on the third run", 2, 100, 3, 3, 1},
      {"always failing: 101 runs, nothing behind the filter", 1000, 100, 101, 101, 0},
  };
  for (const auto& row : rows) {
    for (bool filtered : {false, true}) {
      FlakySource source{row.failures};
      auto effect = source.effect(*main).retry(row.count, isReentrant);
      // The filter goes outside retry, so retry still sees the failures it has to react to.
      if (filtered) effect = effect.filter([](const Outcome& o) { return !isReentrant(o); });
      std::vector<Outcome> delivered;
      effect.run([&](Outcome o) { delivered.push_back(o); });
      main->runAll();
      EXPECT_EQ(source.runs->size(), row.runs) << row.name;
      EXPECT_EQ(delivered.size(), filtered ? row.afterFilter : row.passedOn) << row.name;
      // Consecutive runs must lie 50 to 100 ms of virtual time apart; starting at 1 skips the
      // check when there was a single run.
      for (std::size_t i = 1; i < source.runs->size(); ++i) {
        const auto pause = (*source.runs)[i] - (*source.runs)[i - 1];
        EXPECT_GE(pause, 50ms) << row.name;
        EXPECT_LE(pause, 100ms) << row.name;
      }
    }
  }
}

TEST_F(SchedulerOnVirtualTime, EachFailingOutputSchedulesItsOwnRerun) {
  int runs = 0;
  const auto twoFailures = Effect<Outcome>([&](const auto& callback) {
    ++runs;
    callback(std::unexpected(fixtures::Error{"reentrant"}));
    callback(std::unexpected(fixtures::Error{"reentrant"}));
  });
  int delivered = 0;
  twoFailures.retry(1, isReentrant).run([&](Outcome) { ++delivered; });
  main->runAll();
  // The first run fails twice and schedules two re-runs, each with its allowance of 1 used up: 1 +
  // 2 = 3 runs of 2 outputs make 6 deliveries.
  EXPECT_EQ(runs, 3);
  EXPECT_EQ(delivered, 6);
}

// Real threads: the work runs on the thread pool, its output comes back to the thread that runs
// the main loop, and the store sees it there.
TEST(SchedulerOnRealThreads, WorkLeavesTheMainThreadAndItsOutputComesBack) {
  auto loop = std::make_shared<platform::dispatch::RunLoop>();
  auto pool = std::make_shared<platform::dispatch::ThreadPool>(platform::dispatch::ThreadPool::Options{.minThreads = 2});
  platform::dispatch::ScopedMainQueue mainGuard(loop);
  platform::dispatch::ScopedGlobalQueue globalGuard(pool);

  const auto mainThread = std::this_thread::get_id();
  struct State {
    int results = 0;
    int value = 0;
    bool workOnMain = true;
  };
  using Action = std::tuple<int, bool>;  // the result, and whether the work ran on the main thread
  Reducer<State, Action, Unit> reducer([&](State& state, const Action& action, const Unit&) {
    const auto [value, onMain] = action;
    // A value of 0 asks for work; the work answers with 42, which skips this branch and so starts
    // nothing more.
    if (value == 0) {
      // mainThread is copied because the work runs on a pool thread after reduce has returned.
      return Effect<Action>([mainThread](const auto& callback) {
               callback(Action{41 + 1, std::this_thread::get_id() == mainThread});
             })
          .observe(Scheduler::global(), When::immediately())
          .receive(Scheduler::main(), When::immediately());
    }
    ++state.results;
    state.value = value;
    // One result from another thread turns this false for good.
    state.workOnMain = state.workOnMain && onMain;
    return Effect<Action>::none();
  });
  Store<State, Action> store(State{}, reducer, Unit{});
  std::vector<std::thread::id> notifiedOn;
  auto subscription = store.subscribe([&](const State& s) {
    notifiedOn.push_back(std::this_thread::get_id());
    if (s.results == 20) loop->quit();
  });
  for (int i = 0; i < 20; ++i) store.send(Action{0, false});
  // Twenty results, one per send, make the subscriber quit the loop; the limit lets a lost result
  // fail the test instead of blocking it.
  ASSERT_TRUE(loop->runFor(10s));
  EXPECT_EQ(store.getState().value, 42);
  EXPECT_FALSE(store.getState().workOnMain);
  for (const auto& id : notifiedOn) EXPECT_EQ(id, mainThread);
}

}  // namespace
