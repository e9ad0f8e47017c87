/*
 * Checks QR reading, frame validation, the fake camera and the device access probe against known
 * inputs. The decoding tests draw a text with libqrencode, convert the picture to a pixel layout
 * and expect decodeQr to return the same text. The malformed cases each spoil a copy of one good
 * frame in a single respect. The fake camera test is one sequence whose counts depend on the order
 * of open, start, feed, stop and reset.
 */
#include <gtest/gtest.h>

#include <string>

#include "QrFrames.h"
#include "platform/camera/FakeCamera.h"
#include "platform/camera/Frame.h"

namespace platform::camera {
namespace {

using testing::blankFrame;
using testing::qrFrame;

// Every pixel layout the devices deliver reads the same code back.
TEST(FrameDecode, EveryFormatReadsTheCode) {
  const std::string token = "K7Q2M9XTA";
  for (PixelFormat format : {PixelFormat::gray8, PixelFormat::rgb24, PixelFormat::bgr24, PixelFormat::rgbx32,
                             PixelFormat::bgrx32, PixelFormat::xrgb32, PixelFormat::yuyv, PixelFormat::uyvy,
                             PixelFormat::nv12, PixelFormat::yuv420p}) {
    SCOPED_TRACE(static_cast<int>(format));
    // Nine characters fit the smallest code, 21 modules wide, so the frame side is (21 + 8) * 4 =
    // 116 pixels.
    EXPECT_EQ(decodeQr(qrFrame(token, 4, format)), token);
  }
}

// Sizes, turned a quarter, and texts a QR may hold (long, binary-ish, path-like): all come back
// as they were written.
TEST(FrameDecode, RoundTripsAtSeveralSizesAndTurned) {
  const std::string long_(2000, 'x');
  for (const std::string& text : {std::string("ABCD12345"), std::string("../../x"), long_,
                                  std::string("caf\xC3\xA9 \xE2\x9C\x93")}) {
    for (int module : {2, 3, 6}) {
      for (bool turned : {false, true}) {
        SCOPED_TRACE(text.substr(0, 12) + " module " + std::to_string(module) + (turned ? " turned" : ""));
        // The canvas of 480 is a minimum: a 21-module code at 2 pixels is 58 wide and gets
        // centred, while the long text outgrows the canvas at larger modules.
        EXPECT_EQ(decodeQr(qrFrame(text, module, PixelFormat::bgrx32, 480, turned)), text);
      }
    }
  }
}

TEST(FrameDecode, BlankFramesReadNothing) {
  EXPECT_EQ(decodeQr(blankFrame(640, 480)), std::nullopt);
  EXPECT_EQ(decodeQr(blankFrame(1, 1, PixelFormat::gray8)), std::nullopt);
}

// Malformed frames are refused before any byte is read, so a sanitizer sees no stray access.
TEST(FrameDecode, MalformedFramesAreSkipped) {
  // The cases need tightly packed rows: 116 pixels of 4 bytes make a stride of 464, so 4 less cuts
  // a row short and one extra row runs past the bytes.
  const Frame good = qrFrame("ABCD12345", 4, PixelFormat::bgrx32);
  struct Case {
    const char* name;
    Frame frame;
  };
  // The copy shares the pixel vector with `good`, so a change may replace the pointer but must not
  // write through it.
  auto with = [&](auto change) {
    Frame frame = good;
    change(frame);
    return frame;
  };
  const Case cases[] = {
      {"zero width", with([](Frame& f) { f.width = 0; })},
      {"zero height", with([](Frame& f) { f.height = 0; })},
      {"negative size", with([](Frame& f) { f.width = -4; })},
      {"no bytes", with([](Frame& f) { f.bytes = nullptr; })},
      {"stride shorter than a row", with([](Frame& f) { f.stride -= 4; })},
      {"odd stride for 32-bit pixels", with([](Frame& f) { f.stride += 1; })},
      {"unknown format", with([](Frame& f) { f.format = PixelFormat::unknown; })},
      {"format outside the enumeration", with([](Frame& f) { f.format = static_cast<PixelFormat>(200); })},
      {"too few bytes", with([](Frame& f) { f.height += 1; })},
      {"huge size", with([](Frame& f) { f.width = f.height = 1 << 30; })},
      {"planar without its chroma", with([](Frame& f) {
         f.format = PixelFormat::nv12;
         f.stride = f.width;
         // Holds the 116 * 116 = 13456 luma bytes only; NV12 needs another 6728 for chroma.
         f.bytes = std::make_shared<std::vector<std::uint8_t>>(static_cast<std::size_t>(f.width * f.height), 0);
       })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(isWellFormed(c.frame));
    EXPECT_EQ(toLuminance(c.frame), std::nullopt);
    EXPECT_EQ(decodeQr(c.frame), std::nullopt);
  }
  // Garbage bytes of the right size are a well-formed frame without a code.
  Frame garbage = good;
  auto bytes = std::make_shared<std::vector<std::uint8_t>>(good.bytes->size());
  // A fixed multiplicative pattern, so every run sees the same noise.
  for (std::size_t i = 0; i < bytes->size(); ++i) (*bytes)[i] = static_cast<std::uint8_t>(i * 2654435761u >> 13);
  garbage.bytes = bytes;
  EXPECT_EQ(decodeQr(garbage), std::nullopt);
}

TEST(FakeCamera, FeedsRunningDevicesAndCountsThem) {
  auto fake = std::make_shared<FakeCamera>();
  fake->setDevices({{"a", "First", "/dev/video0"}, {"b", "Second", ""}});
  auto device = fake->open(fake->videoInputs().front());
  ASSERT_TRUE(device);
  int frames = 0;
  (*device)->setFrameHandler([&](const Frame&) { ++frames; });
  // An opened device counts as an input even before it starts; openDevices counts it only while it
  // runs.
  EXPECT_EQ(fake->inputs(), 1);
  EXPECT_EQ(fake->feed(blankFrame(2, 2)), 0);  // not capturing yet
  (*device)->start();
  EXPECT_EQ(fake->openDevices(), 1);
  EXPECT_EQ(fake->feed(blankFrame(2, 2)), 1);
  (*device)->stop();
  EXPECT_EQ(fake->openDevices(), 0);
  // Destroys the device, which is what takes it off the inputs count.
  device->reset();
  EXPECT_EQ(fake->inputs(), 0);
  EXPECT_EQ(frames, 1);
  EXPECT_EQ(fake->opened(), (std::vector<DeviceInfo>{{"a", "First", "/dev/video0"}}));

  fake->setOpenError(CameraError{"Device busy"});
  const auto refused = fake->open(fake->videoInputs().front());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Device busy");
}

TEST(DeviceAccess, ByOpeningTheNode) {
  EXPECT_EQ(accessByOpening(""), Access::notDetermined);
  EXPECT_EQ(accessByOpening("/nonexistent/video9"), Access::notDetermined);
  // Any user can normally open this node, so no camera is needed.
  EXPECT_EQ(accessByOpening("/dev/null"), Access::authorized);
}

}  // namespace
}  // namespace platform::camera
