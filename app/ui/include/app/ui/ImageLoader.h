#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>

#include <QCache>
#include <QImage>
#include <QString>
#include <QUrl>

#include "shared/ui/Images.h"

class QNetworkAccessManager;

namespace app::ui {

// A decoded image, or the text of why there is none.
using ImageResult = std::expected<QImage, QString>;

// The largest image body accepted; a longer one is refused before it is decoded.
inline constexpr qint64 kMaxImageBytes = 5 * 1024 * 1024;

// Decodes a downloaded body: refuses one over kMaxImageBytes and data that is no image.
ImageResult decodeImageBody(const QByteArray& body);

// Fetches image bytes; the answer arrives later on the main thread.
class ImageFetcher {
 public:
  virtual ~ImageFetcher() = default;
  virtual void fetch(const QUrl& url, std::function<void(ImageResult)> done) = 0;
};

// Fetches over HTTP(S) with one network manager on the main thread; stops a download as soon as
// it grows past kMaxImageBytes.
class NetworkImageFetcher : public ImageFetcher {
 public:
  NetworkImageFetcher();
  ~NetworkImageFetcher() override;
  void fetch(const QUrl& url, std::function<void(ImageResult)> done) override;

 private:
  std::unique_ptr<QNetworkAccessManager> network_;
};

// The image download and cache service: shows the placeholder at once, then the image from the
// cache or, once fetched, from the network, if the view still wants that address.
class ImageLoader : public shared::ui::RemoteImageLoader {
 public:
  // `cacheBytes` bounds the decoded images kept.
  explicit ImageLoader(std::unique_ptr<ImageFetcher> fetcher, qint64 cacheBytes = 32 * 1024 * 1024);

  void setImage(shared::ui::ImageView& view, std::optional<QUrl> url, const QImage& placeholder) override;

  // The image for an address from the cache, or, when it is not there, through `done` once fetched.
  // Only http and https addresses are fetched; any other gives an error at once.
  void load(const QUrl& url, std::function<void(ImageResult)> done);

 private:
  std::unique_ptr<ImageFetcher> fetcher_;
  QCache<QString, QImage> cache_;
};

}  // namespace app::ui
