// Frame conversion and QR reading over arbitrary frames: the first bytes choose the size, the
// stride and the pixel format, the rest are the pixels.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/camera/Frame.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 7) return 0;
  platform::camera::Frame frame;
  frame.width = (data[0] | (data[1] << 8)) % 700 - 2;  // a few negative and zero sizes too
  frame.height = (data[2] | (data[3] << 8)) % 500 - 2;
  frame.format = static_cast<platform::camera::PixelFormat>(data[4] % 13);
  // The stride near a row's width, sometimes short or odd.
  frame.stride = frame.width * 4 + static_cast<std::int8_t>(data[5]);
  if (data[6] & 1) frame.stride = frame.width * (data[6] >> 1 & 3) + (data[6] >> 3);
  frame.bytes = std::make_shared<std::vector<std::uint8_t>>(data + 7, data + size);
  // Both reading paths: through a luminance copy, and on the captured bytes in place.
  const auto luminance = platform::camera::toLuminance(frame);
  if (luminance && luminance->width * luminance->height <= 64 * 1024) {
    (void)platform::camera::decodeQr(*luminance);
    (void)platform::camera::decodeQr(frame);
  }
  return 0;
}
