#include <QCamera>
#include <QCoreApplication>
#include <QThread>
#include <QCameraDevice>
#include <QImage>
#include <QMediaCaptureSession>
#include <QMediaDevices>
#include <QVideoFrame>
#include <QVideoSink>
#include <mutex>

#include "platform/camera/CameraSystem.h"

namespace platform::camera {

namespace {

// The layer's format for a Qt pixel format whose bytes it reads directly; unknown for the rest,
// which go through Qt's own conversion.
PixelFormat formatOf(QVideoFrameFormat::PixelFormat format) {
  switch (format) {
    case QVideoFrameFormat::Format_ARGB8888:
    case QVideoFrameFormat::Format_ARGB8888_Premultiplied:
    case QVideoFrameFormat::Format_XRGB8888: return PixelFormat::xrgb32;
    case QVideoFrameFormat::Format_BGRA8888:
    case QVideoFrameFormat::Format_BGRA8888_Premultiplied:
    case QVideoFrameFormat::Format_BGRX8888: return PixelFormat::bgrx32;
    case QVideoFrameFormat::Format_RGBA8888:
    case QVideoFrameFormat::Format_RGBX8888: return PixelFormat::rgbx32;
    case QVideoFrameFormat::Format_YUYV: return PixelFormat::yuyv;
    case QVideoFrameFormat::Format_UYVY: return PixelFormat::uyvy;
    case QVideoFrameFormat::Format_NV12: return PixelFormat::nv12;
    case QVideoFrameFormat::Format_YUV420P: return PixelFormat::yuv420p;
    case QVideoFrameFormat::Format_Y8: return PixelFormat::gray8;
    default: return PixelFormat::unknown;
  }
}

// Copies a Qt video frame into a frame of this layer: planes packed one after the other with the
// first plane's stride, or Qt's own conversion to 32-bit pixels for any other format.
std::optional<Frame> copyFrame(QVideoFrame video) {
  const PixelFormat format = formatOf(video.pixelFormat());
  if (format == PixelFormat::unknown || !video.map(QVideoFrame::ReadOnly)) {
    const QImage image = video.toImage().convertToFormat(QImage::Format_RGB32);
    if (image.isNull()) return std::nullopt;
    Frame frame{image.width(), image.height(), static_cast<int>(image.bytesPerLine()), PixelFormat::bgrx32, nullptr};
    frame.bytes = std::make_shared<std::vector<std::uint8_t>>(image.constBits(), image.constBits() + image.sizeInBytes());
    return frame;
  }
  Frame frame{video.width(), video.height(), video.bytesPerLine(0), format, nullptr};
  auto bytes = std::make_shared<std::vector<std::uint8_t>>();
  for (int plane = 0; plane < video.planeCount(); ++plane) {
    const uchar* bits = video.bits(plane);
    const auto size = static_cast<std::size_t>(video.mappedBytes(plane));
    if (bits != nullptr) bytes->insert(bytes->end(), bits, bits + size);
  }
  video.unmap();
  frame.bytes = std::move(bytes);
  return frame;
}

// A camera through Qt Multimedia. The Qt objects belong to the GUI thread: the device is opened
// there, and when its last owner lets it go on another thread (a worker dropping the last copy of
// a session) they are handed back to the GUI thread to be stopped and deleted. Frames reach the
// handler on whichever thread the backend delivers them.
class LiveDevice final : public CaptureDevice {
 public:
  explicit LiveDevice(const QCameraDevice& device) : parts_(new Parts(device)) {
    parts_->session.setCamera(&parts_->camera);
    parts_->session.setVideoSink(&parts_->sink);
    QObject::connect(&parts_->sink, &QVideoSink::videoFrameChanged, &parts_->sink,
                     [handler = handler_](const QVideoFrame& video) {
                       std::shared_ptr<FrameHandler> current;
                       {
                         const std::lock_guard lock(handler->mutex);
                         current = handler->handler;
                       }
                       if (!current || !*current) return;
                       if (auto frame = copyFrame(video)) (*current)(*frame);
                     },
                     Qt::DirectConnection);
  }
  ~LiveDevice() override {
    setFrameHandler(nullptr);
    Parts* parts = parts_.release();
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr || QThread::currentThread() == app->thread()) {
      parts->camera.stop();
      delete parts;
      return;
    }
    QMetaObject::invokeMethod(app, [parts] {
      parts->camera.stop();
      delete parts;
    }, Qt::QueuedConnection);
  }

  void start() override { parts_->camera.start(); }
  void stop() override { parts_->camera.stop(); }
  bool isRunning() const override { return parts_->camera.isActive(); }
  bool isAvailable() const { return parts_->camera.isAvailable(); }
  void setFrameHandler(FrameHandler handler) override {
    const std::lock_guard lock(handler_->mutex);
    handler_->handler = handler ? std::make_shared<FrameHandler>(std::move(handler)) : nullptr;
  }

 private:
  struct Parts {
    explicit Parts(const QCameraDevice& device) : camera(device) {}
    QCamera camera;
    QVideoSink sink;
    QMediaCaptureSession session;
  };
  struct Handler {
    std::mutex mutex;
    std::shared_ptr<FrameHandler> handler;
  };
  std::shared_ptr<Handler> handler_ = std::make_shared<Handler>();
  std::unique_ptr<Parts> parts_;
};

class LiveCameraSystem final : public CameraSystem {
 public:
  std::vector<DeviceInfo> videoInputs() override {
    std::vector<DeviceInfo> out;
    for (const QCameraDevice& device : QMediaDevices::videoInputs()) {
      const std::string id = device.id().toStdString();
      out.push_back({id, device.description().toStdString(), id.starts_with("/dev/") ? id : std::string()});
    }
    return out;
  }

  Access access(const DeviceInfo& device) override { return accessByOpening(device.node); }

  std::expected<std::unique_ptr<CaptureDevice>, CameraError> open(const DeviceInfo& info) override {
    for (const QCameraDevice& device : QMediaDevices::videoInputs()) {
      if (device.id().toStdString() == info.id) return std::make_unique<LiveDevice>(device);
    }
    return std::unexpected(CameraError{"The device \"" + info.description + "\" is no longer available."});
  }

  bool canAddInput(const CaptureDevice& device) override {
    return static_cast<const LiveDevice&>(device).isAvailable();
  }
  bool canAddOutput() override { return true; }
};

}  // namespace

std::shared_ptr<CameraSystem> liveCameraSystem() {
  static const std::shared_ptr<CameraSystem> system = std::make_shared<LiveCameraSystem>();
  return system;
}

}  // namespace platform::camera
