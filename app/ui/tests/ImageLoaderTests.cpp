#include <gtest/gtest.h>

#include <QBuffer>
#include <QtEndian>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "../../../shared/ui/tests/QtTestApp.h"
#include "app/ui/ImageLoader.h"
#include "platform/dispatch/Queues.h"
#include "platform/dispatch/VirtualTimeLoop.h"
#include "platform/http/Http.h"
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

}

// A failed address is left alone for five minutes: the views that ask for it meanwhile keep the
// placeholder. Then, or under another address, it is fetched again.
TEST(ImageLoader, AFailureIsRememberedForFiveMinutes) {
  qtTestApp();
  auto fetcher = std::make_unique<FakeFetcher>();
  FakeFetcher& fake = *fetcher;
  auto now = std::chrono::steady_clock::time_point{};
  ui::ImageLoader loader(std::move(fetcher), 1024 * 1024, [&now] { return now; });
  const QImage placeholder = shared::ui::fallbackProfileIcon();
  const QUrl broken("https://example.com/broken.png");
  shared::ui::ImageView view;
  loader.setImage(view, broken, placeholder);
  fake.answer(0, std::nullopt);

  now += std::chrono::minutes(4) + std::chrono::seconds(59);
  shared::ui::ImageView again;
  loader.setImage(again, broken, placeholder);
  EXPECT_EQ(again.image(), placeholder);
  std::optional<ui::ImageResult> told;
  loader.load(broken, [&told](ui::ImageResult result) { told = std::move(result); });
  ASSERT_TRUE(told);
  EXPECT_EQ(told->error(), QStringLiteral("failed"));  // the failure's own text, at once
  EXPECT_EQ(fake.requests.size(), 1u);

  loader.setImage(again, QUrl("https://example.com/new.png"), placeholder);
  EXPECT_EQ(fake.requests.size(), 2u);

  now += std::chrono::seconds(1);
  loader.setImage(again, broken, placeholder);
  ASSERT_EQ(fake.requests.size(), 3u);
  EXPECT_EQ(fake.requests.back(), broken);
  fake.answer(2, solid(Qt::green));
  EXPECT_EQ(again.image(), solid(Qt::green));
}

// A server on 127.0.0.1 that answers each request at once with a small PNG and then closes its
// side, and counts the connections open at the same time that wait for their answer. (A client
// that has its answer may still be closing its end when it connects anew: the kernel may hand
// the new connection over before the old one's close, so the count ends with the answer.)
class ConnectionCountingServer {
 public:
  ConnectionCountingServer() : body_(encodedPng(solid(Qt::red))) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::listen(listener_, 1024);
    socklen_t length = sizeof(address);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    ::pipe2(wake_, O_CLOEXEC);
    thread_ = std::thread([this] { serve(); });
  }
  ~ConnectionCountingServer() {
    (void)::write(wake_[1], "x", 1);
    thread_.join();
    for (const auto& connection : connections_) ::close(connection.fd);
    ::close(listener_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }

  QUrl url(const std::string& path) const {
    return QUrl(QString::fromStdString("http://127.0.0.1:" + std::to_string(port_) + path));
  }
  // The most connections accepted and not yet answered at any one time.
  std::size_t mostAtOnce() const {
    std::lock_guard lock(mutex_);
    return mostAtOnce_;
  }
  std::map<std::string, int> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  struct Connection {
    int fd;
    std::string received;
    bool answered = false;
  };

  static std::string encodedPng(const QImage& image) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes.toStdString();
  }

  // Reads what a connection sent; answers a complete request; false once the client has closed.
  bool readFrom(Connection& connection) {
    char chunk[4096];
    const ssize_t n = ::recv(connection.fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return false;
    if (n < 0) return true;
    connection.received.append(chunk, static_cast<std::size_t>(n));
    if (connection.answered || connection.received.find("\r\n\r\n") == std::string::npos) return true;
    const auto start = connection.received.find(' ') + 1;
    const std::string path = connection.received.substr(start, connection.received.find(' ', start) - start);
    {
      std::lock_guard lock(mutex_);
      ++requests_[path];
    }
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: " +
                               std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_;
    // Counted out before the answer leaves: the client cannot start its next fetch before then.
    connection.answered = true;
    --waiting_;
    (void)::send(connection.fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    ::shutdown(connection.fd, SHUT_WR);
    return true;
  }

  void dropClosed() {
    std::erase_if(connections_, [this](Connection& connection) {
      if (readFrom(connection)) return false;
      if (!connection.answered) --waiting_;
      ::close(connection.fd);
      return true;
    });
  }

  void serve() {
    for (;;) {
      std::vector<pollfd> watched{{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
      for (const auto& connection : connections_) watched.push_back({connection.fd, POLLIN, 0});
      if (::poll(watched.data(), watched.size(), -1) < 0) continue;
      if (watched[0].revents != 0) return;
      dropClosed();
      for (;;) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) break;
        connections_.push_back(Connection{fd, {}, false});
        ++waiting_;
        std::lock_guard lock(mutex_);
        mostAtOnce_ = std::max(mostAtOnce_, waiting_);
      }
    }
  }

  std::string body_;
  int listener_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  std::vector<Connection> connections_;  // the serving thread's own, as is the count below
  std::size_t waiting_ = 0;               // accepted, not yet answered
  std::thread thread_;
  mutable std::mutex mutex_;
  std::size_t mostAtOnce_ = 0;
  std::map<std::string, int> requests_;
};

// Three hundred logos over the real HTTP client: at most four connections at once, each address
// fetched once, and every view gets its picture.
TEST(ImageLoader, AtMostFourFetchesAtOnce) {
  qtTestApp();
  auto loop = std::make_shared<platform::dispatch::VirtualTimeLoop>();
  platform::dispatch::ScopedMainQueue mainQueue(loop);
  ConnectionCountingServer server;
  ui::ImageLoader loader(std::make_unique<ui::HttpImageFetcher>(platform::http::liveClient()));
  std::vector<std::unique_ptr<shared::ui::ImageView>> views;
  for (int i = 0; i < 300; ++i) {
    views.push_back(std::make_unique<shared::ui::ImageView>());
    loader.setImage(*views.back(), server.url("/logo/" + std::to_string(i) + ".png"),
                    shared::ui::fallbackProfileIcon());
  }
  while (loader.inFlight() > 0 && loop->waitForTask(std::chrono::seconds(20))) loop->runAll();
  EXPECT_EQ(loader.inFlight(), 0u);
  EXPECT_GE(server.mostAtOnce(), 1u);
  EXPECT_LE(server.mostAtOnce(), 4u);
  const auto requests = server.requests();
  EXPECT_EQ(requests.size(), 300u);
  EXPECT_TRUE(std::all_of(requests.begin(), requests.end(), [](const auto& entry) { return entry.second == 1; }));
  EXPECT_TRUE(std::all_of(views.begin(), views.end(), [](const auto& view) {
    return !view->image().isNull() && view->image().pixelColor(0, 0) == QColor(Qt::red);
  }));
}

}  // namespace
