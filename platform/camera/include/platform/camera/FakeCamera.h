#pragma once

#include <mutex>
#include <optional>
#include <vector>

#include "platform/camera/CameraSystem.h"

namespace platform::camera {

// A scripted camera system for tests: its devices, the access answer, an error for opening, and
// frames fed by hand to every running device. It counts inputs (opened, not yet released) and open devices (capturing), so a
// test can see that everything was released. Thread-safe.
class FakeCamera final : public CameraSystem, public std::enable_shared_from_this<FakeCamera> {
 public:
  void setDevices(std::vector<DeviceInfo> devices);
  void setAccess(Access access);
  void setOpenError(std::optional<CameraError> error);

  // Makes the session refuse the next inputs or outputs it is offered.
  void setRefuse(bool input, bool output);

  // Hands the frame to every running device's handler on the calling thread; returns how many
  // devices took it.
  int feed(const Frame& frame);

  int inputs() const;
  int openDevices() const;
  // The devices opened so far, in order.
  std::vector<DeviceInfo> opened() const;

  std::vector<DeviceInfo> videoInputs() override;
  Access access(const DeviceInfo& device) override;
  std::expected<std::unique_ptr<CaptureDevice>, CameraError> open(const DeviceInfo& device) override;
  bool canAddInput(const CaptureDevice& device) override;
  bool canAddOutput() override;

 private:
  class Device;
  mutable std::mutex mutex_;
  std::vector<DeviceInfo> devices_;
  Access access_ = Access::authorized;
  std::optional<CameraError> openError_;
  bool refuseInput_ = false;
  bool refuseOutput_ = false;
  std::vector<Device*> live_;
  std::vector<DeviceInfo> opened_;
};

}  // namespace platform::camera
