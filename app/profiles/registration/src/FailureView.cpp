#include "app/profiles/registration/FailureView.h"

#include <QEvent>
#include <QLayout>
#include <QMouseEvent>
#include <QPointer>
#include <QResizeEvent>

#include <utility>

#include "app/credentials/core/TeskError.h"
#include "app/ui/Buttons.h"
#include "app/ui/Containers.h"
#include "app/ui/LocalizedString.h"
#include "shared/ui/Appearance.h"
#include "shared/ui/Fonts.h"
#include "shared/ui/Images.h"
#include "shared/ui/Metrics.h"
#include "shared/ui/StackView.h"
#include "shared/ui/Style.h"
#include "shared/ui/TextControls.h"

namespace app::profiles::registration {

namespace {

namespace L = shared::ui::LabelStyle;
namespace IT = app::ui::ImageTextButtonStyle;
using app::ui::LocalizedString;
using namespace shared::ui::Spacing;

QString qs(const std::string& text) { return QString::fromStdString(text); }

QFont overpass(int size) { return shared::ui::font(QStringLiteral("Overpass"), size); }

shared::ui::Label* titleLabel(const LocalizedString& text) {
  auto* label = new shared::ui::Label;
  shared::ui::composedStyle(L::plain(), L::font(overpass(18)), L::wrapping(), L::alignment(Qt::AlignHCenter | Qt::AlignTop),
                            L::text(qs(text.text())))(*label);
  return label;
}

// A wrapping line of the stack: as wide as its text on one line, and never wider than the stack,
// where it wraps. Centred in the stack, a short line sits under the title as the title does; a long
// one takes the whole width and its lines keep their leading alignment.
class WrappingLine : public shared::ui::Label {
 public:
  QSize sizeHint() const override {
    const QMargins margins = contentsMargins();
    const int oneLine = fontMetrics().boundingRect(QRect(0, 0, QWIDGETSIZE_MAX / 2, QWIDGETSIZE_MAX / 2), 0, text()).width();
    const int width = oneLine + margins.left() + margins.right() + 2 * margin() + 1;
    return {width, heightForWidth(width)};
  }
};

shared::ui::Label* wrappingLabel(const QString& text) {
  auto* label = new WrappingLine;
  shared::ui::composedStyle(L::plain(), L::font(overpass(15)), L::wrapping(), L::text(text))(*label);
  return label;
}

shared::ui::Label* wrappingLabel(const LocalizedString& text) { return wrappingLabel(qs(text.text())); }

app::ui::ImageTextButton* button(const QImage& image, const LocalizedString& title, QWidget* parent) {
  auto* b = new app::ui::ImageTextButton(parent);
  const auto background = [](shared::ui::Appearance appearance) {
    return appearance == shared::ui::Appearance::dark ? QColor(68, 68, 68) : QColor(238, 238, 238);
  };
  const auto selection = [](shared::ui::Appearance appearance) {
    return appearance == shared::ui::Appearance::dark ? QColor(102, 102, 102) : QColor(221, 221, 221);
  };
  shared::ui::composedStyle(IT::font(overpass(15)), IT::imageTint(b->palette().color(QPalette::WindowText)),
                            IT::image(image), IT::text(qs(title.text())), IT::color(background),
                            IT::selectionColor(selection), IT::layout())(*b);
  return b;
}

// The screen's buttons, one above the other with a stack spacing between them, each at its own
// width and all at the leading edge of a block as wide as the widest one. The block is centred
// in the stack's width (the labels above take the whole width to wrap in).
class ButtonColumn : public QWidget {
 public:
  explicit ButtonColumn(std::vector<app::ui::ImageTextButton*> buttons) : buttons_(std::move(buttons)) {
    shared::ui::baseViewStyle()(*this);
    for (auto* b : buttons_) b->setParent(this);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  }

  // Places the buttons after a layout pass: the widest sets the block's width, the others keep
  // their own.
  void balance() {
    const int block = blockWidth();
    int x = std::max(0, (width() - block) / 2);
    int y = 0;
    for (auto* b : buttons_) {
      const QSize hint = b->sizeHint();
      b->setGeometry(x, y, std::min(hint.width(), width()), hint.height());
      y += hint.height() + spacing16;
    }
  }

  int blockWidth() const {
    int widest = 0;
    for (auto* b : buttons_) widest = std::max(widest, b->sizeHint().width());
    return widest;
  }

  QSize sizeHint() const override {
    int height = 0;
    for (auto* b : buttons_) height += b->sizeHint().height();
    height += spacing16 * std::max(0, static_cast<int>(buttons_.size()) - 1);
    return {blockWidth(), height};
  }
  QSize minimumSizeHint() const override { return {0, sizeHint().height()}; }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QWidget::resizeEvent(event);
    balance();
  }

 private:
  std::vector<app::ui::ImageTextButton*> buttons_;
};

}  // namespace

FailureView::FailureView(Store store, QWidget* parent)
    : QWidget(parent), stackView_(new shared::ui::StackView), store_(std::move(store)) {
  shared::ui::baseViewStyle()(*this);
  stackView_->setParent(this);
  shared::ui::verticalStackViewStyle()(*stackView_);
  stackView_->setDistribution(shared::ui::StackView::Distribution::equalSpacing);
  // Every row takes the stack's width, so the labels wrap at it; the short lines and the buttons
  // centre themselves.
  stackView_->setAlignment(shared::ui::StackView::Alignment::fill);
  stackView_->setSpacing(spacing16);
  QPointer<FailureView> weak(this);
  store_.subscribe([weak](const RegisterProfileState& state) {
        if (weak.isNull()) return;
        if (const auto* failure = std::get_if<architecture::Case<"failure", RegisterProfileState::FailureMode>>(&state.screen)) {
          weak->render(failure->value);
        }
      })
      ->store(subscriptions_);
}

FailureView::~FailureView() = default;

void FailureView::didTapSubmitErrorButton() { store_.send(RegisterProfileAction::openErrorReportViewControllerForGeneralError()); }
void FailureView::didTapHomeButton() { store_.send(RegisterProfileAction::dismissViewController()); }
void FailureView::didTapCancelButton() { store_.send(RegisterProfileAction::dismissViewController()); }

void FailureView::render(const RegisterProfileState::FailureMode& mode) {
  // The same failure again would show the same content: it stays, and so do the keys on its
  // buttons. (The error report opening and closing over the screen are such states; a rebuilt
  // report button would not be there for the keys to come back to.)
  using Variant = RegisterProfileState::FailureMode::variant;
  if (shown_ && static_cast<const Variant&>(*shown_) == static_cast<const Variant&>(mode)) return;
  shown_ = mode;
  // The keys stay on the button they were on: its new copy takes them (home when the report
  // button is gone).
  const QWidget* focused = window()->focusWidget();
  const bool keysOnSubmit = focused != nullptr && focused == submitErrorButton_;
  const bool keysOnHome = focused != nullptr && focused == homeButton_;
  // Every rendering starts from an empty stack, so repeated states never pile up content.
  app::ui::removeAllArrangedSubviews(*stackView_);
  submitErrorButton_ = nullptr;
  homeButton_ = nullptr;
  QPointer<FailureView> weak(this);
  auto connectTap = [weak](app::ui::ImageTextButton* b, void (FailureView::*method)()) {
    QObject::connect(b, &QAbstractButton::clicked, b, [weak, method] {
      if (!weak.isNull()) (weak.data()->*method)();
    });
  };
  if (const auto* general = std::get_if<architecture::Case<"generalError", credentials::core::TeskError>>(&mode)) {
    stackView_->addArrangedSubview(titleLabel(LocalizedString::registrationFailureUnableToRegisterCredential()));
    // Trying again does not help while local authentication cannot run: the reason says what does.
    const bool unavailable = general->value.name == credentials::core::kLocalAuthenticationUnavailable;
    stackView_->addArrangedSubview(wrappingLabel(unavailable ? credentials::core::structuredErrorMessage(general->value)
                                                             : LocalizedString::registrationFailureTryAgain()));
    stackView_->addArrangedSubview(wrappingLabel(LocalizedString::registrationFailureSubmitFeedback()));
    submitErrorButton_ = button(shared::ui::planeSmallImage(), LocalizedString::registrationFailureSendErrorReport(), nullptr);
    homeButton_ = button(shared::ui::homeSmallImage(), LocalizedString::registrationReturnHome(), nullptr);
    connectTap(submitErrorButton_, &FailureView::didTapSubmitErrorButton);
    connectTap(homeButton_, &FailureView::didTapHomeButton);
    auto* pair = new ButtonColumn({submitErrorButton_, homeButton_});
    stackView_->addArrangedSubview(pair);
    QPointer<ButtonColumn> weakPair(pair);
    onLayout_ = [weakPair] {
      if (!weakPair.isNull()) weakPair->balance();
    };
  } else {
    stackView_->addArrangedSubview(titleLabel(LocalizedString::registrationLinkInvalidTitle()));
    stackView_->addArrangedSubview(wrappingLabel(LocalizedString::registrationLinkInvalidSorryMessage()));
    stackView_->addArrangedSubview(wrappingLabel(LocalizedString::registrationLinkInvalidAnotherDeviceMessage()));
    stackView_->addArrangedSubview(wrappingLabel(LocalizedString::registrationLinkInvalidContactAdmin()));
    homeButton_ = button(shared::ui::homeSmallImage(), LocalizedString::registrationReturnHome(), nullptr);
    connectTap(homeButton_, &FailureView::didTapHomeButton);
    stackView_->addArrangedSubview(new ButtonColumn({homeButton_}));
  }
  for (QWidget* row : stackView_->arrangedSubviews()) {
    if (dynamic_cast<WrappingLine*>(row) != nullptr) stackView_->layout()->setAlignment(row, Qt::AlignHCenter);
  }
  layOut();
  if (keysOnSubmit && submitErrorButton_ != nullptr) {
    submitErrorButton_->setFocus(Qt::OtherFocusReason);
  } else if ((keysOnSubmit || keysOnHome) && homeButton_ != nullptr) {
    homeButton_->setFocus(Qt::OtherFocusReason);
  }
}

void FailureView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  layOut();
}

void FailureView::mousePressEvent(QMouseEvent* event) { event->accept(); }

void FailureView::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::PaletteChange && shown_) {
    const RegisterProfileState::FailureMode mode = *std::exchange(shown_, std::nullopt);
    render(mode);
  }
}

// The stack is half the view's width, centred both ways, and never taller than the view.
void FailureView::layOut() {
  const int width = this->width() / 2;
  int height = stackView_->hasHeightForWidth() ? stackView_->heightForWidth(width) : stackView_->sizeHint().height();
  height = std::min(height, this->height());
  stackView_->setGeometry((this->width() - width) / 2, (this->height() - height) / 2, width, height);
  stackView_->layout()->activate();
  if (onLayout_) onLayout_();
}

}  // namespace app::profiles::registration
