/*
 * Holds the widget and geometry helpers shared by the add-profile screens. Factory functions
 * return styled labels and buttons with their click actions attached, and the appearance helpers
 * recolour images and backgrounds when light and dark switch. Screens place their children by
 * hand: ScreenView calls layOut after a resize, and layOut measures with heightFor before it sets
 * geometry.
 */
#include "app/profiles/add/ScreenKit.h"

#include <algorithm>

#include <QLayout>
#include <QMouseEvent>
#include <QPointer>

#include "shared/ui/Fonts.h"

namespace app::profiles::add::kit {

namespace L = shared::ui::LabelStyle;
namespace sui = shared::ui;

QColor labelColor(const QWidget& widget) {
  return sui::palette::foreground(sui::appearanceFor(sui::isDarkAppearance(widget)));
}

// The callback holds plain references, so `image` has to live as long as the subscription on
// `owner`; the callers pass an image that belongs to the owner.
void tintWithLabelColor(QWidget& owner, sui::ImageView& image) {
  sui::followAppearance(owner, [&owner, &image] { image.setTint(labelColor(owner)); });
}

sui::Label* label(int size, const QString& string, bool wrapping, bool centred, QWidget* parent) {
  auto* view = new sui::Label(parent);
  sui::composedStyle(L::plain(), L::font(sui::font(QStringLiteral("Overpass"), size)), L::text(string))(*view);
  if (wrapping) L::wrapping()(*view);
  if (centred) L::alignment(Qt::AlignHCenter | Qt::AlignTop)(*view);
  return view;
}

sui::TextButton* link(const QString& string, std::function<void()> action, QWidget* parent) {
  namespace T = sui::TextButtonStyle;
  auto* button = new sui::TextButton(parent);
  sui::composedStyle(T::font(sui::font(QStringLiteral("Overpass"), 13)), T::text(string), T::textColor(linkColor()))(
      *button);
  // Inside a button a label would paint in the button-text role; the link colour is its own.
  button->label().setForegroundRole(QPalette::WindowText);
  // The button is also the connection's context, so the connection ends with it. An empty `action`
  // would throw std::bad_function_call on click.
  QObject::connect(button, &QAbstractButton::clicked, button, [action = std::move(action)] { action(); });
  return button;
}

ui::ImageTextButton* imageTextButton(const QString& title, const QImage& image, std::function<void()> action,
                                     QWidget* parent) {
  namespace IT = ui::ImageTextButtonStyle;
  auto* button = new ui::ImageTextButton(parent);
  sui::composedStyle(IT::font(sui::font(QStringLiteral("Overpass"), 15)),
                     IT::color(perAppearance(grey(238), grey(68))), IT::selectionColor(perAppearance(grey(221), grey(102))),
                     IT::layout(), IT::text(title), IT::image(image))(*button);
  tintWithLabelColor(*button, button->imageView());
  QObject::connect(button, &QAbstractButton::clicked, button, [action = std::move(action)] { action(); });
  return button;
}

// Tries the widget's own height-for-width, then its layout's, and last the size hint, which
// ignores `width`.
int heightFor(const QWidget& widget, int width) {
  if (widget.hasHeightForWidth()) return widget.heightForWidth(width);
  if (widget.layout() != nullptr && widget.layout()->hasHeightForWidth()) return widget.layout()->totalHeightForWidth(width);
  return widget.sizeHint().height();
}

void placeCentred(QWidget& widget, QPoint centre) {
  const QSize size = widget.sizeHint();
  widget.setGeometry(centre.x() - size.width() / 2, centre.y() - size.height() / 2, size.width(), size.height());
}

void rearrange(sui::StackView& stack, QWidget& owner, const std::vector<QWidget*>& views) {
  // The loop walks its own copy, so removing views cannot disturb the iteration.
  for (QWidget* view : std::vector<QWidget*>(stack.arrangedSubviews())) {
    stack.removeArrangedSubview(view);
    view->setParent(&owner);
    // Hidden explicitly because setParent returns early, without hiding, when `owner` is already
    // the parent. Views absent from `views` stay hidden children of `owner`.
    view->hide();
  }
  for (QWidget* view : views) {
    stack.addArrangedSubview(view);
    view->show();
  }
}

void placeStackBelow(sui::StackView& stack, const QWidget& owner, int top) {
  int width = 0;
  for (QWidget* view : stack.arrangedSubviews()) width = std::max(width, view->sizeHint().width());
  // Leaves at least 8 pixels on either side: with an owner 400 wide and a widest hint of 500, the
  // width is 384 and the left edge 8.
  width = std::min(width, std::max(0, owner.width() - 16));
  for (QWidget* view : stack.arrangedSubviews()) {
    if (auto* label = dynamic_cast<sui::Label*>(view)) label->setFixedWidth(width);
  }
  // The height read next must reflect the label widths just fixed.
  stack.layout()->activate();
  const int height = std::min(heightFor(stack, width), std::max(0, owner.height() - top));
  stack.setGeometry((owner.width() - width) / 2, top, width, height);
}

// The outer optional is empty without a report; the inner one is empty when a report is open in a
// mode other than error.
std::optional<std::optional<std::string>> observedErrorReport(const std::optional<services::ErrorReportState>& report) {
  if (!report) return std::nullopt;
  if (const auto* error = std::get_if<architecture::Case<"error", shared::RuntimeError>>(&report->mode)) {
    return std::optional<std::string>(error->value.localizedDescription());
  }
  return std::optional<std::string>();
}

void RootView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  if (onResize) onResize();
}

void installWindowBackground(QWidget& root, QWidget& background, std::weak_ptr<bool> alive) {
  background.setParent(&root);
  background.lower();
  sui::layerBackgroundColor(windowBackground(sui::isDarkAppearance(root)))(background);
  QPointer<QWidget> weak(&background);
  sui::observeAppearanceUpdated(root, [weak, alive = std::move(alive)](const sui::Notification& note) {
    // The notification can arrive after the owner of `alive` or the background itself is gone.
    if (alive.expired() || !weak) return;
    const auto name = sui::appearanceName(note);
    // A missing or unknown name leaves the present colour in place.
    if (!name || !sui::isKnownAppearanceName(*name)) return;
    sui::layerBackgroundColor(windowBackground(sui::isDark(name)))(*weak);
  });
}

ScreenView::ScreenView(QWidget* parent) : QWidget(parent) { sui::baseViewStyle()(*this); }

// Accepting the press stops Qt from passing it on to the parent widget.
void ScreenView::mousePressEvent(QMouseEvent* event) { event->accept(); }

void ScreenView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  layOut();
}

}  // namespace app::profiles::add::kit
