#pragma once

#include <qrencode.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/camera/Frame.h"

namespace platform::camera::testing {

// A picture of a QR code holding `text` (drawn by libqrencode), `module` pixels per module, with
// a quiet zone of four modules, centred on a white canvas of at least `canvas` pixels a side, and
// turned a quarter clockwise when asked. 0xAARRGGBB pixels, rows of `side`.
struct Picture {
  int side = 0;
  std::vector<std::uint32_t> pixels;
};

inline Picture qrPicture(const std::string& text, int module, int canvas = 0, bool quarterTurn = false) {
  // Texts without NUL bytes let libqrencode choose the densest modes (4 KB of capitals fits only
  // in alphanumeric mode); the lower correction level when the text fits no other way.
  auto encode = [&](QRecLevel level) {
    return text.find('\0') == std::string::npos
               ? QRcode_encodeString(text.c_str(), 0, level, QR_MODE_8, 1)
               : QRcode_encodeData(static_cast<int>(text.size()), reinterpret_cast<const unsigned char*>(text.data()), 0, level);
  };
  QRcode* code = encode(QR_ECLEVEL_M);
  if (code == nullptr) code = encode(QR_ECLEVEL_L);
  Picture picture;
  if (code == nullptr) return picture;
  const int width = code->width;
  const int drawn = (width + 8) * module;
  picture.side = std::max(drawn, canvas);
  picture.pixels.assign(static_cast<std::size_t>(picture.side) * static_cast<std::size_t>(picture.side), 0xFFFFFFFFu);
  const int offset = (picture.side - drawn) / 2 + 4 * module;
  for (int y = 0; y < width; ++y) {
    for (int x = 0; x < width; ++x) {
      if ((code->data[y * width + x] & 1) == 0) continue;
      for (int dy = 0; dy < module; ++dy) {
        for (int dx = 0; dx < module; ++dx) {
          int px = offset + x * module + dx;
          int py = offset + y * module + dy;
          if (quarterTurn) {
            const int turned = picture.side - 1 - py;
            py = px;
            px = turned;
          }
          picture.pixels[static_cast<std::size_t>(py) * static_cast<std::size_t>(picture.side) + static_cast<std::size_t>(px)] =
              0xFF000000u;
        }
      }
    }
  }
  QRcode_free(code);
  return picture;
}

inline Frame qrFrame(const std::string& text, int module, PixelFormat format = PixelFormat::bgrx32, int canvas = 0,
                     bool quarterTurn = false) {
  const Picture picture = qrPicture(text, module, canvas, quarterTurn);
  return frameFromArgb(picture.pixels, picture.side, picture.side, format);
}

// A plain grey frame: no code in it.
inline Frame blankFrame(int width, int height, PixelFormat format = PixelFormat::bgrx32) {
  return frameFromArgb(std::vector<std::uint32_t>(static_cast<std::size_t>(width) * static_cast<std::size_t>(height),
                                                  0xFF808080u),
                       width, height, format);
}

}  // namespace platform::camera::testing
