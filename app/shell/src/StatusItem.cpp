/*
 * Shows one clickable icon on the desktop, either in the system tray or, when no tray is used, on
 * a tool button in a small frameless window that stays on top. The constructor chooses between the
 * two, and the later methods test which one exists. Both routes end in the same stored callback,
 * which is looked up at each click, so it can be set or replaced after construction.
 */
#include "app/shell/StatusItem.h"

#include <QGuiApplication>
#include <QPainter>
#include <QPixmap>
#include <QScreen>
#include <QVBoxLayout>

namespace app::shell {

namespace {

// The stand-in's size: a status-bar button's height, and a little room around it.
constexpr int standInButton = 22;

}  // namespace

StatusItem::StatusItem(bool useTray) {
  if (useTray) {
    tray_ = std::make_unique<QSystemTrayIcon>();
    QObject::connect(tray_.get(), &QSystemTrayIcon::activated, [this](QSystemTrayIcon::ActivationReason reason) {
      // A double click has already been reported as its first click.
      if (reason == QSystemTrayIcon::DoubleClick) return;
      if (clicked_) clicked_();
    });
    tray_->show();
    return;
  }
  window_ = std::make_unique<QWidget>(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                                                   Qt::WindowDoesNotAcceptFocus);
  window_->setObjectName(QStringLiteral("statusItemWindow"));
  window_->setWindowTitle(QStringLiteral("Status item"));
  auto* layout = new QVBoxLayout(window_.get());
  layout->setContentsMargins(2, 2, 2, 2);
  button_ = new QToolButton(window_.get());
  button_->setAutoRaise(true);
  button_->setFixedSize(standInButton, standInButton);
  // With this policy a right click arrives as customContextMenuRequested; clicked alone reports
  // only the left button.
  button_->setContextMenuPolicy(Qt::CustomContextMenu);
  layout->addWidget(button_);
  // Left and right clicks alike.
  QObject::connect(button_, &QToolButton::clicked, [this] {
    if (clicked_) clicked_();
  });
  QObject::connect(button_, &QWidget::customContextMenuRequested, [this](const QPoint&) {
    if (clicked_) clicked_();
  });
  window_->adjustSize();
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect area = screen->availableGeometry();
    // Needs the final width, hence adjustSize first. With an available area 1920 wide starting at
    // 0, right() is 1919, so a window 26 wide goes to x = 1885.
    window_->move(area.right() - window_->width() - 8, area.top() + 8);
  }
  window_->show();
}

StatusItem::~StatusItem() = default;

int StatusItem::buttonHeight() const {
  if (button_ != nullptr) return button_->height();
  // The tray's icon size, as the desktop's style gives it.
  return 22;
}

void StatusItem::setImage(const QImage& image, int side, double opacity) {
  QPixmap pixmap(side, side);
  pixmap.fill(Qt::transparent);
  {
    // The inner scope ends the painter before the pixmap is copied into the icon. The opacity is
    // baked into the pixels, so tray and button show the same dimming.
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.setOpacity(opacity);
    painter.drawImage(QRect(0, 0, side, side), image);
  }
  const QIcon icon(pixmap);
  if (tray_) tray_->setIcon(icon);
  if (button_ != nullptr) {
    button_->setIcon(icon);
    button_->setIconSize(QSize(side, side));
  }
}

void StatusItem::setAction(std::function<void()> clicked) { clicked_ = std::move(clicked); }

// Null in tray mode, where there is no widget to attach anything to.
QWidget* StatusItem::anchor() const { return button_; }

}  // namespace app::shell
