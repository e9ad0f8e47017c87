// Post-to-run latency of the Qt main queue, beside the plain alternatives in the same run:
// - our own RunLoop (no GUI toolkit), posting one task and running until it has run;
// - a bare queued QMetaObject::invokeMethod on the same Qt event loop (the task travels inside
//   Qt's event, which is what QtMainQueue avoids so that its hand-over stays visible to TSan).
// Each is measured from the GUI thread itself and from a second thread that posts while the
// GUI thread waits in its event loop.

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QMetaObject>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/dispatch/QtMainQueue.h"
#include "platform/dispatch/RunLoop.h"

namespace {

using platform::dispatch::QtMainQueue;
using platform::dispatch::RunLoop;

void runUntil(const bool& flag) {
  while (!flag) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

void BM_QtMainQueue_PostToRun(benchmark::State& state) {
  auto queue = QtMainQueue::create();
  for (auto _ : state) {
    bool ran = false;
    queue->post([&] { ran = true; });
    runUntil(ran);
  }
}
BENCHMARK(BM_QtMainQueue_PostToRun);

void BM_InvokeMethodQueued_PostToRun(benchmark::State& state) {
  QObject context;
  for (auto _ : state) {
    bool ran = false;
    QMetaObject::invokeMethod(&context, [&] { ran = true; }, Qt::QueuedConnection);
    runUntil(ran);
  }
}
BENCHMARK(BM_InvokeMethodQueued_PostToRun);

void BM_RunLoop_PostToRun(benchmark::State& state) {
  RunLoop loop;
  for (auto _ : state) {
    loop.post([&] { loop.quit(); });
    loop.run();
  }
}
BENCHMARK(BM_RunLoop_PostToRun);

// A second thread posts; the GUI thread sleeps in its event loop until the task has run.
template <class Post>
void crossThread(benchmark::State& state, Post post, bool qtLoop, RunLoop* runLoop) {
  std::mutex mutex;
  std::condition_variable cv;
  std::uint64_t requested = 0;
  bool stop = false;
  std::atomic<bool> ran{false};
  std::thread poster([&] {
    std::uint64_t served = 0;
    for (;;) {
      std::unique_lock lock(mutex);
      cv.wait(lock, [&] { return stop || requested > served; });
      if (stop) return;
      ++served;
      lock.unlock();
      post(ran);
    }
  });
  for (auto _ : state) {
    ran = false;
    {
      std::lock_guard lock(mutex);
      ++requested;
    }
    cv.notify_one();
    if (qtLoop) {
      while (!ran) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    } else {
      runLoop->run();
    }
  }
  {
    std::lock_guard lock(mutex);
    stop = true;
  }
  cv.notify_one();
  poster.join();
}

void BM_QtMainQueue_CrossThread(benchmark::State& state) {
  auto queue = QtMainQueue::create();
  crossThread(state, [&](std::atomic<bool>& ran) { queue->post([&] { ran = true; }); }, true, nullptr);
}
BENCHMARK(BM_QtMainQueue_CrossThread)->UseRealTime();

void BM_InvokeMethodQueued_CrossThread(benchmark::State& state) {
  QObject context;
  crossThread(state,
              [&](std::atomic<bool>& ran) {
                QMetaObject::invokeMethod(&context, [&] { ran = true; }, Qt::QueuedConnection);
              },
              true, nullptr);
}
BENCHMARK(BM_InvokeMethodQueued_CrossThread)->UseRealTime();

void BM_RunLoop_CrossThread(benchmark::State& state) {
  RunLoop loop;
  crossThread(state,
              [&](std::atomic<bool>& ran) {
                loop.post([&] {
                  ran = true;
                  loop.quit();
                });
              },
              false, &loop);
}
BENCHMARK(BM_RunLoop_CrossThread)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
