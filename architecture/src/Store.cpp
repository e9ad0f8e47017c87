/*
 * Makes subscription keys from two successive outputs of a random engine kept per thread.
 */
#include "architecture/Store.h"

#include <random>

namespace architecture::detail {

SubscriptionKey randomSubscriptionKey() {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  return SubscriptionKey{generator(), generator()};
}

}  // namespace architecture::detail
