/*
 * Runs the root reducer in a real store while the core's validity answer comes from a worker
 * thread. The answer has to wait as a task on the virtual main loop, and the test thread reduces
 * it when it runs that loop. A recording reducer notes the thread of each action it sees.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../src/Cases.h"
#include "Probes.h"
#include "RootFixture.h"
#include "app/root/AppReducer.h"
#include "architecture/Store.h"

namespace app::root::testing {
namespace {

using RootStore = architecture::Store<AppState, AppAction>;

// A core answer that arrives on another thread is sent to the root store on the main queue.
TEST(RootThreads, CoreAnswerFromAWorkerReachesTheStoreOnTheMainQueue) {
  ::setenv("XCTestConfigurationFilePath", "", 1);
  RootFakes fakes;
  std::thread worker;
  const auto mainThread = std::this_thread::get_id();
  std::vector<std::thread::id> reducedOn;
  fakes.environment().core.isValidURL = [&worker](const std::string& url) {
    return architecture::Effect<std::expected<bool, shared::RuntimeError>>::named(
        {url}, "isValidURL(_:)", [&worker](const auto& callback) {
          // The callback is copied into the thread because this lambda can return before the
          // worker calls it.
          worker = std::thread([callback] { callback(true); });
        });
  };
  // Changes no state and starts no effect, so combining it with the real reducer only adds the
  // record.
  const RootReducer recording([&reducedOn](AppState&, const AppAction&, const shell::LegacyEnvironment&) {
    reducedOn.push_back(std::this_thread::get_id());
    return architecture::Effect<AppAction>::none();
  });
  const RootReducer root = RootReducer::combine({recording, makeAppReducer(probeChildren(std::make_shared<std::vector<std::string>>()))});
  RootStore store(AppState::initializing(), deliveringOnMainThread(root, mainThread), fakes.environment());
  // Start-up goes first: the store begins in the initializing state, and handleURL belongs to the
  // running app.
  store.send(AppAction::initializing(AppAction::Initializing::make<"initialize">()));
  store.send(AppAction::onInitialized(
      AppAction::Initialized::make<"handleURL">(Request("corvane://self-issue?x=1", shared::FlowType::scheme))));
  // Join before the first ASSERT: a failed one returns early, and destroying a joinable
  // std::thread ends the process.
  worker.join();
  ASSERT_TRUE(fakes.loop->waitForTask(std::chrono::seconds(5)));
  fakes.loop->runUntilIdle();
  for (const auto& id : reducedOn) EXPECT_EQ(id, mainThread);
  const AppState finalState = store.getState();
  const auto* running = cases::get<"onInitialized">(finalState);
  ASSERT_NE(running, nullptr);
  // The thread checks alone would also pass if the worker's answer were lost, so the resulting
  // state is checked too.
  EXPECT_TRUE(running->urlHandler);
  ::unsetenv("XCTestConfigurationFilePath");
}

}  // namespace
}  // namespace app::root::testing
