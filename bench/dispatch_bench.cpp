// The global queue's thread pool beside the plain alternative: a fixed pool of one worker per
// core over one mutex and one condition variable.
// - Flood: a million trivial tasks posted from sixteen threads; posts per second and the peak
//   number of workers (work that never blocks should not grow the pool).
// - Blocking: two hundred tasks that each block for 100 ms; the wall time, the peak number of
//   workers, and the workers left once the pool has idled.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/dispatch/ThreadPool.h"

namespace {

using namespace std::chrono_literals;
using platform::dispatch::Task;
using platform::dispatch::ThreadPool;

constexpr int kPosters = 16;
constexpr int kFloodTasks = 1'000'000;
constexpr int kBlockingTasks = 200;

unsigned cores() { return std::max(2u, std::thread::hardware_concurrency()); }

// The plain alternative: a fixed set of workers taking tasks from one locked queue.
class FixedPool {
 public:
  explicit FixedPool(unsigned workers) {
    for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
  }
  ~FixedPool() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    ready_.notify_all();
    for (auto& thread : threads_) thread.join();
  }
  void post(Task task) {
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    ready_.notify_one();
  }
  std::size_t threadCount() const { return threads_.size(); }

 private:
  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ready_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
      if (tasks_.empty()) return;
      Task task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      task = nullptr;
      lock.lock();
    }
  }
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Task> tasks_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// Waits until `count` tasks have called arrive().
class Countdown {
 public:
  explicit Countdown(int count) : remaining_(count) {}
  void arrive() {
    if (remaining_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      std::lock_guard lock(mutex_);
      done_ = true;
      finished_.notify_all();
    }
  }
  void wait() {
    std::unique_lock lock(mutex_);
    finished_.wait(lock, [&] { return done_; });
  }

 private:
  std::atomic<int> remaining_;
  std::mutex mutex_;
  std::condition_variable finished_;
  bool done_ = false;
};

ThreadPool::Options globalOptions() {
  ThreadPool::Options options;  // as the global queue is made
  options.minThreads = cores();
  return options;
}

// Each run is timed by hand from the first post to the last task's end: making the pool and
// letting it idle afterwards are not part of the figure.
template <class Pool>
double flood(Pool& pool) {
  const auto start = std::chrono::steady_clock::now();
  Countdown done(kFloodTasks);
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&] {
      for (int i = 0; i < kFloodTasks / kPosters; ++i) pool.post([&] { done.arrive(); });
    });
  }
  for (auto& poster : posters) poster.join();
  done.wait();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

template <class Pool>
double blocking(Pool& pool) {
  const auto start = std::chrono::steady_clock::now();
  Countdown done(kBlockingTasks);
  for (int i = 0; i < kBlockingTasks; ++i) {
    pool.post([&] {
      std::this_thread::sleep_for(100ms);
      done.arrive();
    });
  }
  done.wait();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void setRate(benchmark::State& state) {
  state.counters["posts_per_second"] =
      benchmark::Counter(static_cast<double>(kFloodTasks) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_Flood_ThreadPool(benchmark::State& state) {
  double peak = 0;
  for (auto _ : state) {
    ThreadPool pool(globalOptions());
    state.SetIterationTime(flood(pool));
    // Idle workers stay for ten seconds, so the count now is the peak of this run.
    peak = std::max(peak, static_cast<double>(pool.threadCount()));
  }
  state.counters["peak_workers"] = peak;
  setRate(state);
}

void BM_Flood_FixedPool(benchmark::State& state) {
  for (auto _ : state) {
    FixedPool pool(cores());
    state.SetIterationTime(flood(pool));
  }
  state.counters["peak_workers"] = cores();
  setRate(state);
}

void BM_Blocking_ThreadPool(benchmark::State& state) {
  ThreadPool::Options options = globalOptions();
  options.idleTimeout = 100ms;
  double peak = 0;
  double afterIdle = 0;
  for (auto _ : state) {
    ThreadPool pool(options);
    // Workers idle for longer than the timeout leave while the run goes on, so the peak is sampled.
    std::atomic<bool> sampling = true;
    std::thread sampler([&] {
      while (sampling) {
        peak = std::max(peak, static_cast<double>(pool.threadCount()));
        std::this_thread::sleep_for(1ms);
      }
    });
    state.SetIterationTime(blocking(pool));
    sampling = false;
    sampler.join();
    std::this_thread::sleep_for(400ms);  // idle for longer than the idle timeout
    afterIdle = static_cast<double>(pool.threadCount());
  }
  state.counters["peak_workers"] = peak;
  state.counters["workers_after_idle"] = afterIdle;
}

void BM_Blocking_FixedPool(benchmark::State& state) {
  for (auto _ : state) {
    FixedPool pool(cores());
    state.SetIterationTime(blocking(pool));
  }
  state.counters["peak_workers"] = cores();
}

}  // namespace

BENCHMARK(BM_Flood_ThreadPool)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Flood_FixedPool)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Blocking_ThreadPool)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Blocking_FixedPool)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
