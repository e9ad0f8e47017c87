// The reader on real threads: frames pushed from several device threads while observers come and
// go and the handle is destroyed. Every event arrives on the main thread, nothing after the handle
// goes, and only codes that were shown.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "QrFrames.h"
#include "app/profiles/camera/CameraEnvironment.h"
#include "platform/camera/FakeCamera.h"
#include "platform/dispatch/Queues.h"
#include "platform/dispatch/ThreadPool.h"
#include "platform/dispatch/VirtualTimeLoop.h"

namespace app::profiles::camera {
namespace {

using namespace std::chrono_literals;
using Event = Camera::CaptureSession::Event;

TEST(CameraThreads, ReadsOffTheMainThreadAndReportsOnIt) {
  auto main = std::make_shared<platform::dispatch::VirtualTimeLoop>();
  auto pool = std::make_shared<platform::dispatch::ThreadPool>();
  const platform::dispatch::ScopedMainQueue mainGuard(main);
  const platform::dispatch::ScopedGlobalQueue globalGuard(pool);
  auto fake = std::make_shared<platform::camera::FakeCamera>();
  fake->setDevices({{"usb-1", "Camera", ""}});
  const CameraEnvironment environment = CameraEnvironment::over(fake);

  Camera::Handle handle;
  environment.createHandle().run([&](Camera::Handle h) { handle = std::move(h); });
  Camera::CaptureSession session;
  handle.prepareCamera.run([&](const auto& result) { session = result.value(); });
  session.startRunning.run([](architecture::Never) {});

  const std::thread::id mainThread = std::this_thread::get_id();
  std::atomic<bool> offMain = false;
  std::vector<std::string> received;
  bool destroyed = false;
  int afterDestroy = 0;
  bool secondReady = false;
  auto observe = [&](bool second) {
    session.observe.run([&, second](Event event) {
      if (std::this_thread::get_id() != mainThread) offMain = true;
      if (destroyed) ++afterDestroy;
      if (second && std::holds_alternative<architecture::Case<"ready">>(event)) secondReady = true;
      if (const auto* r = std::get_if<architecture::Case<"received", add::Code>>(&event)) received.push_back(r->value.rawValue);
    });
  };
  observe(false);

  const std::vector<platform::camera::Frame> frames = {
      platform::camera::testing::qrFrame("AAAA11111", 3), platform::camera::testing::qrFrame("BBBB22222", 3),
      platform::camera::testing::blankFrame(160, 120)};
  std::atomic<bool> stop = false;
  std::vector<std::thread> devices;
  for (int t = 0; t < 2; ++t) {
    devices.emplace_back([&, t] {
      for (std::size_t i = static_cast<std::size_t>(t); !stop; ++i) {
        fake->feed(frames[i % frames.size()]);
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  int turns = 0;
  // The second observer attaches on the global queue: the handle is destroyed only once it has,
  // or a busy pool could attach it after the handle is gone.
  while ((received.size() < 6 || !secondReady) && std::chrono::steady_clock::now() < deadline) {
    if (main->waitForTask(20ms)) main->runUntilIdle();
    if (++turns == 3) observe(true);  // a second observer takes over midway
  }
  environment.destroyHandle(handle).run([](architecture::Never) {});
  destroyed = true;
  for (int i = 0; i < 10; ++i) {
    if (main->waitForTask(5ms)) main->runUntilIdle();
  }
  stop = true;
  for (auto& device : devices) device.join();
  for (int i = 0; i < 10; ++i) {
    if (main->waitForTask(5ms)) main->runUntilIdle();
  }

  EXPECT_FALSE(offMain);
  EXPECT_GE(received.size(), 1u);
  EXPECT_TRUE(secondReady);
  EXPECT_EQ(afterDestroy, 0);
  for (const auto& code : received) EXPECT_TRUE(code == "AAAA11111" || code == "BBBB22222") << code;
}

}  // namespace
}  // namespace app::profiles::camera
