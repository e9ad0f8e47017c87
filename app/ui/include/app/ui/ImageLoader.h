#pragma once

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <QCache>
#include <QImage>
#include <QString>
#include <QUrl>

#include "shared/ui/Images.h"

namespace platform::http {
class Client;
}

namespace app::ui {

// A decoded image, or the text of why there is none.
using ImageResult = std::expected<QImage, QString>;

// The largest image body accepted; a longer one is refused before it is decoded.
inline constexpr qint64 kMaxImageBytes = 5 * 1024 * 1024;
// The largest decoded image accepted (32-bit pixels): a small body that claims larger dimensions
// is refused from its header, before any pixel memory is taken.
inline constexpr qint64 kMaxDecodedImageBytes = 16 * 1024 * 1024;

// Decodes a downloaded body: refuses one over kMaxImageBytes, one whose dimensions pass
// kMaxDecodedImageBytes, and data that is no image. Safe on any thread.
ImageResult decodeImageBody(const QByteArray& body);

// Fetches image bytes; the answer arrives later on the main thread.
class ImageFetcher {
 public:
  virtual ~ImageFetcher() = default;
  virtual void fetch(const QUrl& url, std::function<void(ImageResult)> done) = 0;
};

// Fetches over HTTP(S) with the programs' HTTP client on the global queue, the body capped at
// kMaxImageBytes, decodes there too, and answers on the main queue.
class HttpImageFetcher : public ImageFetcher {
 public:
  explicit HttpImageFetcher(std::shared_ptr<platform::http::Client> client);
  void fetch(const QUrl& url, std::function<void(ImageResult)> done) override;

 private:
  std::shared_ptr<platform::http::Client> client_;
};

// The image download and cache service: shows the placeholder at once, then the image from the
// cache or, once fetched, from the network, if the view still wants that address. Requests for
// an address already on its way share that one fetch. Main thread only.
class ImageLoader : public shared::ui::RemoteImageLoader {
 public:
  // `cacheBytes` bounds the decoded images kept.
  explicit ImageLoader(std::unique_ptr<ImageFetcher> fetcher, qint64 cacheBytes = 32 * 1024 * 1024);
  ~ImageLoader() override;

  void setImage(shared::ui::ImageView& view, std::optional<QUrl> url, const QImage& placeholder) override;

  // The image for an address from the cache, or, when it is not there, through `done` once fetched.
  // Only http and https addresses are fetched; any other gives an error at once.
  void load(const QUrl& url, std::function<void(ImageResult)> done);

  // Addresses being fetched now.
  std::size_t inFlight() const { return waiting_.size(); }

 private:
  std::unique_ptr<ImageFetcher> fetcher_;
  QCache<QString, QImage> cache_;
  std::map<QString, std::vector<std::function<void(ImageResult)>>> waiting_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Makes the app's loader (the live HTTP client, the decoded-size limit set for the image reader)
// and installs it for `remoteImage`. The status-item toast shares it.
std::shared_ptr<ImageLoader> installImageLoader();

// The loader installed by installImageLoader(), if any.
std::shared_ptr<ImageLoader> installedImageLoader();

}  // namespace app::ui
