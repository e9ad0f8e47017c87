// The camera service on this machine's real camera stack. Without a camera it must answer as a
// machine without one does, leave nothing open and not crash.
#include <gtest/gtest.h>

#include <QCameraDevice>
#include <QMediaDevices>
#include <QTemporaryDir>
#include <filesystem>

#include "../../../../shared/ui/tests/QtTestApp.h"
#include "app/profiles/camera/CameraEnvironment.h"
#include "app/profiles/camera/RawSession.h"
#include "platform/dispatch/Queues.h"
#include "platform/dispatch/VirtualTimeLoop.h"

namespace app::profiles::camera {
namespace {

// The video device nodes this process holds open.
int openVideoNodes() {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const auto target = std::filesystem::read_symlink(entry.path(), error);
    if (!error && target.string().starts_with("/dev/video")) ++count;
  }
  return count;
}

TEST(CameraLive, WithoutACameraAnswersAsAMachineWithoutOne) {
  // GStreamer keeps its plugin registry in the cache folder: a scratch one for this run.
  QTemporaryDir cache;
  qputenv("XDG_CACHE_HOME", cache.path().toUtf8());
  qtTestApp();
  if (!QMediaDevices::videoInputs().isEmpty()) GTEST_SKIP() << "this machine has a camera";

  auto main = std::make_shared<platform::dispatch::VirtualTimeLoop>();
  auto global = std::make_shared<platform::dispatch::VirtualTimeLoop>();
  const platform::dispatch::ScopedMainQueue mainGuard(main);
  const platform::dispatch::ScopedGlobalQueue globalGuard(global);
  const CameraEnvironment& live = CameraEnvironment::live();

  std::vector<CameraStatus> available;
  live.isCameraAvailable.run([&](CameraStatus status) { available.push_back(status); });
  EXPECT_EQ(available, std::vector{CameraStatus::notAvailable});

  std::vector<CameraStatus> access;
  live.requestAccess.run([&](CameraStatus status) { access.push_back(status); });
  while (global->runUntilIdle() + main->runUntilIdle() > 0) {
  }
  EXPECT_EQ(access, std::vector{CameraStatus::notDetermined});

  std::vector<Camera::Handle> handles;
  live.createHandle().run([&](Camera::Handle handle) { handles.push_back(std::move(handle)); });
  ASSERT_EQ(handles.size(), 1u);
  std::vector<std::string> prepared;
  handles[0].prepareCamera.run([&](const std::expected<Camera::CaptureSession, shared::RuntimeError>& result) {
    prepared.push_back(result ? "success" : result.error().localizedDescription());
  });
  EXPECT_EQ(prepared, std::vector<std::string>{"Failed to get capture device"});
  live.destroyHandle(handles[0]).run([](architecture::Never) {});
  EXPECT_EQ(handles[0].getRawSession()->inputCount(), 0u);
  handles.clear();
  EXPECT_EQ(openVideoNodes(), 0);
}

}  // namespace
}  // namespace app::profiles::camera
