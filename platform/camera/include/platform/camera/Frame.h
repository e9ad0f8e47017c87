#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform::camera {

// How a frame's bytes encode its pixels. 32-bit formats name their bytes in memory order.
enum class PixelFormat : std::uint8_t {
  gray8,  // one luminance byte per pixel
  rgb24,  // R, G, B
  bgr24,  // B, G, R
  rgbx32, // R, G, B, unused (or alpha)
  bgrx32, // B, G, R, unused (or alpha): Qt's ARGB32 / RGB32 on little-endian machines
  xrgb32, // unused (or alpha), R, G, B
  yuyv,   // packed 4:2:2, Y0 U Y1 V per two pixels
  uyvy,   // packed 4:2:2, U Y0 V Y1 per two pixels
  nv12,   // planar 4:2:0: a full Y plane, then interleaved U/V at half size
  yuv420p,  // planar 4:2:0: Y, then U, then V planes
  unknown,
};

// One captured picture as the device delivered it. `stride` is the distance in bytes between
// the starts of two rows of the first plane; planar formats keep their chroma planes after the
// luminance plane with the same stride (halved for yuv420p). The bytes are shared, so a frame is
// cheap to copy between threads.
struct Frame {
  int width = 0;
  int height = 0;
  int stride = 0;
  PixelFormat format = PixelFormat::unknown;
  std::shared_ptr<const std::vector<std::uint8_t>> bytes;
};

// A frame's brightness, one byte per pixel, rows packed.
struct Luminance {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;
};

// The largest side a frame may have; anything larger is treated as malformed.
inline constexpr int maxFrameSide = 16384;

// Whether the frame's size, stride and format fit its bytes. A frame that fails is skipped.
bool isWellFormed(const Frame& frame);

// The frame's luminance, or none for a malformed frame.
std::optional<Luminance> toLuminance(const Frame& frame);

// Reads one QR code (QR only, trying harder for accuracy): the first one found, or none.
std::optional<std::string> decodeQr(const Luminance& luminance);
// The same from a frame as captured; a malformed frame reads as none.
std::optional<std::string> decodeQr(const Frame& frame);

// Packs 0xAARRGGBB pixels (rows of `width`) into a frame of the given format; for building test
// frames and fixtures. Supports gray8, rgb24, bgr24, the 32-bit formats, yuyv and nv12.
Frame frameFromArgb(const std::vector<std::uint32_t>& argb, int width, int height, PixelFormat format);

}  // namespace platform::camera
