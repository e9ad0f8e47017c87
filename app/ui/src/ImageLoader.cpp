/*
 * Loads remote images for the UI, with a size-limited cache, a short memory of failures and a cap
 * on simultaneous fetches. A request that misses both memories joins the waiters for its address,
 * and only the first waiter causes a fetch. HttpImageFetcher downloads and decodes on a background
 * queue, then returns to the main queue, where the loader updates its state and answers the
 * waiters. That state has no lock, so the loader must be used from the main thread.
 */
#include "app/ui/ImageLoader.h"

#include <mutex>

#include <QBuffer>
#include <QImageReader>
#include <QPointer>

#include "platform/dispatch/Queues.h"
#include "platform/http/Http.h"

namespace app::ui {

namespace {

// Null until installImageLoader() fills it.
std::shared_ptr<ImageLoader>& appLoader() {
  static std::shared_ptr<ImageLoader> loader;
  return loader;
}

QString tooLargeText() { return QStringLiteral("The image is larger than 5 MiB."); }

}  // namespace

ImageResult decodeImageBody(const QByteArray& body) {
  if (body.size() > kMaxImageBytes) return std::unexpected(tooLargeText());
  QBuffer buffer;
  buffer.setData(body);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  // The header tells the size before anything is decoded: refuse what would not fit the limit.
  const QSize size = reader.size();
  // Counts four bytes per pixel. Widening the first factor keeps the product in 64 bits: 40000 x
  // 40000 x 4 is 6.4 billion, too much for an int.
  if (size.isValid() && qint64(size.width()) * size.height() * 4 > kMaxDecodedImageBytes) {
    return std::unexpected(QStringLiteral("The image is too large to show."));
  }
  // Also reached when the header gives no size; an empty or unreadable body yields a null image
  // here.
  QImage image = reader.read();
  if (image.isNull()) return std::unexpected(QStringLiteral("The data is not an image."));
  return image;
}

HttpImageFetcher::HttpImageFetcher(std::shared_ptr<platform::http::Client> client) : client_(std::move(client)) {}

void HttpImageFetcher::fetch(const QUrl& url, std::function<void(ImageResult)> done) {
  // The task holds its own reference to the client, so it can finish even after the fetcher is
  // destroyed.
  platform::dispatch::globalQueue()->post(
      [client = client_, address = url.toString(QUrl::FullyEncoded).toStdString(), done = std::move(done)]() mutable {
        auto request = platform::http::Request::get(address);
        // Stops an oversized download at the transport; that error is given the same text as the
        // check in decodeImageBody().
        request.maxResponseBytes = static_cast<std::size_t>(kMaxImageBytes);
        const auto response = client->send(request);
        ImageResult result = std::unexpected(QString());
        if (!response) {
          result = std::unexpected(response.error().kind == platform::http::Error::Kind::tooLarge
                                       ? tooLargeText()
                                       : QString::fromStdString(response.error().message));
        } else if (!response->isSuccess()) {
          result = std::unexpected(QStringLiteral("The server answered %1.").arg(response->status));
        } else {
          result = decodeImageBody(QByteArray::fromStdString(response->body));
        }
        platform::dispatch::mainQueue()->post(
            [done = std::move(done), result = std::move(result)]() mutable { done(std::move(result)); });
      });
}

ImageLoader::ImageLoader(std::unique_ptr<ImageFetcher> fetcher, qint64 cacheBytes, Clock clock)
    : fetcher_(std::move(fetcher)), cache_(cacheBytes), clock_(std::move(clock)) {}

ImageLoader::~ImageLoader() = default;

// Calls done before returning for an unsupported scheme, a cached image or a remembered failure,
// and later otherwise. Callers must be ready for both.
void ImageLoader::load(const QUrl& url, std::function<void(ImageResult)> done) {
  const QString scheme = url.scheme().toLower();
  if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) {
    done(std::unexpected(QStringLiteral("Unsupported URL: ") + url.toString()));
    return;
  }
  const QString key = url.toString(QUrl::FullyEncoded);
  if (const QImage* cached = cache_.object(key)) {
    done(*cached);
    return;
  }
  if (const auto failure = failed_.find(key); failure != failed_.end()) {
    // A recent failure is answered with its stored reason instead of another request; once
    // kFailureMemory has passed, the entry is dropped and the address is tried again.
    if (clock_() - failure->second.at < kFailureMemory) {
      done(std::unexpected(failure->second.why));
      return;
    }
    failed_.erase(failure);
  }
  auto& waiters = waiting_[key];
  waiters.push_back(std::move(done));
  if (waiters.size() > 1) return;  // already on its way, or waiting for its turn
  if (fetching_ < kMaxFetches) {
    fetch(key, url);
  } else {
    // All fetch slots are taken; fetchNext() starts this one when an earlier fetch ends.
    queued_.emplace_back(key, url);
  }
}

void ImageLoader::fetch(const QString& key, const QUrl& url) {
  ++fetching_;
  fetcher_->fetch(url, [this, alive = std::weak_ptr<bool>(alive_), key](ImageResult image) {
    // Must come before any member is touched: the raw this pointer dangles once the loader is
    // destroyed.
    if (alive.expired()) return;  // the loader is gone
    --fetching_;
    if (image && !image->isNull()) {
      // The cache owns the copy and may discard it at once if it costs more than the whole limit,
      // so the waiters are given the fetched image and not the cached one. The cost is in bytes,
      // at least 1.
      cache_.insert(key, new QImage(*image), std::max<qint64>(1, image->sizeInBytes()));
    } else {
      const auto now = clock_();
      // Expired failures are swept out here, so addresses that are never asked for again do not
      // pile up.
      std::erase_if(failed_, [now](const auto& entry) { return now - entry.second.at >= kFailureMemory; });
      failed_[key] = Failure{now, image ? QStringLiteral("The data is not an image.") : image.error()};
    }
    // Taken out of the map before any waiter runs, since a waiter may call load() again and change
    // the map. The loop below then reads only local data.
    auto node = waiting_.extract(key);
    fetchNext();
    if (node.empty()) return;
    for (auto& waiter : node.mapped()) waiter(image);
  });
}

void ImageLoader::fetchNext() {
  // Each finished fetch frees one slot and starts at most one queued address, oldest first.
  if (fetching_ >= kMaxFetches || queued_.empty()) return;
  auto [key, url] = std::move(queued_.front());
  queued_.pop_front();
  fetch(key, url);
}

void ImageLoader::setImage(shared::ui::ImageView& view, std::optional<QUrl> url, const QImage& placeholder) {
  // Recorded even when there is no address or the image is cached, so an earlier load still under
  // way finds a mismatch and leaves the view alone.
  view.pendingUrl = url.value_or(QUrl());
  if (url) {
    const QString key = url->toString(QUrl::FullyEncoded);
    if (const QImage* cached = cache_.object(key)) {
      view.setImage(*cached);
      return;
    }
  }
  // Must precede load(), which may answer at once; set afterwards, the placeholder would cover the
  // image. On failure it simply stays.
  view.setImage(placeholder);
  if (!url) return;
  QPointer<shared::ui::ImageView> target(&view);
  const QUrl wanted = *url;
  load(wanted, [target, wanted](ImageResult image) {
    // The view may be gone, or showing another address by now.
    if (!target || target->pendingUrl != wanted || !image) return;
    target->setImage(*image);
  });
}

std::shared_ptr<ImageLoader> installImageLoader() {
  static std::once_flag once;
  // The loader is created once, however many callers there are; registering it with the shared
  // views is repeated on each call.
  std::call_once(once, [] {
    // The reader's own limit, in MiB, for formats whose header gives no size.
    QImageReader::setAllocationLimit(static_cast<int>(kMaxDecodedImageBytes / (1024 * 1024)));
    appLoader() = std::make_shared<ImageLoader>(std::make_unique<HttpImageFetcher>(platform::http::liveClient()));
  });
  shared::ui::setRemoteImageLoader(appLoader());
  return appLoader();
}

std::shared_ptr<ImageLoader> installedImageLoader() { return appLoader(); }

}  // namespace app::ui
