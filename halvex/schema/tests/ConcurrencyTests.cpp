// Posture messages shared between threads: one message read (encoded, hashed, compared, printed)
// by several threads at once while each thread writes its own copy, with the package-level values
// (descriptors, lists of all cases) met for the first time from all threads together.

#include "SchemaTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace halvex::schema {
namespace {

TEST(Concurrency, SharedMessageIsReadWhileCopiesAreWritten) {
  const Qv_Halvex shared = testing::FullPosture();
  const std::string expected = *ToBytes(shared);
  std::atomic<int> failures = 0;
  std::atomic<bool> go = false;

  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      if (AllCases<Qv_Platform>().size() != 5 || !IsRecognised(device::RUST)) ++failures;
      for (int i = 0; i < 50; ++i) {
        Qv_Halvex copy = shared;
        copy.mutable_hostname()->set_value("host-" + std::to_string(t));
        copy.mutable_volumes()->add_volumes()->mutable_name()->set_value("extra");
        if (*ToBytes(shared) != expected) ++failures;
        if (!ToJsonText(shared).has_value()) ++failures;
        if (copy == shared || Hash(shared) != Hash(Qv_Halvex(shared))) ++failures;
        if (DebugText(shared).empty()) ++failures;
      }
    });
  }
  go = true;
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(*ToBytes(shared), expected);
}

}  // namespace
}  // namespace halvex::schema
