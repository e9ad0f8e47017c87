#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/profiles/camera/Camera.h"
#include "platform/camera/CameraSystem.h"

namespace app::profiles::camera {

// The sample-buffer delegate of a video-data output: it reads QR codes from the output's frames
// and calls back with each text read. Always built with its detector (QR only, high accuracy).
class CaptureWrapper {
 public:
  explicit CaptureWrapper(std::function<void(std::string)> callback) : callback_(std::move(callback)) {}
  bool hasDetector() const { return detector_; }
  // Called on the main thread with the text of one frame's code.
  void detected(const std::string& message) const {
    if (detector_) callback_(message);
  }

 private:
  bool detector_ = true;
  std::function<void(std::string)> callback_;
};

// A session's frame output. It holds its delegate weakly (the detector cell owns it). Frames are
// read off the main thread, one at a time: a frame that arrives while one is being read waits,
// and a newer one replaces it. A text read reaches the delegate on the main queue, and only when
// that delegate is still the output's delegate then.
class VideoDataOutput : public std::enable_shared_from_this<VideoDataOutput> {
 public:
  void setSampleBufferDelegate(const std::shared_ptr<CaptureWrapper>& delegate);
  std::shared_ptr<CaptureWrapper> sampleBufferDelegate() const;

  // Takes one frame from the device, on any thread.
  void deliver(const platform::camera::Frame& frame);

 private:
  void drain();
  void report(const std::weak_ptr<CaptureWrapper>& reader, const std::string& message);

  mutable std::mutex mutex_;
  std::weak_ptr<CaptureWrapper> delegate_;
  std::optional<platform::camera::Frame> waiting_;
  bool reading_ = false;
};

// One capture session over the camera system: at most one device input and one frame output,
// running or not. The device is released when the session stops or goes.
class RawSession : public std::enable_shared_from_this<RawSession> {
 public:
  explicit RawSession(std::shared_ptr<platform::camera::CameraSystem> system);
  ~RawSession();
  RawSession(const RawSession&) = delete;
  RawSession& operator=(const RawSession&) = delete;

  platform::camera::CameraSystem& system() const { return *system_; }

  std::size_t inputCount() const;
  bool canAddInput(const platform::camera::CaptureDevice& device) const;
  void addInput(std::unique_ptr<platform::camera::CaptureDevice> device);

  std::vector<std::shared_ptr<VideoDataOutput>> outputs() const;
  bool canAddOutput() const;
  void addOutput(std::shared_ptr<VideoDataOutput> output);

  void startRunning();
  void stopRunning();
  bool isRunning() const;

  // The latest frame captured, for the preview.
  std::optional<platform::camera::Frame> latestFrame() const;
  // Calls `listener` on the main queue after new frames arrived (several frames may share one
  // call), for as long as the returned token lives.
  std::shared_ptr<void> observeFrames(std::function<void()> listener);

 private:
  void receive(const platform::camera::Frame& frame);

  std::shared_ptr<platform::camera::CameraSystem> system_;
  mutable std::mutex mutex_;
  std::unique_ptr<platform::camera::CaptureDevice> input_;
  std::vector<std::shared_ptr<VideoDataOutput>> outputs_;
  std::optional<platform::camera::Frame> latest_;
  std::vector<std::weak_ptr<std::function<void()>>> listeners_;
  bool notifyPending_ = false;
};

}  // namespace app::profiles::camera
