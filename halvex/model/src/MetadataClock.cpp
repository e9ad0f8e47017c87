/*
 * Supplies the current time, from a replacement function when one is set and from the system clock
 * otherwise.
 */
#include "halvex/model/MetadataClock.h"

#include <atomic>
#include <mutex>

namespace halvex {
namespace {

std::mutex clockMutex;
std::function<Date()> testClock;            // guarded by clockMutex
std::atomic<bool> testClockSet{false};      // lets the common case skip the lock

}  // namespace

Date MetadataClock::now() {
  if (testClockSet.load(std::memory_order_acquire)) {
    std::lock_guard lock(clockMutex);
    // Runs with clockMutex held, so the function must not call now() or set() itself.
    if (testClock) return testClock();
  }
  return std::chrono::system_clock::now();
}

void MetadataClock::set(std::function<Date()> clock) {
  std::lock_guard lock(clockMutex);
  testClock = std::move(clock);
  testClockSet.store(static_cast<bool>(testClock), std::memory_order_release);
}

void MetadataClock::reset() { set(nullptr); }

}  // namespace halvex
