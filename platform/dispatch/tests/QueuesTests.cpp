/*
 * Checks what mainQueue and globalQueue return: by default the run loop and a separate non-null
 * queue, and inside a scope whichever queue was installed last.
 */
#include "platform/dispatch/Queues.h"

#include <gtest/gtest.h>

#include "platform/dispatch/VirtualTimeLoop.h"

namespace platform::dispatch {
namespace {

TEST(Queues, DefaultMainQueueIsTheDefaultRunLoop) {
  EXPECT_EQ(mainQueue().get(), static_cast<TaskQueue*>(&defaultRunLoop()));
  EXPECT_NE(globalQueue(), nullptr);
  EXPECT_NE(globalQueue(), mainQueue());
}

TEST(Queues, ScopedQueuesReplaceAndRestore) {
  const auto originalMain = mainQueue();
  const auto originalGlobal = globalQueue();
  auto testMain = std::make_shared<VirtualTimeLoop>();
  auto testGlobal = std::make_shared<VirtualTimeLoop>();
  {
    ScopedMainQueue main(testMain);
    ScopedGlobalQueue global(testGlobal);
    EXPECT_EQ(mainQueue(), testMain);
    EXPECT_EQ(globalQueue(), testGlobal);
    {
      // Uses the other loop so the swap is visible; leaving this block must bring back testMain,
      // the queue installed just before, and not the original.
      ScopedMainQueue nested(testGlobal);
      EXPECT_EQ(mainQueue(), testGlobal);
    }
    EXPECT_EQ(mainQueue(), testMain);
  }
  EXPECT_EQ(mainQueue(), originalMain);
  EXPECT_EQ(globalQueue(), originalGlobal);
}

}  // namespace
}  // namespace platform::dispatch
