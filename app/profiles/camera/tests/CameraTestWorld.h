#pragma once

#include <memory>
#include <thread>
#include <vector>

#include "app/profiles/camera/CameraEnvironment.h"
#include "platform/camera/FakeCamera.h"
#include "platform/dispatch/Queues.h"
#include "platform/dispatch/VirtualTimeLoop.h"

namespace app::profiles::camera::testing {

// The camera service over a FakeCamera with one device, on virtual main and global queues that
// the test turns by hand.
struct CameraWorld {
  std::shared_ptr<platform::dispatch::VirtualTimeLoop> main = std::make_shared<platform::dispatch::VirtualTimeLoop>();
  std::shared_ptr<platform::dispatch::VirtualTimeLoop> global = std::make_shared<platform::dispatch::VirtualTimeLoop>();
  platform::dispatch::ScopedMainQueue mainGuard{main};
  platform::dispatch::ScopedGlobalQueue globalGuard{global};
  std::shared_ptr<platform::camera::FakeCamera> fake = [] {
    auto camera = std::make_shared<platform::camera::FakeCamera>();
    camera->setDevices({{"usb-1", "Built-in Camera", "/dev/video0"}, {"usb-2", "Second Camera", "/dev/video1"}});
    return camera;
  }();
  CameraEnvironment environment = CameraEnvironment::over(fake);

  // Runs both queues until neither has work left.
  void pump() {
    while (global->runUntilIdle() + main->runUntilIdle() > 0) {
    }
  }

  template <class T>
  static std::vector<T> outputs(const architecture::Effect<T>& effect) {
    std::vector<T> out;
    effect.run([&](T value) { out.push_back(std::move(value)); });
    return out;
  }

  Camera::Handle handle() { return outputs(environment.createHandle()).at(0); }

  // A handle prepared and running.
  std::pair<Camera::Handle, Camera::CaptureSession> running() {
    Camera::Handle h = handle();
    auto prepared = outputs(h.prepareCamera).at(0);
    Camera::CaptureSession session = prepared.value();
    session.startRunning.run([](architecture::Never) {});
    return {h, session};
  }
};

}  // namespace app::profiles::camera::testing
