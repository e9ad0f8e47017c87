/*
 * Checks how the camera reducer changes its state and which effects it returns, without a real
 * camera. `CameraWorld` supplies loggers, handles and sessions whose effects append a line to one
 * shared list when they run, so a test can compare both what happened and in which order. Its
 * `send` reduces one action, runs the resulting effect and returns the emitted actions as text.
 * Those actions are not fed back into the reducer, so each test sends the follow-up action itself.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/profiles/camera/CameraReducer.h"
#include "app/shell/LegacyEnvironment.h"

namespace {

using app::profiles::add::Code;
using app::profiles::camera::Camera;
using app::profiles::camera::CameraAction;
using app::profiles::camera::CameraLifecycleAction;
using app::profiles::camera::CameraLocalEnvironment;
using app::profiles::camera::cameraReducer;
using app::profiles::camera::CameraState;
using app::shell::LogCategory;
using architecture::Effect;
using architecture::Never;
using Event = Camera::CaptureSession::Event;
using Prepared = std::expected<Camera::CaptureSession, shared::RuntimeError>;

// Records log lines and camera calls in the order they run, and hands out numbered handles and
// sessions whose operations record themselves.
struct CameraWorld {
  // Logs and camera operations share this list, which makes their relative order testable. It
  // grows until a test clears it.
  std::vector<std::string> calls;

  Effect<Never> record(std::string line) {
    // The line is added when the effect runs, not when it is built, so its presence proves that
    // the reducer's effect really ran. The callback is not used, so no action results. The effect
    // points at this world, which must outlive it.
    return Effect<Never>([this, line = std::move(line)](const auto&) { calls.push_back(line); });
  }

  // The first logger is for debug lines, the second for errors. The level and the category's raw
  // value lead each line, as in "error import Camera handle not initialized".
  CameraLocalEnvironment environment() {
    return CameraLocalEnvironment{
        [this](LogCategory category, std::string message) {
          return record("debug " + std::string(app::shell::rawValue(category)) + " " + message);
        },
        [this](LogCategory category, std::string message) {
          return record("error " + std::string(app::shell::rawValue(category)) + " " + message);
        }};
  }

  // The number ends up in the start and stop lines, which is how a test tells which session the
  // state holds.
  Camera::CaptureSession session(int n) {
    Camera::CaptureSession session;
    session.startRunning = record("start " + std::to_string(n));
    session.stopRunning = record("stop " + std::to_string(n));
    // Both events are emitted during the run itself, ready first, and observing leaves no line in
    // `calls`.
    session.observe = Effect<Event>([](const auto& callback) {
      callback(Event::ready());
      callback(Event::received(Code("K7Q2M9X4P")));
    });
    return session;
  }

  Camera::Handle handle(int n) {
    Camera::Handle handle;
    // Preparation succeeds each time and yields a session with the handle's own number. The call
    // is recorded before the result is handed over, so it precedes whatever that result triggers.
    handle.prepareCamera = Effect<Prepared>([this, n](const auto& callback) {
      calls.push_back("prepare " + std::to_string(n));
      callback(session(n));
    });
    return handle;
  }

  // Runs `action` through the reducer and its effect; returns the actions the effect emitted.
  std::vector<std::string> send(CameraState& state, const CameraAction& action) {
    std::vector<std::string> emitted;
    // The list is returned as soon as `run` comes back, so it holds only what the effect emitted
    // by then.
    cameraReducer().reduce(state, action, environment()).run([&](const CameraAction& output) {
      emitted.push_back(architecture::describe(output));
    });
    return emitted;
  }
};

TEST(CameraReducer, WithoutAHandleOrASessionTheRequestsOnlyLogErrors) {
  const struct {
    CameraAction action;
    std::string line;
  } rows[] = {
      {CameraAction::make<"prepareCamera">(), "error import Camera handle not initialized"},
      {CameraAction::make<"startRunning">(), "error import capture session not initialized"},
      {CameraAction::make<"stopRunning">(), "error import capture session not initialized"},
      {CameraAction::cameraPrepared(std::unexpected(shared::RuntimeError::description("No camera available"))),
       "error import Camera failed to prepare: No camera available"},
  };
  for (const auto& row : rows) {
    // A fresh world and state for each row, so no line or stored session carries over from the row
    // before.
    CameraWorld world;
    CameraState state;
    EXPECT_TRUE(world.send(state, row.action).empty());
    EXPECT_EQ(world.calls, std::vector<std::string>{row.line});
    // The last row matters most here: a failed preparation must not mark the camera as prepared.
    EXPECT_FALSE(state.cameraHandle || state.captureSession || state.didPrepareCamera);
  }
}

TEST(CameraReducer, PreparingStoresTheSessionAndRelaysItsEventsWithTheCodeRedacted) {
  CameraWorld world;
  CameraState state;
  state.cameraHandle = world.handle(1);

  // The handle's preparation runs before the log line; its result comes back as an action.
  const auto prepared = world.send(state, CameraAction::make<"prepareCamera">());
  EXPECT_EQ(world.calls, (std::vector<std::string>{"prepare 1", "debug import prepared camera"}));
  ASSERT_EQ(prepared.size(), 1u);
  // Running the preparation stores nothing. The session enters the state only with the
  // `cameraPrepared` action sent below.
  EXPECT_FALSE(state.captureSession);

  world.calls.clear();
  // Storing the session also starts observing it, so its two events come back at once as `observe`
  // actions, in the order they were emitted.
  const auto events = world.send(state, CameraAction::cameraPrepared(world.session(1)));
  EXPECT_TRUE(state.captureSession && state.didPrepareCamera);
  EXPECT_EQ(world.calls, std::vector<std::string>{"debug import Camera prepared: Camera.CaptureSession"});
  EXPECT_EQ(events, (std::vector<std::string>{architecture::describe(CameraAction::observe(Event::ready())),
                                              architecture::describe(CameraAction::observe(Event::received(Code("K7Q2M9X4P"))))}));

  world.calls.clear();
  EXPECT_TRUE(world.send(state, CameraAction::observe(Event::ready())).empty());
  EXPECT_TRUE(world.send(state, CameraAction::observe(Event::received(Code("K7Q2M9X4P")))).empty());
  EXPECT_TRUE(world.send(state, CameraAction::make<"startRunning">()).empty());
  EXPECT_TRUE(world.send(state, CameraAction::make<"stopRunning">()).empty());
  // The code K7Q2M9X4P has nine characters, and the log gives only that length.
  EXPECT_EQ(world.calls, (std::vector<std::string>{"debug import Ready to receive events",
                                                   "debug import Received message: <redacted, 9 characters>",
                                                   "start 1", "stop 1"}));
  for (const auto& line : world.calls) EXPECT_EQ(line.find("K7Q2M9X4P"), std::string::npos) << line;
}

TEST(CameraReducer, AFailedPreparationKeepsThePreparedSessionAndASecondSuccessReplacesIt) {
  CameraWorld world;
  CameraState state;
  world.send(state, CameraAction::cameraPrepared(world.session(1)));
  world.send(state, CameraAction::cameraPrepared(std::unexpected(shared::RuntimeError::description("Session already contains input"))));
  EXPECT_TRUE(state.captureSession && state.didPrepareCamera);
  world.send(state, CameraAction::make<"startRunning">());
  // The number shows that session 1 survived the failure; the flags checked above would look the
  // same with another session.
  EXPECT_EQ(world.calls.back(), "start 1");

  world.send(state, CameraAction::cameraPrepared(world.session(2)));
  world.send(state, CameraAction::make<"startRunning">());
  EXPECT_TRUE(state.didPrepareCamera);
  EXPECT_EQ(world.calls.back(), "start 2");
  // The list was never cleared: entry 0 is the first success, entry 1 this failure, entry 2 "start
  // 1", and the second success and "start 2" follow.
  EXPECT_EQ(world.calls[1], "error import Camera failed to prepare: Session already contains input");
}

TEST(CameraReducer, TheLifecycleCreatesAndReleasesHandlesThroughTheAppsCameraOperations) {
  CameraWorld world;
  int created = 0;
  // Starts from the live record and replaces both handle operations, so creating and destroying
  // handles here opens no device.
  app::shell::LegacyEnvironment record = app::shell::LegacyEnvironment::live();
  record.camera.createHandle = [&] {
    return Effect<Camera::Handle>([&](const auto& callback) {
      world.calls.push_back("create " + std::to_string(++created));
      callback(world.handle(created));
    });
  };
  record.camera.destroyHandle = [&](const Camera::Handle&) { return world.record("destroy"); };
  // Puts the record in place for the rest of the test. The lifecycle actions find the handle
  // operations there, since the local environment carries only the two loggers.
  app::shell::ScopedCurrent current(std::move(record));

  CameraState state;
  // stop with no handle does nothing.
  EXPECT_TRUE(world.send(state, CameraAction::cameraLifecycle(CameraLifecycleAction::stop())).empty());
  EXPECT_TRUE(world.calls.empty());

  // start creates a handle and hands it back as `available`, which stores it.
  const auto available = world.send(state, CameraAction::cameraLifecycle(CameraLifecycleAction::start({})));
  EXPECT_EQ(world.calls, std::vector<std::string>{"create 1"});
  EXPECT_FALSE(state.cameraHandle);
  ASSERT_EQ(available.size(), 1u);
  // `send` returns actions only as text, so the test builds an equal `available` action with its
  // own handle 1.
  EXPECT_TRUE(world.send(state, CameraAction::cameraLifecycle(CameraLifecycleAction::available(world.handle(1)))).empty());
  ASSERT_TRUE(state.cameraHandle);

  // A second handle replaces the first without destroying it.
  world.send(state, CameraAction::cameraLifecycle(CameraLifecycleAction::available(world.handle(2))));
  // Preparing reveals which handle is stored: "prepare 2" comes just before the closing log line.
  world.send(state, CameraAction::make<"prepareCamera">());
  EXPECT_EQ(world.calls.back(), "debug import prepared camera");
  EXPECT_EQ(world.calls[world.calls.size() - 2], "prepare 2");

  // stop clears the handle and destroys it; no action follows.
  world.calls.clear();
  EXPECT_TRUE(world.send(state, CameraAction::cameraLifecycle(CameraLifecycleAction::stop())).empty());
  EXPECT_FALSE(state.cameraHandle);
  // Exactly one destroy for the two handles that were stored, and no log line beside it.
  EXPECT_EQ(world.calls, std::vector<std::string>{"destroy"});
}

}  // namespace
