#include <expected>
#include <memory>
#include <utility>

#include "app/profiles/camera/CameraEnvironment.h"
#include "app/profiles/camera/RawSession.h"
#include "architecture/Scheduler.h"
#include "platform/camera/CameraSystem.h"

namespace app::profiles::camera {

namespace {

using architecture::Effect;
using architecture::Never;
using architecture::Scheduler;
using platform::camera::CameraSystem;
using PrepareResult = std::expected<Camera::CaptureSession, shared::RuntimeError>;

// Holds the session's current QR reader. Writing a new one releases the one before, so only the
// newest observer's reader stays the output's delegate.
struct DetectorCell {
  std::mutex mutex;
  std::shared_ptr<CaptureWrapper> wrapper;

  void store(std::shared_ptr<CaptureWrapper> next) {
    std::shared_ptr<CaptureWrapper> previous;
    {
      const std::lock_guard lock(mutex);
      previous = std::exchange(wrapper, std::move(next));
    }
  }
};

template <class T>
Effect<T> onGlobalThenMain(Effect<T> effect) {
  return effect.observe(Scheduler::global(), Scheduler::When::immediately())
      .receive(Scheduler::main(), Scheduler::When::immediately());
}

Camera::CaptureSession captureSession(const std::shared_ptr<RawSession>& session,
                                      const std::shared_ptr<VideoDataOutput>& output) {
  auto cell = std::make_shared<DetectorCell>();
  Camera::CaptureSession result;
  result.startRunning = Effect<Never>::named({}, "startRunning(_:run:)",
                                             [session](const Effect<Never>::Callback&) { session->startRunning(); });
  result.stopRunning = Effect<Never>::named({}, "stopRunning(_:run:)",
                                            [session](const Effect<Never>::Callback&) { session->stopRunning(); });
  using Event = Camera::CaptureSession::Event;
  // Events reach the observer on the main queue, and only while its reader is still the output's
  // delegate there: a code decoded just before the reader was detached (the handle destroyed, or
  // a newer observer) is dropped on arrival.
  result.observe = Effect<Event>::named(
      {}, "observe(_:run:)", [session, output, cell](const Effect<Event>::Callback& callback) {
        auto self = std::make_shared<std::weak_ptr<CaptureWrapper>>();
        auto deliver = [callback, output, self](Event event) {
          Scheduler::main().perform(Scheduler::When::immediately(), [callback, output, self, event = std::move(event)] {
            const auto reader = self->lock();
            if (reader && output->sampleBufferDelegate() == reader) callback(event);
          });
        };
        auto wrapper = std::make_shared<CaptureWrapper>(
            [deliver](std::string message) { deliver(Event::received(add::Code(std::move(message)))); });
        *self = wrapper;
        cell->store(wrapper);
        output->setSampleBufferDelegate(wrapper);
        deliver(Event::ready());
      }).observe(Scheduler::global(), Scheduler::When::immediately());
  return result;
}

PrepareResult prepare(const std::shared_ptr<RawSession>& session) {
  auto fail = [](std::string text) { return std::unexpected(shared::RuntimeError::description(std::move(text))); };
  if (session->inputCount() != 0) return fail("Session already contains input");
  const auto devices = session->system().videoInputs();
  if (devices.empty()) return fail("Failed to get capture device");
  // The first video input in the system's order, never a default.
  auto device = session->system().open(devices.front());
  if (!device) return fail(device.error().message);
  if (!session->canAddInput(**device)) return fail("Failed to add input to session");
  session->addInput(std::move(*device));
  auto output = std::make_shared<VideoDataOutput>();
  // A refused output leaves the input in the session.
  if (!session->canAddOutput()) return fail("Failed to create capture output");
  session->addOutput(output);
  return captureSession(session, output);
}

Camera::Handle handleOver(const std::shared_ptr<RawSession>& session) {
  Camera::Handle handle;
  handle.getRawSession = [session] { return session; };
  handle.prepareCamera = Effect<PrepareResult>::named(
      {}, "prepareCamera(_:run:)",
      [session](const Effect<PrepareResult>::Callback& callback) { callback(prepare(session)); });
  return handle;
}

CameraStatus statusOf(platform::camera::Access access) {
  switch (access) {
    case platform::camera::Access::authorized: return CameraStatus::authorized;
    case platform::camera::Access::denied: return CameraStatus::denied;
    case platform::camera::Access::notDetermined: return CameraStatus::notDetermined;
  }
  return CameraStatus::notDetermined;
}

}  // namespace

CameraEnvironment CameraEnvironment::over(std::shared_ptr<CameraSystem> system) {
  CameraEnvironment environment;
  environment.isCameraAvailable = Effect<CameraStatus>::named(
      {}, "isCameraAvailable(_:run:)", [system](const Effect<CameraStatus>::Callback& callback) {
        // Whether a camera exists, never whether it may be used.
        callback(system->videoInputs().empty() ? CameraStatus::notAvailable : CameraStatus::notDetermined);
      });
  // There is no system prompt: access is what opening the first device's node says.
  environment.requestAccess = onGlobalThenMain(Effect<CameraStatus>::named(
      {}, "requestAccess(_:run:)", [system](const Effect<CameraStatus>::Callback& callback) {
        const auto devices = system->videoInputs();
        callback(devices.empty() ? CameraStatus::notDetermined : statusOf(system->access(devices.front())));
      }));
  environment.createHandle = [system] {
    return Effect<Camera::Handle>::named({}, "createHandle(_:run:)",
                                         [system](const Effect<Camera::Handle>::Callback& callback) {
                                           callback(handleOver(std::make_shared<RawSession>(system)));
                                         });
  };
  environment.destroyHandle = [](const Camera::Handle& handle) {
    return Effect<Never>::named({handle}, "destroyHandle(_:run:)", [handle](const Effect<Never>::Callback&) {
      // Detaches the reader only: the session keeps running with its input and output.
      const std::shared_ptr<RawSession> session = handle.getRawSession();
      if (!session) return;
      const auto outputs = session->outputs();
      if (outputs.empty()) return;
      outputs.front()->setSampleBufferDelegate(nullptr);
    });
  };
  return environment;
}

const CameraEnvironment& CameraEnvironment::live() {
  static const CameraEnvironment record = over(platform::camera::liveCameraSystem());
  return record;
}

}  // namespace app::profiles::camera
