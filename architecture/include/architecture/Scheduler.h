#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace architecture {

// Names a dispatch queue and hands work to it, now or after a delay. `perform` always returns at
// once: the work runs later on the queue, never inside the call, even on the queue's own thread.
struct Scheduler {
  enum class Queue { main, global, unspecified };

  // When the work should run: `immediately`, or `after` a delay in seconds.
  class When {
   public:
    static constexpr When immediately() { return When(false, 0.0); }
    static constexpr When after(double seconds) { return When(true, seconds); }

    bool isImmediately() const { return !after_; }
    double seconds() const { return seconds_; }

    // "immediately", or "after(" + the seconds with at least one digit after the point + ")".
    std::string text() const;

    friend bool operator==(const When&, const When&) = default;

   private:
    constexpr When(bool after, double seconds) : after_(after), seconds_(seconds) {}
    bool after_;
    double seconds_;
  };

  using Work = std::function<void()>;
  using Perform = std::function<void(When, Work)>;

  Queue queue;
  Perform perform;

  // The two shared schedulers, made on first use: the main queue (serial, the program's main
  // thread) and the global queue (concurrent). They hand work to whichever queues are installed
  // in platform::dispatch when `perform` is called.
  static const Scheduler& main();
  static const Scheduler& global();

  // A scheduler's text is the name of its queue.
  std::string description() const;
};

// "main", "global" or "unspecified".
std::string_view text(Scheduler::Queue queue);

// The label of a scheduling operator: the operator's name up to its first "(", then
// "(on: " + queue + ", when: " + when + ")". "observe(on:_:)" gives observe(on: global, when: ...).
std::string describeScheduler(std::string_view operatorName, Scheduler::Queue queue,
                              const Scheduler::When& when);

namespace detail {
// Posts `work` to the main queue after a pause drawn uniformly from 0.05 to 0.1 seconds: the
// pause of a retry.
void postRetryToMain(std::function<void()> work);
}  // namespace detail

}  // namespace architecture
