#include "app/ui/ImageLoader.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>

namespace app::ui {

NetworkImageFetcher::NetworkImageFetcher() : network_(std::make_unique<QNetworkAccessManager>()) {}
NetworkImageFetcher::~NetworkImageFetcher() = default;

void NetworkImageFetcher::fetch(const QUrl& url, std::function<void(std::optional<QImage>)> done) {
  QNetworkRequest request(url);
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
  request.setTransferTimeout(30000);
  QNetworkReply* reply = network_->get(request);
  QObject::connect(reply, &QNetworkReply::finished, reply, [reply, done = std::move(done)] {
    reply->deleteLater();
    if (reply->error() != QNetworkReply::NoError) {
      done(std::nullopt);
      return;
    }
    QImage image;
    if (!image.loadFromData(reply->readAll())) {
      done(std::nullopt);
      return;
    }
    done(std::move(image));
  });
}

ImageLoader::ImageLoader(std::unique_ptr<ImageFetcher> fetcher, qint64 cacheBytes)
    : fetcher_(std::move(fetcher)), cache_(cacheBytes) {}

void ImageLoader::load(const QUrl& url, std::function<void(std::optional<QImage>)> done) {
  const QString key = url.toString(QUrl::FullyEncoded);
  if (const QImage* cached = cache_.object(key)) {
    done(*cached);
    return;
  }
  fetcher_->fetch(url, [this, key, done = std::move(done)](std::optional<QImage> image) {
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
  load(wanted, [target, wanted](std::optional<QImage> image) {
    // The view may be gone, or showing another address by now.
    if (!target || target->pendingUrl != wanted || !image) return;
    target->setImage(*image);
  });
}

}  // namespace app::ui
