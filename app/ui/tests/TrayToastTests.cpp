// The status-item toast on a tray that speaks the StatusNotifierItem protocol, as most desktops'
// trays do: such a tray tells no geometry for the icon, so the toast goes to the corner the
// placement rule picks, and a click elsewhere closes it. Runs under a real X server (xvfb) with a
// stand-in StatusNotifierWatcher, which registers a host, on the test's private session bus.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QDir>
#include <QElapsedTimer>
#include <QPixmap>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QSemaphore>
#include <QThread>
#include <QWindow>

#include <atomic>
#include <cstdlib>
#include <functional>

#include "app/ui/ExternalToast.h"
#include "platform/dispatch/QtMainQueue.h"
#include "platform/dispatch/Queues.h"
#include "shared/ui/Placement.h"

namespace {

constexpr auto kWatcher = "org.kde.StatusNotifierWatcher";

// Answers the watcher's interface: a host is registered, and items register.
class Watcher final : public QDBusVirtualObject {
 public:
  explicit Watcher(std::atomic<int>& items) : items_(items) {}

  QString introspect(const QString&) const override {
    return QStringLiteral(
        "<interface name=\"org.kde.StatusNotifierWatcher\">"
        "<method name=\"RegisterStatusNotifierItem\"><arg name=\"service\" type=\"s\" direction=\"in\"/></method>"
        "<method name=\"RegisterStatusNotifierHost\"><arg name=\"service\" type=\"s\" direction=\"in\"/></method>"
        "<property name=\"RegisteredStatusNotifierItems\" type=\"as\" access=\"read\"/>"
        "<property name=\"IsStatusNotifierHostRegistered\" type=\"b\" access=\"read\"/>"
        "<property name=\"ProtocolVersion\" type=\"i\" access=\"read\"/>"
        "</interface>");
  }

  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    const QString member = message.member();
    QList<QVariant> reply;
    if (message.interface() == QLatin1String("org.freedesktop.DBus.Introspectable")) {
      reply << QStringLiteral("<node>") + introspect(message.path()) + QStringLiteral("</node>");
    } else if (message.interface() == QLatin1String("org.freedesktop.DBus.Properties")) {
      const QVariantMap all{{QStringLiteral("IsStatusNotifierHostRegistered"), true},
                            {QStringLiteral("ProtocolVersion"), 0},
                            {QStringLiteral("RegisteredStatusNotifierItems"), QStringList()}};
      if (member == QLatin1String("GetAll")) {
        reply << all;
      } else {
        reply << QVariant::fromValue(QDBusVariant(all.value(message.arguments().value(1).toString())));
      }
    } else if (member == QLatin1String("RegisterStatusNotifierItem")) {
      ++items_;
    }
    connection.send(message.createReply(reply));
    return true;
  }

 private:
  std::atomic<int>& items_;
};

// The watcher on a connection and a thread of its own, so the app's blocking calls to it are
// answered while the main thread waits.
class WatcherThread final : public QThread {
 public:
  WatcherThread() {
    start();
    ready_.acquire();
  }
  ~WatcherThread() override {
    quit();
    wait();
  }
  bool ok() const { return ok_; }
  int items() const { return items_.load(); }

 protected:
  void run() override {
    {
      auto bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("watcher"));
      Watcher watcher(items_);
      ok_ = bus.registerVirtualObject(QStringLiteral("/StatusNotifierWatcher"), &watcher) &&
            bus.registerService(QString::fromLatin1(kWatcher));
      ready_.release();
      exec();
      bus.unregisterService(QString::fromLatin1(kWatcher));
      bus.unregisterObject(QStringLiteral("/StatusNotifierWatcher"));
    }
    QDBusConnection::disconnectFromBus(QStringLiteral("watcher"));
  }

 private:
  QSemaphore ready_;
  std::atomic<bool> ok_{false};
  std::atomic<int> items_{0};
};

bool waitUntil(const std::function<bool()>& condition, qint64 limitMs = 5000) {
  QElapsedTimer timer;
  timer.start();
  while (!condition() && timer.elapsed() < limitMs) QApplication::processEvents(QEventLoop::AllEvents, 20);
  return condition();
}

TEST(TrayToast, OnATrayWithoutGeometryItGoesToTheRulesCornerAndAClickElsewhereClosesIt) {
  if (qEnvironmentVariableIsEmpty("DISPLAY")) GTEST_SKIP() << "needs an X server (xvfb-run)";
  qputenv("QT_QPA_PLATFORM", "xcb");
  static int argc = 1;
  static char name[] = "corvane-tray-tests";
  static char* argv[] = {name, nullptr};
  QApplication application(argc, argv);
  platform::dispatch::ScopedMainQueue main(platform::dispatch::QtMainQueue::create());
  ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));

  WatcherThread watcher;
  ASSERT_TRUE(watcher.ok());
  ASSERT_TRUE(QSystemTrayIcon::isSystemTrayAvailable());
  QPixmap pixmap(22, 22);
  pixmap.fill(Qt::blue);
  QSystemTrayIcon tray{QIcon(pixmap)};
  tray.show();
  ASSERT_TRUE(waitUntil([&] { return watcher.items() > 0; }));
  EXPECT_FALSE(tray.geometry().isValid());  // the protocol tells no geometry

  app::ui::ExternalToast toast;
  app::ui::ExternalToast::Host host;
  host.anchor = [&tray]() -> std::optional<QRect> {
    const QRect geometry = tray.geometry();
    return geometry.isValid() ? std::optional(geometry) : std::nullopt;
  };
  toast.setHost(host);
  toast.showSuccess("Signed in.");
  ASSERT_TRUE(waitUntil([&] { return toast.isShown() && toast.window()->windowHandle()->isExposed(); }));
  QScreen* screen = QGuiApplication::primaryScreen();
  EXPECT_EQ(toast.window()->pos(), shared::ui::statusItemPlacement(toast.window()->size(), std::nullopt,
                                                                    screen->geometry(), screen->availableGeometry()));
  if (const QString dir = qEnvironmentVariable("CORVANE_SCREENSHOT_DIR"); !dir.isEmpty()) {
    QDir().mkpath(dir);
    const QRect area = screen->geometry();
    screen->grabWindow(0, area.x(), area.y(), area.width(), area.height()).save(QDir(dir).filePath("tray-toast-xvfb.png"));
  }

  // A real click of the X server on another window of the app closes it, long before the toast's
  // own five seconds are up.
  QWidget other;
  other.setGeometry(100, 300, 200, 150);
  other.show();
  ASSERT_TRUE(waitUntil([&] { return other.windowHandle()->isExposed(); }));
  ASSERT_EQ(std::system("xdotool mousemove 200 375 click 1"), 0);
  EXPECT_TRUE(waitUntil([&] { return !toast.isShown(); }, 1500));
}

}  // namespace
