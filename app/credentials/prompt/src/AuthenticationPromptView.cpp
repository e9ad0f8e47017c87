#include "app/credentials/prompt/AuthenticationPromptView.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGraphicsOpacityEffect>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QThread>
#include <QVBoxLayout>

#include <cstdlib>
#include <utility>

#include <xcb/xcb.h>

#include "app/ui/Containers.h"
#include "app/ui/LocalizedString.h"
#include "platform/dispatch/Queues.h"
#include "shared/ui/Appearance.h"
#include "shared/ui/Fonts.h"
#include "shared/ui/Placement.h"
#include "shared/ui/Style.h"

namespace app::credentials::prompt {

namespace sui = shared::ui;
namespace L = shared::ui::LabelStyle;
namespace B = shared::ui::TextButtonStyle;
using platform::nexal::AuthenticationPrompt;
using platform::nexal::PromptDetail;

namespace {

constexpr int kWidth = 300;
constexpr int kFontSize = 15;

QFont regularFont() { return sui::font(QStringLiteral("Overpass"), kFontSize); }
QFont boldFont() { return sui::font(QStringLiteral("Overpass Bold"), kFontSize); }

QColor background(bool dark) { return dark ? QColor(0x12, 0x12, 0x12) : QColor(Qt::white); }

// Whether the desktop composes windows, so that a window's transparent edge shows what lies
// behind it. Without a compositing manager an X server shows those pixels black. Offscreen
// windows are only ever grabbed, which keeps their transparency.
bool desktopComposesWindows() {
  const QString platform = QGuiApplication::platformName();
  if (platform == QLatin1String("offscreen") || platform.startsWith(QLatin1String("wayland"))) return true;
  if (platform != QLatin1String("xcb")) return false;
  auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
  xcb_connection_t* connection = x11 != nullptr ? x11->connection() : nullptr;
  if (connection == nullptr) return false;
  static constexpr char kName[] = "_NET_WM_CM_S0";
  xcb_intern_atom_reply_t* atom =
      xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 1, sizeof(kName) - 1, kName), nullptr);
  if (atom == nullptr) return false;
  const xcb_atom_t name = atom->atom;
  std::free(atom);
  if (name == XCB_ATOM_NONE) return false;
  xcb_get_selection_owner_reply_t* owner =
      xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, name), nullptr);
  const bool composes = owner != nullptr && owner->owner != XCB_WINDOW_NONE;
  std::free(owner);
  return composes;
}
QColor textColor(bool dark) { return sui::palette::foreground(sui::appearanceFor(dark)); }

bool onGuiThread() {
  const QCoreApplication* app = QCoreApplication::instance();
  return app != nullptr && QThread::currentThread() == app->thread();
}

// The message with the application's name in bold where it first occurs (a literal,
// case-sensitive search); without the name in it, the message shows plain. A registration has
// a sentence of its own: it adds a profile rather than signing in.
sui::AttributedText message(const std::string& appName, AuthenticationPrompt::Operation operation) {
  const QString name = QString::fromStdString(appName);
  const auto sentence = operation == AuthenticationPrompt::Operation::registration
                            ? ui::LocalizedString::authenticationPromptRegisterWithAppName(appName)
                            : ui::LocalizedString::authenticationPromptMessageWithAppName(appName);
  sui::AttributedText text{QString::fromStdString(sentence.text()), {}};
  const qsizetype at = name.isEmpty() ? -1 : text.text.indexOf(name, 0, Qt::CaseSensitive);
  if (at >= 0) text.runs.push_back({at, name.size(), boldFont(), std::nullopt});
  return text;
}

}  // namespace

PromptDetailView::PromptDetailView(const PromptDetail& detail, bool dark, QWidget* parent)
    : QWidget(parent), detailLabel_(new sui::Label), detailsLabel_(new sui::Label) {
  setMinimumHeight(32);
  sui::composedStyle<sui::Label>(L::wrapping(), L::font(boldFont()), L::textColor(textColor(dark)),
                                 L::text(QString::fromStdString(detail.label)))(*detailLabel_);
  sui::composedStyle<sui::Label>(L::wrapping(), L::font(regularFont()), L::textColor(textColor(dark)),
                                 L::text(QString::fromStdString(detail.detail)))(*detailsLabel_);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(4, 4, 4, 4);
  column->setSpacing(0);
  column->addWidget(detailLabel_);
  column->addWidget(detailsLabel_);
}

AuthenticationPromptModal::AuthenticationPromptModal(QWidget* parent)
    : QWidget(parent),
      stackView_(new sui::StackView),
      appUsageLabel_(new sui::Label),
      detailStackView_(new sui::StackView),
      buttonView_(new QWidget),
      denyButton_(new sui::TextButton),
      allowButton_(new sui::TextButton) {
  setUpViews();
}

void AuthenticationPromptModal::setUpViews() {
  dark_ = sui::isDarkAppearance(*this);
  setFixedWidth(kWidth);
  sui::layerBackgroundColor(background(dark_))(*this);
  appUsageLabel_->setMinimumWidth(kWidth - 48);

  // The column: message, framed rows and the button bar, 24 in from every edge.
  stackView_->setOrientation(sui::StackView::Orientation::vertical);
  stackView_->setDistribution(sui::StackView::Distribution::fill);
  stackView_->setAlignment(sui::StackView::Alignment::fill);
  stackView_->setSpacing(16);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(24, 24, 24, 24);
  outer->setSpacing(0);
  outer->addWidget(stackView_);

  sui::composedStyle<sui::Label>(L::wrapping(), L::font(regularFont()), L::textColor(textColor(dark_)))(*appUsageLabel_);
  appUsageLabel_->setAttributedText(message("", AuthenticationPrompt::Operation::signIn));

  sui::verticalStackViewStyle()(*detailStackView_);
  detailStackView_->setAlignment(sui::StackView::Alignment::fill);
  detailStackView_->setContentsMargins(8, 8, 8, 8);
  sui::composedStyle<QWidget>(sui::layerBorderWidth(2),
                              sui::layerBorderColor(dark_ ? QColor(0x66, 0x66, 0x66) : QColor(0xDD, 0xDD, 0xDD)))(
      *detailStackView_);

  buttonView_->setFixedHeight(56);
  sui::composedStyle<sui::TextButton>(
      B::padded(), B::font(regularFont()), B::textColor(Qt::white), B::alignment(Qt::AlignCenter),
      B::text(QString::fromStdString(ui::LocalizedString::authenticationPromptDecline().text())),
      B::color([](sui::Appearance a) { return a == sui::Appearance::dark ? QColor(0x2C, 0x58, 0xB5) : QColor(0x58, 0x7E, 0xD0); }),
      B::selectionColor(
          [](sui::Appearance a) { return a == sui::Appearance::dark ? QColor(0x58, 0x7E, 0xD0) : QColor(0x2C, 0x58, 0xB5); }),
      B::cornerRadius(4))(*denyButton_);
  sui::composedStyle<sui::TextButton>(
      B::padded(), B::font(regularFont()), B::textColor(QColor(0x1D, 0x88, 0xEC)), B::alignment(Qt::AlignCenter),
      B::text(QString::fromStdString(ui::LocalizedString::authenticationPromptAgree().text())), B::cornerRadius(4))(
      *allowButton_);
  allowButton_->setFixedSize(92, 36);
  auto* bar = new QHBoxLayout(buttonView_);
  bar->setContentsMargins(0, 0, 0, 0);
  bar->setSpacing(8);
  bar->addStretch();
  bar->addWidget(allowButton_, 0, Qt::AlignVCenter);
  bar->addWidget(denyButton_, 0, Qt::AlignVCenter);
  QObject::connect(allowButton_, &QAbstractButton::clicked, this, [this] { finish(true); });
  QObject::connect(denyButton_, &QAbstractButton::clicked, this, [this] { finish(false); });

  stackView_->addArrangedSubview(appUsageLabel_);
  stackView_->addArrangedSubview(detailStackView_);
  stackView_->addArrangedSubview(buttonView_);
}

void AuthenticationPromptModal::configure(const AuthenticationPrompt& prompt, std::function<void(bool)> onClick) {
  setAttribute(Qt::WA_TransparentForMouseEvents, false);
  allowButton_->setEnabled(true);
  denyButton_->setEnabled(true);
  buttonView_->setGraphicsEffect(nullptr);
  appUsageLabel_->setAttributedText(message(prompt.appName, prompt.operation));
  ui::removeAllArrangedSubviews(*detailStackView_);
  for (const PromptDetail& detail : prompt.detailList) {
    detailStackView_->addArrangedSubview(new PromptDetailView(detail, dark_));
  }
  // The column's three parts are taken out and put back in their order, off the view tree only
  // for that moment.
  for (QWidget* part : std::vector<QWidget*>(stackView_->arrangedSubviews())) stackView_->removeArrangedSubview(part);
  stackView_->addArrangedSubview(appUsageLabel_);
  stackView_->addArrangedSubview(detailStackView_);
  stackView_->addArrangedSubview(buttonView_);
  onClick_ = std::move(onClick);
  adjustSize();
}

void AuthenticationPromptModal::showStoppedWaiting() {
  appUsageLabel_->setAttributedText(
      sui::AttributedText{QString::fromStdString(ui::LocalizedString::signingPageStoppedWaiting().text()), {}});
  allowButton_->setEnabled(false);
  denyButton_->setEnabled(false);
  // Faded, so that nobody reaches for them.
  auto* faded = new QGraphicsOpacityEffect(buttonView_);
  faded->setOpacity(0.3);
  buttonView_->setGraphicsEffect(faded);
  // A click on a button (or anywhere else on the content) is a click on the window itself.
  setAttribute(Qt::WA_TransparentForMouseEvents, true);
  adjustSize();
}

std::function<void(bool)> AuthenticationPromptModal::takeReply() { return std::exchange(onClick_, nullptr); }

void AuthenticationPromptModal::finish(bool allowed) {
  if (auto reply = takeReply()) reply(allowed);
  if (delegate_) delegate_->close();
}

// The prompt's window: frameless and above other windows, but never a popup, so a click
// elsewhere leaves it open. A close from the window system answers a pending reply false.
class AuthenticationPromptView::Window final : public QWidget {
 public:
  struct Handlers {
    std::function<void()> closed, escape, pressed, deactivated;
  };

  explicit Window(Handlers handlers)
      : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint),
        handlers_(std::move(handlers)),
        shadowMargin_(desktopComposesWindows() ? kShadowMargin : 0) {
    setWindowTitle(QStringLiteral("Corvane"));
    // Consent is never given by a stray key: the prompt does not take the focus from the window
    // the person types in. It becomes active only when clicked.
    setAttribute(Qt::WA_ShowWithoutActivating);
    if (shadowMargin_ > 0) setAttribute(Qt::WA_TranslucentBackground);
  }

  // Room around the content: the shadow (where the desktop can show one) and the border.
  int frameMargin() const { return shadowMargin_ + kBorderWidth; }
  void setDark(bool dark) {
    dark_ = dark;
    update();
  }

 protected:
  void closeEvent(QCloseEvent* event) override {
    QWidget::closeEvent(event);
    if (event->isAccepted()) handlers_.closed();
  }
  // Each showing starts with the focus on the prompt itself: a click that activates it must not
  // leave a button focused for a stray Return or Space; the person moves there with Tab.
  void showEvent(QShowEvent* event) override {
    QWidget::showEvent(event);
    setFocus(Qt::OtherFocusReason);
  }
  // Reached by Escape while the prompt is active (its buttons keep Return and Space).
  void keyPressEvent(QKeyEvent* event) override {
    if (event->key() == Qt::Key_Escape && (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
      if (!event->isAutoRepeat()) handlers_.escape();
      event->accept();
      return;
    }
    QWidget::keyPressEvent(event);
  }
  // Reaches the window only where no control takes the click: its edge, or all of it while inert.
  void mousePressEvent(QMouseEvent* event) override {
    QWidget::mousePressEvent(event);
    handlers_.pressed();
  }
  void changeEvent(QEvent* event) override {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::ActivationChange && !isActiveWindow()) handlers_.deactivated();
  }
  // A border and, where the desktop composes windows, a soft shadow, so the prompt reads as a
  // window of its own over a window of the same colour.
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF card = QRectF(rect()).adjusted(shadowMargin_, shadowMargin_, -shadowMargin_, -shadowMargin_);
    for (int step = shadowMargin_; step > 0; --step) {
      // Fades out over the margin, a little lower than the card as light from above would cast.
      const qreal strength = 1.0 - qreal(step) / (shadowMargin_ + 1);
      painter.setPen(Qt::NoPen);
      painter.setBrush(QColor(0, 0, 0, static_cast<int>((dark_ ? 60 : 28) * strength * strength)));
      painter.drawRoundedRect(card.adjusted(-step, -step + 2, step, step + 2), step + 2, step + 2);
    }
    painter.fillRect(card, background(dark_));
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(borderColor(dark_), kBorderWidth));
    painter.drawRect(card.adjusted(0.5, 0.5, -0.5, -0.5));
  }

 private:
  static constexpr int kShadowMargin = 10;
  static constexpr int kBorderWidth = 1;
  static QColor borderColor(bool dark) { return dark ? QColor(0x66, 0x66, 0x66) : QColor(0xB8, 0xB8, 0xB8); }

  Handlers handlers_;
  int shadowMargin_;
  bool dark_ = false;
};

AuthenticationPromptView& AuthenticationPromptView::shared() {
  static AuthenticationPromptView* view = new AuthenticationPromptView();
  return *view;
}

AuthenticationPromptView::AuthenticationPromptView()
    : window_(std::make_unique<Window>(Window::Handlers{
          .closed = [this] { closedByWindow(); },
          .escape = [this] { escape(); },
          .pressed = [this] { if (inert_) hideNow(); },
          .deactivated = [this] { if (inert_) hideNow(); },
      })),
      modal_(new AuthenticationPromptModal),
      alive_(std::make_shared<bool>(true)) {
  window_->setDark(sui::isDarkAppearance(*window_));
  auto* layout = new QVBoxLayout(window_.get());
  const int margin = window_->frameMargin();
  layout->setContentsMargins(margin, margin, margin, margin);
  layout->setSizeConstraint(QLayout::SetFixedSize);
  layout->addWidget(modal_);
}

AuthenticationPromptView::~AuthenticationPromptView() {
  if (auto reply = modal_->takeReply()) reply(false);
}

QWidget& AuthenticationPromptView::window() { return *window_; }
AuthenticationPromptModal& AuthenticationPromptView::modal() { return *modal_; }

void AuthenticationPromptView::setAnchorProvider(AnchorProvider provider) { anchor_ = std::move(provider); }

void AuthenticationPromptView::show(const AuthenticationPrompt& prompt, std::function<void(bool)> onClick) {
  if (onGuiThread()) {
    showOnMain(prompt, std::move(onClick));
    return;
  }
  std::weak_ptr<bool> alive = alive_;
  platform::dispatch::mainQueue()->post([this, alive, prompt, onClick = std::move(onClick)]() mutable {
    if (alive.lock()) {
      showOnMain(prompt, std::move(onClick));
    } else if (onClick) {
      onClick(false);
    }
  });
}

void AuthenticationPromptView::showOnMain(const AuthenticationPrompt& prompt, std::function<void(bool)> onClick) {
  if (modal_->delegate() == nullptr) modal_->setDelegate(this);
  // The withdrawn prompt still holds the keys: the new one opens afresh, without them, so that
  // nothing typed for the old one answers the new one.
  if (inert_) hideNow();
  // The prompt being replaced gets its answer now: it can no longer be given.
  std::function<void(bool)> replaced = modal_->takeReply();
  modal_->configure(prompt, std::move(onClick));
  ++generation_;
  if (replaced) replaced(false);
  window_->adjustSize();
  if (shown_) {
    place();
    return;
  }
  shown_ = true;
  std::weak_ptr<bool> alive = alive_;
  platform::dispatch::mainQueue()->post([this, alive] {
    if (!alive.lock() || !shown_) return;
    place();
    window_->show();
    window_->raise();
  });
}

void AuthenticationPromptView::place() {
  // The rule every window hanging from the status item follows: under it when the desktop tells
  // where it is, else in the corner nearest the desktop's panel.
  const auto anchor = anchor_ ? anchor_() : std::nullopt;
  QScreen* screen = anchor && anchor->isValid() ? QGuiApplication::screenAt(anchor->center()) : nullptr;
  if (screen == nullptr) screen = QGuiApplication::primaryScreen();
  const QRect full = screen ? screen->geometry() : QRect(0, 0, 1280, 800);
  const QRect area = screen ? screen->availableGeometry() : full;
  window_->move(sui::statusItemPlacement(window_->size(), anchor, full, area));
}

void AuthenticationPromptView::close() { postClose(false); }

void AuthenticationPromptView::withdraw() { postClose(true); }

void AuthenticationPromptView::postClose(bool keepIfActive) {
  if (!shown_) return;
  std::weak_ptr<bool> alive = alive_;
  platform::dispatch::mainQueue()->post([this, alive, generation = generation_, keepIfActive] {
    if (alive.lock()) closeOnMain(generation, keepIfActive);
  });
}

void AuthenticationPromptView::closeOnMain(std::uint64_t generation, bool keepIfActive) {
  // A prompt filled in after the close was asked for stays up.
  if (!shown_ || generation != generation_) return;
  if (inert_) {
    if (!keepIfActive) hideNow();
    return;
  }
  std::function<void(bool)> reply = modal_->takeReply();
  if (keepIfActive && window_->isVisible() && window_->isActiveWindow()) {
    inert_ = true;
    modal_->showStoppedWaiting();
    window_->adjustSize();
    place();
    // The keys stay with the prompt, on nothing that answers them.
    window_->setFocus(Qt::OtherFocusReason);
  } else {
    hideNow();
  }
  if (reply) reply(false);
}

void AuthenticationPromptView::hideNow() {
  shown_ = false;
  inert_ = false;
  window_->hide();
}

void AuthenticationPromptView::escape() {
  if (inert_) {
    hideNow();
  } else {
    modal_->finish(false);
  }
}

void AuthenticationPromptView::closedByWindow() {
  shown_ = false;
  inert_ = false;
  if (auto reply = modal_->takeReply()) reply(false);
}

}  // namespace app::credentials::prompt
