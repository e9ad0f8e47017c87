#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "CameraTestWorld.h"
#include "QrFrames.h"
#include "app/profiles/camera/RawSession.h"

namespace app::profiles::camera {
namespace {

using architecture::Effect;
using architecture::Never;
using Event = Camera::CaptureSession::Event;
using platform::camera::CameraError;
using platform::camera::testing::blankFrame;
using platform::camera::testing::qrFrame;
using testing::CameraWorld;

std::string prepareError(const Camera::Handle& handle) {
  const auto result = CameraWorld::outputs(handle.prepareCamera).at(0);
  return result ? std::string("success") : result.error().localizedDescription();
}

// Collects what an observe effect reports, with whether it arrived on the main thread.
struct Observer {
  std::vector<Event> events;
  bool offMain = false;
  std::thread::id mainThread = std::this_thread::get_id();

  void run(const Camera::CaptureSession& session) {
    session.observe.run([this](Event event) {
      if (std::this_thread::get_id() != mainThread) offMain = true;
      events.push_back(std::move(event));
    });
  }
  std::vector<std::string> received() const {
    std::vector<std::string> out;
    for (const Event& e : events) {
      if (const auto* r = std::get_if<architecture::Case<"received", add::Code>>(&e)) out.push_back(r->value.rawValue);
    }
    return out;
  }
};

TEST(CameraService, EffectsCarryTheOperationLabels) {
  CameraWorld world;
  auto label = [](const auto& effect) { return effect.descriptionLines(); };
  const auto handle = world.handle();
  EXPECT_EQ(label(world.environment.isCameraAvailable),
            label(Effect<CameraStatus>::named({}, "isCameraAvailable(_:run:)", [](auto&) {})));
  EXPECT_EQ(label(world.environment.requestAccess),
            label(Effect<CameraStatus>::named({}, "requestAccess(_:run:)", [](auto&) {})
                      .observe(architecture::Scheduler::global(), architecture::Scheduler::When::immediately())
                      .receive(architecture::Scheduler::main(), architecture::Scheduler::When::immediately())));
  EXPECT_EQ(label(world.environment.createHandle()),
            label(Effect<Camera::Handle>::named({}, "createHandle(_:run:)", [](auto&) {})));
  EXPECT_EQ(label(world.environment.destroyHandle(handle)),
            label(Effect<Never>::named({handle}, "destroyHandle(_:run:)", [](auto&) {})));
  using PrepareResult = std::expected<Camera::CaptureSession, shared::RuntimeError>;
  EXPECT_EQ(label(handle.prepareCamera), label(Effect<PrepareResult>::named({}, "prepareCamera(_:run:)", [](auto&) {})));
}

// Availability says only whether a camera exists; access comes from opening the first device and
// arrives on the main queue.
TEST(CameraService, AvailabilityAndAccess) {
  CameraWorld world;
  world.fake->setAccess(platform::camera::Access::authorized);
  EXPECT_EQ(CameraWorld::outputs(world.environment.isCameraAvailable), std::vector{CameraStatus::notDetermined});

  const std::pair<platform::camera::Access, CameraStatus> cases[] = {
      {platform::camera::Access::authorized, CameraStatus::authorized},
      {platform::camera::Access::denied, CameraStatus::denied},
      {platform::camera::Access::notDetermined, CameraStatus::notDetermined},
  };
  for (const auto& [access, expected] : cases) {
    world.fake->setAccess(access);
    const auto sync = CameraWorld::outputs(world.environment.requestAccess);
    EXPECT_TRUE(sync.empty());  // nothing before the queues turn
    std::vector<CameraStatus> got;
    world.environment.requestAccess.run([&](CameraStatus s) { got.push_back(s); });
    world.pump();
    EXPECT_EQ(got, std::vector{expected});
  }

  world.fake->setDevices({});
  EXPECT_EQ(CameraWorld::outputs(world.environment.isCameraAvailable), std::vector{CameraStatus::notAvailable});
}

TEST(CameraService, PrepareFailsWithItsTexts) {
  struct Case {
    const char* name;
    std::function<void(platform::camera::FakeCamera&)> script;
    std::string first;
    std::string second;  // a second prepare on the same handle
  };
  const Case cases[] = {
      {"no camera", [](auto& f) { f.setDevices({}); }, "Failed to get capture device", "Failed to get capture device"},
      {"device error passes through", [](auto& f) { f.setOpenError(CameraError{"Device or resource busy"}); },
       "Device or resource busy", "Device or resource busy"},
      {"input refused", [](auto& f) { f.setRefuse(true, false); }, "Failed to add input to session",
       "Failed to add input to session"},
      // The input stays in the session after the output step fails.
      {"output refused", [](auto& f) { f.setRefuse(false, true); }, "Failed to create capture output",
       "Session already contains input"},
      {"prepared", [](auto&) {}, "success", "Session already contains input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CameraWorld world;
    c.script(*world.fake);
    const auto handle = world.handle();
    EXPECT_EQ(prepareError(handle), c.first);
    EXPECT_EQ(prepareError(handle), c.second);
  }
}

TEST(CameraService, UsesTheFirstVideoInput) {
  CameraWorld world;
  world.running();
  ASSERT_EQ(world.fake->opened().size(), 1u);
  EXPECT_EQ(world.fake->opened().front().id, "usb-1");
}

// Ready once, then one code per frame that shows one (each frame fed after the last was read),
// none for a blank frame, and the first of two codes in one frame.
TEST(CameraService, ObserveReportsEveryFrameWithACode) {
  CameraWorld world;
  auto [handle, session] = world.running();
  Observer observer;
  observer.run(session);
  world.pump();
  ASSERT_EQ(observer.events, std::vector{Event::ready()});

  for (const std::string code : {"ABCD23456", "ABCD23456", "ZXCV98765"}) {
    EXPECT_EQ(world.fake->feed(qrFrame(code, 4)), 1);
    world.pump();
  }
  world.fake->feed(blankFrame(320, 240));
  world.pump();
  EXPECT_EQ(observer.received(), (std::vector<std::string>{"ABCD23456", "ABCD23456", "ZXCV98765"}));

  // Two codes side by side: one report.
  const auto left = platform::camera::testing::qrPicture("LEFT11111", 4, 200);
  const auto right = platform::camera::testing::qrPicture("RIGHT2222", 4, 200);
  std::vector<std::uint32_t> both(static_cast<std::size_t>(400 * 200));
  for (int y = 0; y < 200; ++y)
    for (int x = 0; x < 200; ++x) {
      both[static_cast<std::size_t>(y * 400 + x)] = left.pixels[static_cast<std::size_t>(y * 200 + x)];
      both[static_cast<std::size_t>(y * 400 + 200 + x)] = right.pixels[static_cast<std::size_t>(y * 200 + x)];
    }
  world.fake->feed(platform::camera::frameFromArgb(both, 400, 200, platform::camera::PixelFormat::bgrx32));
  world.pump();
  ASSERT_EQ(observer.received().size(), 4u);
  EXPECT_TRUE(observer.received().back() == "LEFT11111" || observer.received().back() == "RIGHT2222");
  EXPECT_FALSE(observer.offMain);
}

// Frames that arrive while one is being read wait, and the newest replaces the others.
TEST(CameraService, TheNewestWaitingFrameWins) {
  CameraWorld world;
  auto [handle, session] = world.running();
  Observer observer;
  observer.run(session);
  world.pump();
  for (const std::string code : {"AAAA11111", "BBBB22222", "CCCC33333"}) world.fake->feed(qrFrame(code, 4));
  world.pump();
  EXPECT_EQ(observer.received(), std::vector<std::string>{"CCCC33333"});
}

TEST(CameraService, ASecondObserverReplacesTheFirst) {
  CameraWorld world;
  auto [handle, session] = world.running();
  Observer first;
  Observer second;
  first.run(session);
  world.pump();
  // A frame read for the first observer but reported after the second took over goes nowhere.
  world.fake->feed(qrFrame("AAAA11111", 4));
  world.global->runUntilIdle();
  second.run(session);
  world.pump();
  world.fake->feed(qrFrame("BBBB22222", 4));
  world.pump();
  EXPECT_EQ(first.received(), std::vector<std::string>{});
  EXPECT_EQ(second.received(), std::vector<std::string>{"BBBB22222"});
}

TEST(CameraService, NothingArrivesAfterDestroyHandle) {
  CameraWorld world;
  auto [handle, session] = world.running();
  Observer observer;
  observer.run(session);
  world.pump();

  // A frame read but not yet reported when the handle goes.
  world.fake->feed(qrFrame("AAAA11111", 4));
  world.global->runUntilIdle();
  world.environment.destroyHandle(handle).run([](Never) {});
  world.pump();
  world.fake->feed(qrFrame("BBBB22222", 4));
  world.pump();
  EXPECT_EQ(observer.received(), std::vector<std::string>{});
  // Destroying the handle neither stops the session nor takes its input.
  EXPECT_EQ(world.fake->openDevices(), 1);
  EXPECT_EQ(handle.getRawSession()->inputCount(), 1u);

  // A handle that was never prepared: nothing happens.
  const auto fresh = world.handle();
  world.environment.destroyHandle(fresh).run([](Never) {});
  EXPECT_EQ(fresh.getRawSession()->outputs().size(), 0u);
}

// stopRunning frees the device at once, though the observe effect stays subscribed; the input
// goes when the last handle and session copy goes.
TEST(CameraService, StopReleasesTheDeviceAndTheLastCopyTheInput) {
  CameraWorld world;
  {
    auto [handle, session] = world.running();
    Observer observer;
    observer.run(session);
    world.pump();
    EXPECT_EQ(world.fake->openDevices(), 1);
    session.stopRunning.run([](Never) {});
    EXPECT_EQ(world.fake->openDevices(), 0);
    EXPECT_EQ(world.fake->feed(qrFrame("AAAA11111", 4)), 0);
    session.startRunning.run([](Never) {});
    EXPECT_EQ(world.fake->openDevices(), 1);
    Camera::CaptureSession kept = session;
    handle = {};
    session = {};
    EXPECT_EQ(world.fake->inputs(), 1);  // the copy still holds it
    kept = {};
    world.pump();
  }
  EXPECT_EQ(world.fake->inputs(), 0);
  EXPECT_EQ(world.fake->openDevices(), 0);
}

}  // namespace
}  // namespace app::profiles::camera
