#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/camera/Frame.h"

namespace platform::camera {

// A video input the system lists.
struct DeviceInfo {
  std::string id;           // the backend's identifier
  std::string description;  // a name for people
  std::string node;         // the device node (e.g. /dev/video0), empty when unknown
  friend bool operator==(const DeviceInfo&, const DeviceInfo&) = default;
};

// What the system says about using a device: whether its node may be opened.
enum class Access : std::uint8_t { authorized, denied, notDetermined };

// The one error of this layer: the system's own message.
struct CameraError {
  std::string message;
};

// One opened video input. Creating it claims no hardware; `start` begins capture and claims the
// device, `stop` ends capture and releases it. Frames go to the handler, on any thread.
class CaptureDevice {
 public:
  using FrameHandler = std::function<void(const Frame&)>;
  virtual ~CaptureDevice() = default;
  virtual void start() = 0;
  virtual void stop() = 0;
  virtual bool isRunning() const = 0;
  virtual void setFrameHandler(FrameHandler handler) = 0;
};

// The system's cameras.
class CameraSystem {
 public:
  virtual ~CameraSystem() = default;
  // The video inputs, in the system's order.
  virtual std::vector<DeviceInfo> videoInputs() = 0;
  // Whether the device's node opens: authorized when it does, denied when permissions refuse it,
  // else not determined.
  virtual Access access(const DeviceInfo& device) = 0;
  // An input over the device, or the system's error.
  virtual std::expected<std::unique_ptr<CaptureDevice>, CameraError> open(const DeviceInfo& device) = 0;
  // Whether a session may take the opened device as its input (a device the backend reports
  // unusable may not), and whether it may take a frame output.
  virtual bool canAddInput(const CaptureDevice& device) = 0;
  virtual bool canAddOutput() = 0;
};

// The machine's cameras through Qt Multimedia (needs a QGuiApplication while devices are used).
std::shared_ptr<CameraSystem> liveCameraSystem();

// Access to a device node by opening it: authorized, denied (EACCES/EPERM) or not determined.
Access accessByOpening(const std::string& node);

}  // namespace platform::camera
