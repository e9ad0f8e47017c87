/*
 * Moves camera frames from a capture device to a QR reader and to preview listeners. A frame
 * enters through `receive`, which keeps it as the latest, passes it to the outputs and wakes the
 * listeners on the main queue. An output decodes on the global queue and reports the text on the
 * main queue, provided its reader is still attached. Session and output each guard their state
 * with their own mutex, and frames and callbacks are passed on with it released.
 */
#include "app/profiles/camera/RawSession.h"

#include <algorithm>

#include "platform/camera/Frame.h"
#include "platform/dispatch/Queues.h"

namespace app::profiles::camera {

void VideoDataOutput::setSampleBufferDelegate(const std::shared_ptr<CaptureWrapper>& delegate) {
  const std::lock_guard lock(mutex_);
  // Held weakly, so whoever installs the reader must keep it alive.
  delegate_ = delegate;
  // Detaching drops the frame not yet decoded. Swapping readers keeps it, and its text then goes
  // to the new reader.
  if (!delegate) waiting_.reset();
}

std::shared_ptr<CaptureWrapper> VideoDataOutput::sampleBufferDelegate() const {
  const std::lock_guard lock(mutex_);
  return delegate_.lock();
}

// Holds at most one undecoded frame. If frames 2 and 3 arrive while 1 is being decoded, 3
// overwrites 2 and is decoded next, so a slow decoder never builds a backlog.
void VideoDataOutput::deliver(const platform::camera::Frame& frame) {
  {
    const std::lock_guard lock(mutex_);
    // Without a delegate nobody reads the frame.
    if (delegate_.expired()) return;
    waiting_ = frame;
    // A drain already posted or running will pick up the waiting frame, so decodes for one output
    // never overlap.
    if (reading_) return;
    reading_ = true;
  }
  platform::dispatch::globalQueue()->post([self = shared_from_this()] { self->drain(); });
}

void VideoDataOutput::drain() {
  for (;;) {
    platform::camera::Frame frame;
    std::weak_ptr<CaptureWrapper> reader;
    {
      const std::lock_guard lock(mutex_);
      // The check and the flag change share one lock. A frame arriving later finds `reading_`
      // false and posts a new drain; otherwise it could be left waiting.
      if (!waiting_) {
        reading_ = false;
        return;
      }
      frame = std::move(*waiting_);
      waiting_.reset();
      // The reader is fixed when the frame is taken, so its text cannot go to a successor
      // installed during the decode.
      reader = delegate_;
    }
    // A malformed frame, or one without a code, reads as nothing and is skipped.
    if (auto message = platform::camera::decodeQr(frame)) {
      platform::dispatch::mainQueue()->post(
          [self = shared_from_this(), reader, message = std::move(*message)] { self->report(reader, message); });
    }
  }
}

void VideoDataOutput::report(const std::weak_ptr<CaptureWrapper>& reader, const std::string& message) {
  const std::shared_ptr<CaptureWrapper> wrapper = reader.lock();
  if (!wrapper) return;  // replaced and released meanwhile
  {
    const std::lock_guard lock(mutex_);
    if (delegate_.lock() != wrapper) return;  // detached, or another observer took over
  }
  // Called with the mutex released, because the reader's callback may come back to this output,
  // for instance through `sampleBufferDelegate`.
  wrapper->detected(message);
}

RawSession::RawSession(std::shared_ptr<platform::camera::CameraSystem> system) : system_(std::move(system)) {}

RawSession::~RawSession() {
  std::unique_ptr<platform::camera::CaptureDevice> input;
  {
    const std::lock_guard lock(mutex_);
    input = std::move(input_);
  }
  if (input) {
    input->setFrameHandler(nullptr);
    input->stop();
  }
}

std::size_t RawSession::inputCount() const {
  const std::lock_guard lock(mutex_);
  return input_ ? 1 : 0;
}

bool RawSession::canAddInput(const platform::camera::CaptureDevice& device) const {
  if (inputCount() != 0) return false;
  return system_->canAddInput(device);
}

void RawSession::addInput(std::unique_ptr<platform::camera::CaptureDevice> device) {
  // The handler holds the session weakly, since the session owns the device and a strong pointer
  // would keep both alive forever. The session must already be owned by a `shared_ptr`, or each
  // frame is dropped here.
  device->setFrameHandler([weak = weak_from_this()](const platform::camera::Frame& frame) {
    if (const auto self = weak.lock()) self->receive(frame);
  });
  const std::lock_guard lock(mutex_);
  input_ = std::move(device);
}

std::vector<std::shared_ptr<VideoDataOutput>> RawSession::outputs() const {
  const std::lock_guard lock(mutex_);
  return outputs_;
}

bool RawSession::canAddOutput() const {
  {
    const std::lock_guard lock(mutex_);
    if (!outputs_.empty()) return false;
  }
  return system_->canAddOutput();
}

void RawSession::addOutput(std::shared_ptr<VideoDataOutput> output) {
  const std::lock_guard lock(mutex_);
  outputs_.push_back(std::move(output));
}

void RawSession::startRunning() {
  // The input lives as long as the session, so it is called outside the lock: a device may
  // deliver a frame from inside the call.
  platform::camera::CaptureDevice* device = nullptr;
  {
    const std::lock_guard lock(mutex_);
    device = input_.get();
  }
  if (device != nullptr) device->start();
}

void RawSession::stopRunning() {
  // The input lives as long as the session, so it is called outside the lock: a device may
  // deliver a frame from inside the call.
  platform::camera::CaptureDevice* device = nullptr;
  {
    const std::lock_guard lock(mutex_);
    device = input_.get();
  }
  if (device != nullptr) device->stop();
}

bool RawSession::isRunning() const {
  const std::lock_guard lock(mutex_);
  return input_ && input_->isRunning();
}

std::optional<platform::camera::Frame> RawSession::latestFrame() const {
  const std::lock_guard lock(mutex_);
  return latest_;
}

// The returned token is the registration: the list holds it weakly, so dropping it ends the
// notifications.
std::shared_ptr<void> RawSession::observeFrames(std::function<void()> listener) {
  auto token = std::make_shared<std::function<void()>>(std::move(listener));
  const std::lock_guard lock(mutex_);
  listeners_.push_back(token);
  return token;
}

void RawSession::receive(const platform::camera::Frame& frame) {
  std::vector<std::shared_ptr<VideoDataOutput>> outputs;
  bool notify = false;
  {
    const std::lock_guard lock(mutex_);
    latest_ = frame;
    outputs = outputs_;
    std::erase_if(listeners_, [](const auto& listener) { return listener.expired(); });
    // One notification covers all frames that arrive before the main queue runs it: three quick
    // frames cause one call, and `latestFrame` then gives the third.
    if (!listeners_.empty() && !notifyPending_) notify = notifyPending_ = true;
  }
  for (const auto& output : outputs) output->deliver(frame);
  if (!notify) return;
  platform::dispatch::mainQueue()->post([weak = weak_from_this()] {
    const auto self = weak.lock();
    if (!self) return;
    std::vector<std::shared_ptr<std::function<void()>>> listeners;
    {
      const std::lock_guard lock(self->mutex_);
      // Cleared before the listeners run, so a frame arriving during their calls posts another
      // notification.
      self->notifyPending_ = false;
      for (const auto& listener : self->listeners_) {
        if (auto live = listener.lock()) listeners.push_back(std::move(live));
      }
    }
    // Runs without the lock, so a listener may call `latestFrame`; the strong pointers keep each
    // function alive during its call.
    for (const auto& listener : listeners) (*listener)();
  });
}

}  // namespace app::profiles::camera
