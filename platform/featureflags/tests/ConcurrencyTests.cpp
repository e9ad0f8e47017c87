// The client's worker against callers on other threads: close joins it, and no callback runs after
// close returns.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "FlagServer.h"
#include "platform/featureflags/FeatureFlags.h"

namespace platform::featureflags {
namespace {

using namespace std::chrono_literals;
using testing::dataFile;
using testing::eventually;
using testing::FlagServer;
using testing::onFeature;

TEST(ClientConcurrencyTest, CloseJoinsTheWorkerAndNoListenerRunsAfterIt) {
  FlagServer server;
  std::atomic<int> revision{1};
  server.serve(dataFile(1, onFeature("a")));
  std::atomic<int> heard{0};
  std::atomic<bool> closed{false};
  std::atomic<bool> lateCallback{false};
  auto client = makeLiveClient(Options{server.base(), "key", 1ms, 2s, nullptr});
  client->addDataFileListener([&](const std::string&) {
    if (closed) lateCallback = true;
    ++heard;
    // Every answer is newer than the last, so polling keeps the listener busy.
    server.serve(dataFile(++revision, onFeature("f" + std::to_string(revision % 3))));
  });
  std::promise<bool> started;
  client->startAsync(2s, [&](std::expected<std::string, Error> result) {
    server.serve(dataFile(++revision, onFeature("b")));
    started.set_value(result.has_value());
  });
  ASSERT_TRUE(started.get_future().get());

  // Readers on other threads while the worker applies new files.
  std::vector<std::thread> readers;
  for (int i = 0; i < 2; ++i) {
    readers.emplace_back([&] {
      while (!closed) {
        (void)client->enabledFeatures("u", {});
        (void)client->allFeatureVariables("a", "u", {});
      }
    });
  }
  ASSERT_TRUE(eventually([&] { return heard >= 3; }));
  client->close();
  closed = true;
  for (auto& reader : readers) reader.join();
  const auto requests = server.received().size();
  const int heardAtClose = heard;
  EXPECT_FALSE(lateCallback);
  EXPECT_EQ(client->addDataFileListener([](const std::string&) {}), std::nullopt);
  // The worker is gone: nothing more reaches the server or the listener.
  client.reset();
  EXPECT_EQ(server.received().size(), requests);
  EXPECT_EQ(heard, heardAtClose);
}

TEST(ClientConcurrencyTest, TheLastHandleClosesTheClientEvenFromItsOwnListener) {
  FlagServer server;
  server.serve(dataFile(1, onFeature("a")));
  auto client = makeLiveClient(Options{server.base(), "key", 1ms, 2s, nullptr});
  auto heard = std::make_shared<std::promise<void>>();
  auto future = heard->get_future();
  auto self = std::make_shared<std::shared_ptr<Client>>(client);
  client->addDataFileListener([self, heard](const std::string&) {
    // Dropping the last handle here closes the client from its own worker: no deadlock.
    self->reset();
    heard->set_value();
  });
  ASSERT_TRUE(client->start(dataFile(0, ""), false, true).has_value());
  client.reset();
  future.get();
  const auto requests = server.received().size();
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(server.received().size(), requests);
}

TEST(ClientConcurrencyTest, ClosingDuringTheStartStillCompletesItOnce) {
  FlagServer server;
  server.serve(dataFile(1, onFeature("a")));
  server.hold();
  auto client = makeLiveClient(Options{server.base(), "key", 1ms, 2s, nullptr});
  std::atomic<int> completions{0};
  client->startAsync(2s, [&](std::expected<std::string, Error>) { ++completions; });
  ASSERT_TRUE(eventually([&] { return server.received().size() == 1; }));
  std::thread closer([&] { client->close(); });
  server.release();
  closer.join();
  EXPECT_EQ(completions.load(), 1);
}

}  // namespace
}  // namespace platform::featureflags
