#pragma once

#include <chrono>
#include <deque>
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
// an address already on its way share that one fetch. At most kMaxFetches addresses are fetched at
// once; the others wait their turn in the order asked. An address that failed is not asked again
// for kFailureMemory: the views that want it keep the placeholder (a list that is rebuilt on every
// change would otherwise fetch it each time). Main thread only.
class ImageLoader : public shared::ui::RemoteImageLoader {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::size_t kMaxFetches = 4;
  static constexpr std::chrono::minutes kFailureMemory{5};

  // `cacheBytes` bounds the decoded images kept; `clock` dates failures.
  explicit ImageLoader(std::unique_ptr<ImageFetcher> fetcher, qint64 cacheBytes = 32 * 1024 * 1024,
                       Clock clock = [] { return std::chrono::steady_clock::now(); });
  ~ImageLoader() override;

  void setImage(shared::ui::ImageView& view, std::optional<QUrl> url, const QImage& placeholder) override;

  // The image for an address from the cache, or, when it is not there, through `done` once fetched.
  // Only http and https addresses are fetched; any other gives an error at once, as does an
  // address that failed less than kFailureMemory ago (with that failure's text).
  void load(const QUrl& url, std::function<void(ImageResult)> done);

  // Addresses being fetched now or waiting for their turn.
  std::size_t inFlight() const { return waiting_.size(); }

 private:
  struct Failure {
    std::chrono::steady_clock::time_point at;
    QString why;
  };
  void fetch(const QString& key, const QUrl& url);
  void fetchNext();

  std::unique_ptr<ImageFetcher> fetcher_;
  QCache<QString, QImage> cache_;
  Clock clock_;
  std::map<QString, std::vector<std::function<void(ImageResult)>>> waiting_;
  std::deque<std::pair<QString, QUrl>> queued_;
  std::size_t fetching_ = 0;
  std::map<QString, Failure> failed_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Makes the app's loader (the live HTTP client, the decoded-size limit set for the image reader)
// and installs it for `remoteImage`. The status-item toast shares it.
std::shared_ptr<ImageLoader> installImageLoader();

// The loader installed by installImageLoader(), if any.
std::shared_ptr<ImageLoader> installedImageLoader();

}  // namespace app::ui
