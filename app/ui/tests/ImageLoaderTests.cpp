#include <gtest/gtest.h>

#include <QBuffer>
#include <QtEndian>

#include "../../../shared/ui/tests/QtTestApp.h"
#include "app/ui/ImageLoader.h"
#include "shared/ui/Images.h"

namespace ui = app::ui;

namespace {

// Answers when the test says so.
class FakeFetcher : public ui::ImageFetcher {
 public:
  void fetch(const QUrl& url, std::function<void(ui::ImageResult)> done) override {
    requests.push_back(url);
    pending.push_back(std::move(done));
  }
  void answer(std::size_t index, std::optional<QImage> image) {
    pending.at(index)(image ? ui::ImageResult(*image) : std::unexpected(QStringLiteral("failed")));
  }
  std::vector<QUrl> requests;
  std::vector<std::function<void(ui::ImageResult)>> pending;
};

QImage solid(QColor color) {
  QImage image(4, 4, QImage::Format_ARGB32);
  image.fill(color);
  return image;
}

TEST(ImageLoader, PlaceholderFirstThenTheFetchedImageOnceAndCached) {
  qtTestApp();
  auto fetcher = std::make_unique<FakeFetcher>();
  FakeFetcher& fake = *fetcher;
  ui::ImageLoader loader(std::move(fetcher));
  const QImage placeholder = shared::ui::fallbackProfileIcon();
  const QUrl logo("https://example.com/logo.png");

  shared::ui::ImageView view;
  loader.setImage(view, logo, placeholder);
  EXPECT_EQ(view.image(), placeholder);
  fake.answer(0, solid(Qt::red));
  EXPECT_EQ(view.image(), solid(Qt::red));

  shared::ui::ImageView second;
  loader.setImage(second, logo, placeholder);
  EXPECT_EQ(second.image(), solid(Qt::red));  // from the cache, no second request
  EXPECT_EQ(fake.requests.size(), 1u);

  // No resource: the placeholder stays and nothing is fetched.
  loader.setImage(second, std::nullopt, placeholder);
  EXPECT_EQ(second.image(), placeholder);
  EXPECT_EQ(fake.requests.size(), 1u);
}

TEST(ImageLoader, LateOrFailedAnswersDoNotOverwriteTheView) {
  qtTestApp();
  auto fetcher = std::make_unique<FakeFetcher>();
  FakeFetcher& fake = *fetcher;
  ui::ImageLoader loader(std::move(fetcher));
  const QImage placeholder = shared::ui::fallbackProfileIcon();

  shared::ui::ImageView view;
  loader.setImage(view, QUrl("https://example.com/a.png"), placeholder);
  loader.setImage(view, QUrl("https://example.com/b.png"), placeholder);
  fake.answer(0, solid(Qt::red));  // the view wants b now
  EXPECT_EQ(view.image(), placeholder);
  fake.answer(1, std::nullopt);  // failed: keep the placeholder
  EXPECT_EQ(view.image(), placeholder);

  auto gone = std::make_unique<shared::ui::ImageView>();
  loader.setImage(*gone, QUrl("https://example.com/c.png"), placeholder);
  gone.reset();
  fake.answer(2, solid(Qt::blue));  // the view is gone: nothing to do
}


QByteArray encoded(const QImage& image, const char* format) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, format);
  return bytes;
}

// A PNG whose header claims other dimensions than its pixels: what a decompression bomb looks
// like to the decoder before it takes memory.
QByteArray pngClaiming(quint32 width, quint32 height) {
  QByteArray bytes = encoded(solid(Qt::red), "PNG");
  // Signature (8), chunk length (4), "IHDR" (4), then width and height; the CRC covers the type
  // and the 13 data bytes.
  qToBigEndian(width, bytes.data() + 16);
  qToBigEndian(height, bytes.data() + 20);
  quint32 crc = 0xffffffffu;
  for (int i = 12; i < 12 + 4 + 13; ++i) {
    crc ^= static_cast<quint8>(bytes[i]);
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  qToBigEndian(crc ^ 0xffffffffu, bytes.data() + 29);
  return bytes;
}

TEST(ImageLoader, DecodingTakesImagesAndRefusesTooMuch) {
  qtTestApp();
  struct Case {
    const char* name;
    QByteArray body;
    bool image;
  };
  const std::vector<Case> cases = {
      {"png", encoded(solid(Qt::red), "PNG"), true},
      {"jpeg", encoded(solid(Qt::blue), "JPEG"), true},
      {"text", QByteArray("<html>not found</html>"), false},
      {"empty", QByteArray(), false},
      {"body over the cap", QByteArray(ui::kMaxImageBytes + 1, 'x'), false},
      {"small body, huge picture", pngClaiming(40000, 40000), false},
  };
  for (const auto& c : cases) {
    const auto result = ui::decodeImageBody(c.body);
    EXPECT_EQ(result.has_value(), c.image) << c.name;
  }
  EXPECT_EQ(ui::decodeImageBody(pngClaiming(40000, 40000)).error(), QStringLiteral("The image is too large to show."));
  EXPECT_EQ(ui::decodeImageBody(QByteArray(ui::kMaxImageBytes + 1, 'x')).error(), QStringLiteral("The image is larger than 5 MiB."));
}

TEST(ImageLoader, OneFetchServesEveryViewWaitingForTheAddress) {
  qtTestApp();
  auto fetcher = std::make_unique<FakeFetcher>();
  FakeFetcher& fake = *fetcher;
  ui::ImageLoader loader(std::move(fetcher));
  const QUrl logo("https://example.com/shared.png");
  shared::ui::ImageView first;
  shared::ui::ImageView second;
  loader.setImage(first, logo, shared::ui::fallbackProfileIcon());
  loader.setImage(second, logo, shared::ui::fallbackProfileIcon());
  EXPECT_EQ(fake.requests.size(), 1u);
  EXPECT_EQ(loader.inFlight(), 1u);
  fake.answer(0, solid(Qt::red));
  EXPECT_EQ(first.image(), solid(Qt::red));
  EXPECT_EQ(second.image(), solid(Qt::red));
  EXPECT_EQ(loader.inFlight(), 0u);

  // A failed address is asked again next time, not remembered as failed.
  const QUrl broken("https://example.com/broken.png");
  loader.setImage(first, broken, shared::ui::fallbackProfileIcon());
  fake.answer(1, std::nullopt);
  loader.setImage(first, broken, shared::ui::fallbackProfileIcon());
  EXPECT_EQ(fake.requests.size(), 3u);
}

}  // namespace
