/*
 * Supplies the shared main and global schedulers, their texts for effect labels, and the randomly
 * delayed post used for retries. Work flows from a scheduler's closure into a platform queue, at
 * once or after a delay converted from seconds. The texts here become part of labels, so changing
 * one changes which labels match.
 */
#include "architecture/Scheduler.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <random>

#include "architecture/DisplayName.h"
#include "architecture/ValueText.h"
#include "platform/dispatch/Queues.h"

namespace architecture {
namespace {

// The negated test catches NaN, for which every ordered comparison is false. Infinity passes it
// and is then cut to the longest delay, 3,153,600,000 seconds.
platform::dispatch::Duration toDuration(double seconds) {
  // Negative and NaN delays mean "now"; absurdly long ones saturate rather than overflow.
  if (!(seconds > 0)) return platform::dispatch::Duration::zero();
  constexpr double longest = 100.0 * 365 * 24 * 3600;
  return std::chrono::duration_cast<platform::dispatch::Duration>(
      std::chrono::duration<double>(std::min(seconds, longest)));
}

// A delay of zero still goes through postAfter; only the immediate form uses post.
void hand(platform::dispatch::TaskQueue& queue, const Scheduler::When& when, Scheduler::Work work) {
  if (when.isImmediately()) {
    queue.post(std::move(work));
  } else {
    queue.postAfter(toDuration(when.seconds()), std::move(work));
  }
}

}  // namespace

std::string Scheduler::When::text() const {
  if (!after_) return "immediately";
  return detail::concat({"after(", formatDouble(seconds_), ")"});
}

// The scheduler is built once, on first use, and the closure asks for the queue each time work is
// handed over.
const Scheduler& Scheduler::main() {
  static const Scheduler scheduler{Queue::main, [](When when, Work work) {
                                     hand(*platform::dispatch::mainQueue(), when, std::move(work));
                                   }};
  return scheduler;
}

const Scheduler& Scheduler::global() {
  static const Scheduler scheduler{Queue::global, [](When when, Work work) {
                                     hand(*platform::dispatch::globalQueue(), when, std::move(work));
                                   }};
  return scheduler;
}

std::string Scheduler::description() const { return std::string(text(queue)); }

std::string_view text(Scheduler::Queue queue) {
  switch (queue) {
    case Scheduler::Queue::main: return "main";
    case Scheduler::Queue::global: return "global";
    case Scheduler::Queue::unspecified: return "unspecified";
  }
  // Reached only by a value outside the enumerators.
  return "unspecified";
}

// The operator's own parameter list is cut off first, so "receive(on:)" with the main queue gives
// receive(on: main, when: immediately).
std::string describeScheduler(std::string_view operatorName, Scheduler::Queue queue,
                              const Scheduler::When& when) {
  std::string out(operatorName.substr(0, operatorName.find('(')));
  out += "(on: ";
  out += text(queue);
  out += ", when: ";
  out += when.text();
  out += ")";
  return out;
}

namespace detail {

void postRetryToMain(std::function<void()> work) {
  // One engine per thread, seeded on first use, so concurrent callers share no generator state.
  thread_local std::mt19937_64 generator{std::random_device{}()};
  // Closed range: the upper end is included.
  std::uniform_real_distribution<double> pause(0.05, std::nextafter(0.1, 1.0));
  platform::dispatch::mainQueue()->postAfter(toDuration(pause(generator)), std::move(work));
}

}  // namespace detail
}  // namespace architecture
