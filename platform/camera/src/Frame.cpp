// zxing gives its texts as UTF-8 with this set (its own transition switch).
#define ZX_USE_UTF8
#include "platform/camera/Frame.h"

#include <ZXing/BarcodeFormat.h>
#include <ZXing/DecodeHints.h>
#include <ZXing/ImageView.h>
#include <ZXing/ReadBarcode.h>

#include <cstddef>
#include <array>

namespace platform::camera {

namespace {

// Bytes per pixel in the first plane's rows, for the packed formats; 0 for planar formats.
int packedBytesPerPixel(PixelFormat format) {
  switch (format) {
    case PixelFormat::gray8: return 1;
    case PixelFormat::rgb24:
    case PixelFormat::bgr24: return 3;
    case PixelFormat::rgbx32:
    case PixelFormat::bgrx32:
    case PixelFormat::xrgb32: return 4;
    case PixelFormat::yuyv:
    case PixelFormat::uyvy: return 2;
    // The first plane of a planar frame has one luminance byte per pixel, so its rows are measured
    // like gray8.
    case PixelFormat::nv12:
    case PixelFormat::yuv420p: return 1;
    // The only format that yields 0, which `isWellFormed` takes as its sign to reject the frame.
    case PixelFormat::unknown: return 0;
  }
  return 0;
}

// The bytes a well-formed frame needs, or none when the sum would not fit.
std::optional<std::size_t> requiredBytes(const Frame& frame) {
  // Converted before multiplying, so the products are computed in `size_t` rather than `int`. The
  // stride must not be negative here; `isWellFormed` has checked that before it calls.
  const auto stride = static_cast<std::size_t>(frame.stride);
  const auto height = static_cast<std::size_t>(frame.height);
  const std::size_t plane = stride * height;
  // Chroma sizes round up, so odd sizes keep their last row and column. For nv12 at 640x480 with
  // stride 640 that is 307200 + 640 * 240 = 460800 bytes; for yuv420p at 5x3 with stride 5 it is
  // 15 + 2 * 3 * 2 = 27.
  switch (frame.format) {
    case PixelFormat::nv12:
      // Y plane, then (height + 1) / 2 rows of interleaved chroma at the same stride.
      return plane + stride * ((height + 1) / 2);
    case PixelFormat::yuv420p:
      // Y plane, then two quarter planes at half the stride.
      return plane + 2 * ((stride + 1) / 2) * ((height + 1) / 2);
    default: return plane;
  }
}

// White gives 255 * 256 >> 8 = 255, so the result fits a byte for components up to 255. Pure red
// gives 77 * 255 >> 8 = 76.
std::uint8_t lumaFromRgb(unsigned r, unsigned g, unsigned b) {
  // BT.601 weights in fixed point; the sum of the weights is 256.
  return static_cast<std::uint8_t>((77 * r + 150 * g + 29 * b) >> 8);
}

}  // namespace

bool isWellFormed(const Frame& frame) {
  if (frame.bytes == nullptr || frame.width <= 0 || frame.height <= 0) return false;
  if (frame.width > maxFrameSide || frame.height > maxFrameSide) return false;
  const int bpp = packedBytesPerPixel(frame.format);
  if (bpp == 0) return false;
  // Packed 4:2:2 pairs pixels, so its rows need an even width's worth of bytes.
  const bool pairs = frame.format == PixelFormat::yuyv || frame.format == PixelFormat::uyvy;
  // A yuyv row of width 5 is counted as 6 pixels, so it needs 12 bytes and not 10.
  const long long rowBytes = static_cast<long long>(pairs ? (frame.width + 1) / 2 * 2 : frame.width) * bpp;
  // Since `rowBytes` is positive, the stride is too from here on, as `requiredBytes` needs.
  if (frame.stride < rowBytes) return false;
  // 32-bit rows must stay aligned to whole pixels.
  if (bpp == 4 && frame.stride % 4 != 0) return false;
  // The last row must be there with its full stride, padding included: gray8 at 5x2 with stride 8
  // needs 16 bytes, not 13. Extra bytes at the end are accepted.
  const auto needed = requiredBytes(frame);
  return needed && frame.bytes->size() >= *needed;
}

std::optional<Luminance> toLuminance(const Frame& frame) {
  // The loops below index the bytes without further checks and rely on this one.
  if (!isWellFormed(frame)) return std::nullopt;
  Luminance out;
  out.width = frame.width;
  out.height = frame.height;
  out.pixels.resize(static_cast<std::size_t>(frame.width) * static_cast<std::size_t>(frame.height));
  const std::uint8_t* base = frame.bytes->data();
  std::uint8_t* dst = out.pixels.data();
  const auto w = static_cast<std::size_t>(frame.width);
  for (std::size_t y = 0; y < static_cast<std::size_t>(frame.height); ++y) {
    // Source rows are a stride apart and output rows exactly `w` apart, which drops any row
    // padding.
    const std::uint8_t* row = base + y * static_cast<std::size_t>(frame.stride);
    std::uint8_t* d = dst + y * w;
    switch (frame.format) {
      case PixelFormat::gray8:
      case PixelFormat::nv12:
      case PixelFormat::yuv420p:
        // The first plane already is the brightness, so the chroma planes after it are not read.
        for (std::size_t x = 0; x < w; ++x) d[x] = row[x];
        break;
      case PixelFormat::rgb24:
        // The RGB cases differ only in the offsets they pass; the arguments must arrive as red,
        // green, blue because the weights differ.
        for (std::size_t x = 0; x < w; ++x) d[x] = lumaFromRgb(row[3 * x], row[3 * x + 1], row[3 * x + 2]);
        break;
      case PixelFormat::bgr24:
        for (std::size_t x = 0; x < w; ++x) d[x] = lumaFromRgb(row[3 * x + 2], row[3 * x + 1], row[3 * x]);
        break;
      case PixelFormat::rgbx32:
        for (std::size_t x = 0; x < w; ++x) d[x] = lumaFromRgb(row[4 * x], row[4 * x + 1], row[4 * x + 2]);
        break;
      case PixelFormat::bgrx32:
        for (std::size_t x = 0; x < w; ++x) d[x] = lumaFromRgb(row[4 * x + 2], row[4 * x + 1], row[4 * x]);
        break;
      case PixelFormat::xrgb32:
        for (std::size_t x = 0; x < w; ++x) d[x] = lumaFromRgb(row[4 * x + 1], row[4 * x + 2], row[4 * x + 3]);
        break;
      case PixelFormat::yuyv:
        // Luminance sits at the even bytes of yuyv: pixels 0, 1, 2 are bytes 0, 2, 4. For uyvy it
        // is the odd ones, hence the `+ 1` there.
        for (std::size_t x = 0; x < w; ++x) d[x] = row[2 * x];
        break;
      case PixelFormat::uyvy:
        for (std::size_t x = 0; x < w; ++x) d[x] = row[2 * x + 1];
        break;
      case PixelFormat::unknown: return std::nullopt;
    }
  }
  return out;
}

namespace {

// QR only, trying harder (and turned) for accuracy, one symbol.
const ZXing::DecodeHints& qrHints() {
  // Built once, on the first call; initialization of a local static is thread-safe, and the hints
  // are only read afterwards, so decoding threads can share them.
  static const ZXing::DecodeHints hints = [] {
    ZXing::DecodeHints h;
    h.setFormats(ZXing::BarcodeFormat::QRCode);
    h.setTryHarder(true);
    h.setTryRotate(true);
    h.setMaxNumberOfSymbols(1);
    return h;
  }();
  return hints;
}

std::optional<std::string> read(const ZXing::ImageView& view) {
  const ZXing::Result result = ZXing::ReadBarcode(view, qrHints());
  // Finding no code is a normal outcome and gives none, which a caller can tell apart from a code
  // with an empty text.
  if (!result.isValid()) return std::nullopt;
  return result.text();
}

}  // namespace

std::optional<std::string> decodeQr(const Luminance& luminance) {
  // The view gets a bare pointer without a length, so a buffer too short for its stated size has
  // to be turned away here. Rows are taken as packed, with no stride.
  if (luminance.width <= 0 || luminance.height <= 0 ||
      luminance.pixels.size() < static_cast<std::size_t>(luminance.width) * static_cast<std::size_t>(luminance.height)) {
    return std::nullopt;
  }
  return read(ZXing::ImageView(luminance.pixels.data(), luminance.width, luminance.height, ZXing::ImageFormat::Lum));
}

// The reader takes the captured bytes in place: it reads the brightness of the packed RGB
// layouts itself, and of the YUV layouts through their luminance bytes (every second byte of a
// packed 4:2:2 row, the first plane of a planar frame). Nothing is copied.
std::optional<std::string> decodeQr(const Frame& frame) {
  // The views below carry no buffer size either; this check is what keeps the reader inside the
  // bytes.
  if (!isWellFormed(frame)) return std::nullopt;
  const std::uint8_t* bytes = frame.bytes->data();
  const int w = frame.width, h = frame.height, stride = frame.stride;
  using ZXing::ImageFormat;
  switch (frame.format) {
    case PixelFormat::gray8:
    case PixelFormat::nv12:
    // The last argument is the step between pixels: 1 here, and 2 for packed 4:2:2, where it skips
    // the chroma bytes.
    case PixelFormat::yuv420p: return read(ZXing::ImageView(bytes, w, h, ImageFormat::Lum, stride, 1));
    case PixelFormat::rgb24: return read(ZXing::ImageView(bytes, w, h, ImageFormat::RGB, stride));
    case PixelFormat::bgr24: return read(ZXing::ImageView(bytes, w, h, ImageFormat::BGR, stride));
    case PixelFormat::rgbx32: return read(ZXing::ImageView(bytes, w, h, ImageFormat::RGBX, stride));
    case PixelFormat::bgrx32: return read(ZXing::ImageView(bytes, w, h, ImageFormat::BGRX, stride));
    case PixelFormat::xrgb32: return read(ZXing::ImageView(bytes, w, h, ImageFormat::XRGB, stride));
    case PixelFormat::yuyv: return read(ZXing::ImageView(bytes, w, h, ImageFormat::Lum, stride, 2));
    // Starts at the first luminance byte. The last pixel read in a row is at offset 1 + 2 * (w -
    // 1) = 2w - 1, still within the row.
    case PixelFormat::uyvy: return read(ZXing::ImageView(bytes + 1, w, h, ImageFormat::Lum, stride, 2));
    case PixelFormat::unknown: break;
  }
  return std::nullopt;
}

// `argb` must hold at least width * height values, which is not checked. An unknown format gives a
// frame with stride 0 and no bytes, which `isWellFormed` rejects.
Frame frameFromArgb(const std::vector<std::uint32_t>& argb, int width, int height, PixelFormat format) {
  Frame frame;
  frame.width = width;
  frame.height = height;
  frame.format = format;
  const int bpp = packedBytesPerPixel(format);
  const bool pairs = format == PixelFormat::yuyv || format == PixelFormat::uyvy;
  // The same rounding as in `isWellFormed`, with no padding beyond it: yuyv at width 3 gets 4 * 2
  // = 8 bytes per row.
  frame.stride = (pairs ? (width + 1) / 2 * 2 : width) * bpp;
  Frame sizing = frame;
  sizing.bytes = std::make_shared<std::vector<std::uint8_t>>();
  // Everything starts at 0x80, the neutral chroma value, so the loop writes only luminance for the
  // YUV formats and the picture comes out gray. The spare pixel of an odd 4:2:2 row keeps this
  // value too.
  auto bytes = std::make_shared<std::vector<std::uint8_t>>(requiredBytes(sizing).value_or(0), 0x80);
  auto px = [&](int x, int y) {
    // The top byte, alpha, is ignored. 0xFF204060 gives 32, 64, 96, and from these a luminance of
    // 14848 >> 8 = 58.
    const std::uint32_t p = argb[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)];
    return std::array<unsigned, 3>{(p >> 16) & 0xFF, (p >> 8) & 0xFF, p & 0xFF};
  };
  for (int y = 0; y < height; ++y) {
    std::uint8_t* row = bytes->data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(frame.stride);
    for (int x = 0; x < width; ++x) {
      const auto [r, g, b] = px(x, y);
      const std::uint8_t l = lumaFromRgb(r, g, b);
      const auto r8 = static_cast<std::uint8_t>(r), g8 = static_cast<std::uint8_t>(g), b8 = static_cast<std::uint8_t>(b);
      switch (format) {
        case PixelFormat::gray8:
        case PixelFormat::nv12:
        case PixelFormat::yuv420p: row[x] = l; break;
        case PixelFormat::rgb24: row[3 * x] = r8, row[3 * x + 1] = g8, row[3 * x + 2] = b8; break;
        case PixelFormat::bgr24: row[3 * x] = b8, row[3 * x + 1] = g8, row[3 * x + 2] = r8; break;
        // The fourth byte is set to 0xFF, so a reader that takes it for alpha sees an opaque
        // pixel.
        case PixelFormat::rgbx32: row[4 * x] = r8, row[4 * x + 1] = g8, row[4 * x + 2] = b8, row[4 * x + 3] = 0xFF; break;
        case PixelFormat::bgrx32: row[4 * x] = b8, row[4 * x + 1] = g8, row[4 * x + 2] = r8, row[4 * x + 3] = 0xFF; break;
        case PixelFormat::xrgb32: row[4 * x] = 0xFF, row[4 * x + 1] = r8, row[4 * x + 2] = g8, row[4 * x + 3] = b8; break;
        case PixelFormat::yuyv: row[2 * x] = l; break;  // chroma bytes stay neutral (0x80)
        case PixelFormat::uyvy: row[2 * x + 1] = l; break;
        case PixelFormat::unknown: break;
      }
    }
  }
  // The frame holds its bytes as const, so they are handed over only once they are filled in.
  frame.bytes = std::move(bytes);
  return frame;
}

}  // namespace platform::camera
