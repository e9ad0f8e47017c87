#include "app/ui/ImageLoader.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>

namespace app::ui {

NetworkImageFetcher::NetworkImageFetcher() : network_(std::make_unique<QNetworkAccessManager>()) {}
NetworkImageFetcher::~NetworkImageFetcher() = default;

ImageResult decodeImageBody(const QByteArray& body) {
  if (body.size() > kMaxImageBytes) return std::unexpected(QStringLiteral("The image is larger than 5 MiB."));
  QImage image;
  if (!image.loadFromData(body) || image.isNull()) return std::unexpected(QStringLiteral("The data is not an image."));
  return image;
}

void NetworkImageFetcher::fetch(const QUrl& url, std::function<void(ImageResult)> done) {
  QNetworkRequest request(url);
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
  request.setTransferTimeout(30000);
  QNetworkReply* reply = network_->get(request);
  auto tooLarge = std::make_shared<bool>(false);
  QObject::connect(reply, &QNetworkReply::downloadProgress, reply, [reply, tooLarge](qint64 received, qint64 total) {
    if (received > kMaxImageBytes || total > kMaxImageBytes) {
      *tooLarge = true;
      reply->abort();
    }
  });
  QObject::connect(reply, &QNetworkReply::finished, reply, [reply, tooLarge, done = std::move(done)] {
    reply->deleteLater();
    if (*tooLarge) {
      done(std::unexpected(QStringLiteral("The image is larger than 5 MiB.")));
      return;
    }
    if (reply->error() != QNetworkReply::NoError) {
      done(std::unexpected(reply->errorString()));
      return;
    }
    done(decodeImageBody(reply->readAll()));
  });
}

ImageLoader::ImageLoader(std::unique_ptr<ImageFetcher> fetcher, qint64 cacheBytes)
    : fetcher_(std::move(fetcher)), cache_(cacheBytes) {}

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
  fetcher_->fetch(url, [this, key, done = std::move(done)](ImageResult image) {
    if (image && !image->isNull()) {
      cache_.insert(key, new QImage(*image), std::max<qint64>(1, image->sizeInBytes()));
    }
    done(std::move(image));
  });
}

void ImageLoader::setImage(shared::ui::ImageView& view, std::optional<QUrl> url, const QImage& placeholder) {
  view.setImage(placeholder);
  view.pendingUrl = url.value_or(QUrl());
  if (!url) return;
  QPointer<shared::ui::ImageView> target(&view);
  const QUrl wanted = *url;
  load(wanted, [target, wanted](ImageResult image) {
    // The view may be gone, or showing another address by now.
    if (!target || target->pendingUrl != wanted || !image) return;
    target->setImage(*image);
  });
}

}  // namespace app::ui
