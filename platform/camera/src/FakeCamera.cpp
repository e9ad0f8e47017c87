/*
 * Implements a scripted camera system in which one mutex, owned by the system, guards its settings
 * and the state of its devices. A device enters the `live_` list when built and leaves it when
 * destroyed, and both the counts and `feed` work from that list. Devices share ownership of their
 * system, so it outlives them; the system must itself be held by a shared pointer before `open` is
 * called.
 */
#include "platform/camera/FakeCamera.h"

#include <algorithm>

namespace platform::camera {

// An input of the fake system: registered while it lives, so the system can count it and feed it.
class FakeCamera::Device final : public CaptureDevice {
 public:
  Device(std::shared_ptr<FakeCamera> owner) : owner_(std::move(owner)) {
    const std::lock_guard lock(owner_->mutex_);
    owner_->live_.push_back(this);
  }
  ~Device() override {
    const std::lock_guard lock(owner_->mutex_);
    // `live_` holds raw pointers; removing this one under the lock keeps the others' walks over
    // the list from meeting a destroyed device.
    std::erase(owner_->live_, this);
  }
  void start() override {
    const std::lock_guard lock(owner_->mutex_);
    running_ = true;
  }
  void stop() override {
    const std::lock_guard lock(owner_->mutex_);
    running_ = false;
  }
  bool isRunning() const override {
    const std::lock_guard lock(owner_->mutex_);
    return running_;
  }
  void setFrameHandler(FrameHandler handler) override {
    const std::lock_guard lock(owner_->mutex_);
    // Held through a shared pointer so that `feed` can still call it after the lock is released,
    // even if it is replaced or the device destroyed meanwhile.
    handler_ = std::make_shared<FrameHandler>(std::move(handler));
  }

  // Read under the owner's lock.
  bool running_ = false;
  std::shared_ptr<FrameHandler> handler_;

 private:
  std::shared_ptr<FakeCamera> owner_;
};

void FakeCamera::setDevices(std::vector<DeviceInfo> devices) {
  const std::lock_guard lock(mutex_);
  devices_ = std::move(devices);
}

void FakeCamera::setAccess(Access access) {
  const std::lock_guard lock(mutex_);
  access_ = access;
}

void FakeCamera::setOpenError(std::optional<CameraError> error) {
  const std::lock_guard lock(mutex_);
  openError_ = std::move(error);
}

int FakeCamera::feed(const Frame& frame) {
  // Collected first and called later, so a handler may call `stop` or `setFrameHandler` without
  // deadlock. A device stopped in between still gets this frame.
  std::vector<std::shared_ptr<CaptureDevice::FrameHandler>> handlers;
  {
    const std::lock_guard lock(mutex_);
    for (Device* device : live_) {
      // The last test skips an empty `std::function`, which would throw when called.
      if (device->running_ && device->handler_ && *device->handler_) handlers.push_back(device->handler_);
    }
  }
  // Handlers run outside the lock, as a real device's would.
  for (const auto& handler : handlers) (*handler)(frame);
  return static_cast<int>(handlers.size());
}

int FakeCamera::inputs() const {
  const std::lock_guard lock(mutex_);
  return static_cast<int>(live_.size());
}

int FakeCamera::openDevices() const {
  const std::lock_guard lock(mutex_);
  // Reads `running_` directly: `isRunning` would lock the same non-recursive mutex again.
  return static_cast<int>(std::count_if(live_.begin(), live_.end(), [](const Device* d) { return d->running_; }));
}

std::vector<DeviceInfo> FakeCamera::opened() const {
  const std::lock_guard lock(mutex_);
  return opened_;
}

std::vector<DeviceInfo> FakeCamera::videoInputs() {
  const std::lock_guard lock(mutex_);
  return devices_;
}

Access FakeCamera::access(const DeviceInfo&) {
  const std::lock_guard lock(mutex_);
  return access_;
}

std::expected<std::unique_ptr<CaptureDevice>, CameraError> FakeCamera::open(const DeviceInfo& device) {
  {
    const std::lock_guard lock(mutex_);
    // A refused open returns before `opened_` is touched, so only successful ones are listed.
    if (openError_) return std::unexpected(*openError_);
    opened_.push_back(device);
  }
  // Built after the lock is released, because the device's constructor takes the same mutex.
  return std::make_unique<Device>(shared_from_this());
}

void FakeCamera::setRefuse(bool input, bool output) {
  // Both answers hold until the next call; an offer does not use them up.
  const std::lock_guard lock(mutex_);
  refuseInput_ = input;
  refuseOutput_ = output;
}

bool FakeCamera::canAddInput(const CaptureDevice&) {
  const std::lock_guard lock(mutex_);
  return !refuseInput_;
}

bool FakeCamera::canAddOutput() {
  const std::lock_guard lock(mutex_);
  return !refuseOutput_;
}

}  // namespace platform::camera
