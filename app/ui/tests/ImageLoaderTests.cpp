#include <gtest/gtest.h>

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

}  // namespace
