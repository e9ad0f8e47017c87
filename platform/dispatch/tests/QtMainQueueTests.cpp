#include "platform/dispatch/QtMainQueue.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QMetaObject>
#include <QTimer>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <numeric>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/Queues.h"

namespace platform::dispatch {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Runs Qt's event loop until `done` is called or a generous safety limit passes (a lost task
// fails the test instead of hanging it). True when `done` ended it.
class Loop {
 public:
  bool run() {
    bool limitHit = false;
    QTimer::singleShot(20s, &loop_, [&] {
      limitHit = true;
      loop_.quit();
    });
    loop_.exec();
    return !limitHit;
  }
  void done() { loop_.quit(); }

 private:
  QEventLoop loop_;
};

TEST(QtMainQueue, PostsFromManyThreadsRunOnTheGuiThreadInPerThreadOrder) {
  auto queue = QtMainQueue::create();
  Loop loop;
  constexpr int threads = 8;
  constexpr int perThread = 500;
  const auto gui = std::this_thread::get_id();
  std::array<std::vector<int>, threads> seen;  // touched on the GUI thread only
  int total = 0;
  bool offThread = false;
  std::vector<std::thread> posters;
  for (int t = 0; t < threads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < perThread; ++i) {
        queue->post([&, t, i] {
          if (std::this_thread::get_id() != gui) offThread = true;
          seen[t].push_back(i);
          if (++total == threads * perThread) loop.done();
        });
      }
    });
  }
  ASSERT_TRUE(loop.run());
  for (auto& poster : posters) poster.join();
  EXPECT_FALSE(offThread);
  for (const auto& list : seen) {
    ASSERT_EQ(list.size(), static_cast<std::size_t>(perThread));
    for (int i = 0; i < perThread; ++i) EXPECT_EQ(list[i], i);
  }
}

TEST(QtMainQueue, NeverRunsATaskInsideTheCall) {
  auto queue = QtMainQueue::create();
  Loop loop;
  std::string order;
  queue->post([&] {
    order += "a";
    queue->post([&] {
      order += "c";
      queue->postAfter(0ms, [&] {
        order += "e";
        loop.done();
      });
      order += "d";
    });
    order += "b";
  });
  EXPECT_EQ(order, "");
  ASSERT_TRUE(loop.run());
  EXPECT_EQ(order, "abcde");
}

TEST(QtMainQueue, DelayedTasksNeverRunEarlyAndEqualDeadlinesKeepPostingOrder) {
  auto queue = QtMainQueue::create();
  Loop loop;
  struct Run {
    std::string name;
    Clock::time_point earliest;
    Clock::time_point at;
  };
  std::vector<Run> runs;
  auto after = [&](std::chrono::milliseconds delay, std::string name, bool last = false) {
    const auto earliest = Clock::now() + delay;
    queue->postAfter(delay, [&, name, earliest, last] {
      runs.push_back({name, earliest, Clock::now()});
      if (last) loop.done();
    });
  };
  // Spaced widely enough that a slow machine (a sanitizer build) cannot reorder the deadlines
  // while they are being posted.
  after(50ms, "late", true);
  after(30ms, "x1");
  after(30ms, "x2");
  after(30ms, "x3");
  // A later post with an earlier deadline re-arms the timer for it.
  after(1ms, "early");
  ASSERT_TRUE(loop.run());
  ASSERT_EQ(runs.size(), 5u);
  for (const auto& run : runs) EXPECT_GE(run.at, run.earliest) << run.name;
  // They ran in deadline order, ties in posting order. (The deadlines are spaced so that this is
  // "early", x1, x2, x3, late on any machine that posts five tasks within 29 ms; a slower one
  // still sees deadline order.)
  std::vector<Run> byDeadline = runs;
  // Ties keep the order they ran in (the position breaks them: std::stable_sort's temporary buffer
  // is deprecated in the standard library clang builds against).
  std::vector<std::size_t> order(runs.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return runs[a].earliest != runs[b].earliest ? runs[a].earliest < runs[b].earliest : a < b;
  });
  byDeadline.clear();
  for (std::size_t index : order) byDeadline.push_back(runs[index]);
  std::vector<std::string> ran;
  std::vector<std::string> expected;
  for (const auto& run : runs) ran.push_back(run.name);
  for (const auto& run : byDeadline) expected.push_back(run.name);
  EXPECT_EQ(ran, expected);
}

TEST(QtMainQueue, DelayedPostsFromOtherThreadsArmTheGuiThreadsTimer) {
  auto queue = QtMainQueue::create();
  Loop loop;
  std::atomic<int> ran = 0;
  const auto start = Clock::now();
  std::thread poster([&] {
    queue->postAfter(3ms, [&] {
      if (++ran == 2) loop.done();
    });
    // A negative delay counts as none.
    queue->postAfter(-5s, [&] {
      if (++ran == 2) loop.done();
    });
  });
  ASSERT_TRUE(loop.run());
  poster.join();
  EXPECT_GE(Clock::now() - start, 3ms);
  EXPECT_EQ(ran, 2);
}

TEST(QtMainQueue, DeadlinesBeyondTheTimersRangeWaitWithoutBlockingOthers) {
  auto queue = QtMainQueue::create();
  Loop loop;
  bool farRan = false;
  queue->postAfter(Duration::max(), [&] { farRan = true; });
  queue->postAfter(std::chrono::hours(24 * 400), [&] { farRan = true; });
  queue->postAfter(1ms, [&] { loop.done(); });
  ASSERT_TRUE(loop.run());
  EXPECT_FALSE(farRan);
}

TEST(QtMainQueue, AChattyTaskLeavesRoomForQtsOwnEvents) {
  auto queue = QtMainQueue::create();
  Loop loop;
  bool qtEventSeen = false;
  int reposts = 0;
  std::function<void()> chatty = [&] {
    if (qtEventSeen) {
      loop.done();
      return;
    }
    ++reposts;
    queue->post([&] { chatty(); });
  };
  queue->post([&] { chatty(); });
  QMetaObject::invokeMethod(QCoreApplication::instance(), [&] { qtEventSeen = true; }, Qt::QueuedConnection);
  ASSERT_TRUE(loop.run());
  EXPECT_TRUE(qtEventSeen);
  EXPECT_LT(reposts, 1000);
}

TEST(QtMainQueue, TheLastHandleMayGoOnAnotherThreadDroppingPendingTasks) {
  auto queue = QtMainQueue::create();
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> watch = token;
  queue->post([token] {});
  queue->postAfter(1h, [token = std::move(token)] {});
  std::thread([q = std::move(queue)]() mutable { q.reset(); }).join();
  EXPECT_TRUE(watch.expired());
  // The receiver goes by deleteLater on the GUI thread; the event loop takes it from here.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  QCoreApplication::processEvents();
}

TEST(QtMainQueue, ATaskMayDropTheLastHandle) {
  auto holder = std::make_shared<std::shared_ptr<QtMainQueue>>(QtMainQueue::create());
  Loop loop;
  bool secondRan = false;
  (*holder)->post([holder] { holder->reset(); });
  (*holder)->post([&] { secondRan = true; });
  QTimer::singleShot(5ms, [&] { loop.done(); });
  loop.run();
  EXPECT_FALSE(secondRan);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

TEST(QtMainQueue, ServesAsTheProcessMainQueue) {
  ScopedMainQueue installed(QtMainQueue::create());
  Loop loop;
  std::thread([&] { mainQueue()->post([&] { loop.done(); }); }).join();
  ASSERT_TRUE(loop.run());
}

}  // namespace
}  // namespace platform::dispatch

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  QCoreApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
