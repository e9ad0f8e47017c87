// The camera's frame path beside zxing alone. Ours: a captured 32-bit frame checked and read in
// place (its brightness taken by the reader; QR only, trying harder). Plain: zxing on a ready
// luminance buffer with the same options. Frames of 640 x 480 and 1280 x 720, with and without a
// code.
#define ZX_USE_UTF8
#include <benchmark/benchmark.h>

#include <ZXing/BarcodeFormat.h>
#include <ZXing/DecodeHints.h>
#include <ZXing/ImageView.h>
#include <ZXing/ReadBarcode.h>

#include "../platform/camera/tests/QrFrames.h"
#include "platform/camera/Frame.h"

namespace {

using platform::camera::Frame;
using platform::camera::PixelFormat;

Frame benchFrame(int width, int height, bool withCode) {
  std::vector<std::uint32_t> pixels(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), 0xFF8A8A8Au);
  if (withCode) {
    // A code as a card shows it, about a third of the frame's height, in the middle.
    const auto picture = platform::camera::testing::qrPicture("K7Q2M9XTA", height / 3 / 29);
    const int left = (width - picture.side) / 2, top = (height - picture.side) / 2;
    for (int y = 0; y < picture.side; ++y)
      for (int x = 0; x < picture.side; ++x)
        pixels[static_cast<std::size_t>(top + y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(left + x)] =
            picture.pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(picture.side) + static_cast<std::size_t>(x)];
  }
  return platform::camera::frameFromArgb(pixels, width, height, PixelFormat::bgrx32);
}

void ours(benchmark::State& state) {
  const Frame frame = benchFrame(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), state.range(2) != 0);
  for (auto _ : state) benchmark::DoNotOptimize(platform::camera::decodeQr(frame));
}

void zxingOnLuminance(benchmark::State& state) {
  const Frame frame = benchFrame(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), state.range(2) != 0);
  const auto luminance = platform::camera::toLuminance(frame);
  ZXing::DecodeHints hints;
  hints.setFormats(ZXing::BarcodeFormat::QRCode);
  hints.setTryHarder(true);
  hints.setTryRotate(true);
  hints.setMaxNumberOfSymbols(1);
  for (auto _ : state) {
    const ZXing::ImageView view(luminance->pixels.data(), luminance->width, luminance->height, ZXing::ImageFormat::Lum);
    benchmark::DoNotOptimize(ZXing::ReadBarcode(view, hints));
  }
}

void args(benchmark::internal::Benchmark* b) {
  b->ArgNames({"w", "h", "code"})->Unit(benchmark::kMillisecond);
  for (auto [w, h] : {std::pair{640, 480}, std::pair{1280, 720}})
    for (int code : {1, 0}) b->Args({w, h, code});
}

BENCHMARK(ours)->Apply(args);
BENCHMARK(zxingOnLuminance)->Apply(args);

}  // namespace
BENCHMARK_MAIN();
