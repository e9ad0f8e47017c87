/*
 * Shows the profile's logo and name, with a link under the name and two buttons along the bottom.
 * Each state from the store reaches update, which rebuilds the middle part only when the name or
 * logo differs from what shown_ remembers. Clicks, and the fact that the view was shown, go to the
 * store as actions. The buttons are made once in setUpViews, before the subscription starts, while
 * the link is replaced with the content, so aboutLink_ has to be set again after each rebuild.
 */
#include "app/profiles/card/ProfileInfoView.h"

#include <QCoreApplication>
#include <QLayout>
#include <QPointer>

#include "CardStateReading.h"
#include "app/ui/Buttons.h"
#include "app/ui/Containers.h"
#include "app/ui/LocalizedString.h"
#include "app/ui/Popover.h"
#include "shared/ui/Appearance.h"
#include "shared/ui/Button.h"
#include "shared/ui/Fonts.h"
#include "shared/ui/Images.h"
#include "shared/ui/Metrics.h"
#include "shared/ui/TextControls.h"

namespace app::profiles::card {

namespace {
namespace L = shared::ui::LabelStyle;
namespace IT = app::ui::ImageTextButtonStyle;
namespace TB = shared::ui::TextButtonStyle;
using app::ui::LocalizedString;
using namespace shared::ui::Spacing;

constexpr int kLogoSide = 64;

QString qs(const std::string& text) { return QString::fromStdString(text); }

// Handed to the button style as a function, so the grey is chosen from the appearance it is called
// with: 68 for dark, 238 for every other.
QColor selectionGrey(shared::ui::Appearance appearance) {
  return appearance == shared::ui::Appearance::dark ? QColor(68, 68, 68) : QColor(238, 238, 238);
}

void styleBottomButton(app::ui::ImageTextButton& button, const QImage& image, const std::string& title) {
  shared::ui::composedStyle(IT::font(shared::ui::font(QStringLiteral("Overpass"), 13)), IT::image(image),
                            IT::text(qs(title)), IT::selectionColor(selectionGrey), IT::layout())(button);
  // The callback holds the button by reference and is tied to that same button, which therefore
  // has to stay alive while it is followed.
  shared::ui::followAppearance(button, [&button] { button.imageView().setTint(button.palette().color(QPalette::WindowText)); });
}

// The name, wrapped and centred, with the about link under it.
class NameHolder : public QWidget {
 public:
  NameHolder(const std::string& name, std::function<void()> onAbout)
      : name_(new shared::ui::Label(this)), about_(new shared::ui::TextButton(this)) {
    shared::ui::baseViewStyle()(*this);
    shared::ui::composedStyle(L::plain(), L::font(shared::ui::font(QStringLiteral("Overpass"), 18)), L::wrapping(),
                              L::alignment(Qt::AlignHCenter | Qt::AlignTop), L::text(qs(name)))(*name_);
    shared::ui::composedStyle(TB::baseStyle(), TB::font(shared::ui::font(QStringLiteral("Overpass"), 13)),
                              TB::textColor(QColor(29, 136, 236)),
                              TB::text(qs(LocalizedString::credentialCardAboutThisCredentialCallToAction().text())))(*about_);
    QObject::connect(about_, &QAbstractButton::clicked, this, std::move(onAbout));
  }

  shared::ui::Label& name() { return *name_; }
  shared::ui::TextButton& about() { return *about_; }

  bool hasHeightForWidth() const override { return true; }
  // Only the name wraps, so only it depends on the width; the link counts with its one fixed
  // height. A name 46 high and a link 16 high give 62 plus spacing8.
  int heightForWidth(int width) const override {
    return name_->heightForWidth(width) + spacing8 + about_->sizeHint().height();
  }
  QSize sizeHint() const override { return {328, heightForWidth(328)}; }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QWidget::resizeEvent(event);
    const int nameHeight = name_->heightForWidth(width());
    name_->setGeometry(0, 0, width(), nameHeight);
    const QSize about = about_->sizeHint();
    // The cap keeps a long link inside the holder: at width 300 a link of 120 starts at 90, while
    // one of 400 is cut to 300 and starts at 0 instead of at a negative position.
    const int aboutWidth = std::min(about.width(), width());
    about_->setGeometry((width() - aboutWidth) / 2, nameHeight + spacing8, aboutWidth, about.height());
  }

 private:
  shared::ui::Label* name_;
  shared::ui::TextButton* about_;
};

}  // namespace

ProfileInfoView::ProfileInfoView(architecture::Store<CardState, CardAction> store, QWidget* parent)
    : QWidget(parent),
      stackView_(new shared::ui::StackView),
      setUpOtherDevicesButton_(new app::ui::ImageTextButton(this)),
      setUpPopover_(std::make_unique<app::ui::Popover>(qs(LocalizedString::popoverSetUpTitle().text()),
                                                       qs(LocalizedString::popoverSetUpBody().text()))),
      store_(std::move(store)) {
  shared::ui::baseViewStyle()(*this);
  setUpViews();
  QPointer<ProfileInfoView> weak(this);
  store_.subscribe([weak](const CardState& state) {
        // The profile is part of every state, so update runs whichever screen the state shows.
        if (!weak.isNull()) weak->update(state.profile);
      })
      ->store(subscriptions_);
}

// Defined here, where Popover.h is included, because destroying the unique_ptr needs the complete
// Popover type.
ProfileInfoView::~ProfileInfoView() = default;

void ProfileInfoView::setUpViews() {
  styleBottomButton(*setUpOtherDevicesButton_, shared::ui::phoneLaptopImage(),
                    LocalizedString::credentialCardSetUpOtherDevicesCallToAction().text());
  connect(setUpOtherDevicesButton_, &QAbstractButton::clicked, this, [this] { store_.send(goToExportLoading()); });
  removeButton_ = new app::ui::ImageTextButton(this);
  styleBottomButton(*removeButton_, shared::ui::trashImage(), LocalizedString::credentialCardRemoveCredentialCallToAction().text());
  // This only asks: the deletion itself waits for a separate confirming action.
  connect(removeButton_, &QAbstractButton::clicked, this, [this] { store_.send(askToDeleteProfileAction()); });

  contentArea_ = new QWidget(this);
  shared::ui::baseViewStyle()(*contentArea_);
  stackView_->setParent(contentArea_);
  shared::ui::verticalStackViewStyle()(*stackView_);
  stackView_->setSpacing(spacing16);
  // layOut reads both buttons, the content area and the stack, so it can run only once all of them
  // exist.
  layOut();
}

void ProfileInfoView::update(const platform::nexal::Profile& profile) {
  // The store delivers a state after every action of the app; content built from the same name
  // and logo would look exactly the same, so only a change rebuilds it.
  if (shown_ && shown_->name == profile.name && shown_->logoURL == profile.logoURL) {
    keepTabOrder();
    return;
  }
  // Empty until the first state arrives, so the first call always builds the content.
  shown_ = Shown{profile.name, profile.logoURL};
  app::ui::removeAllArrangedSubviews(*stackView_);
  auto* logo = new shared::ui::ImageView;
  shared::ui::composedStyle(shared::ui::aspectFitImageStyle(),
                            shared::ui::remoteImage(qs(profile.logoURL), shared::ui::fallbackProfileIcon()))(*logo);
  // Fixed in both directions, so the size of the loaded picture does not move the name below it.
  logo->setFixedSize(kLogoSide, kLogoSide);
  stackView_->addArrangedSubview(logo);
  QPointer<ProfileInfoView> weak(this);
  // The click goes through a weak pointer, so it does nothing once the view is gone.
  auto* holder = new NameHolder(profile.name, [weak] {
    if (!weak.isNull()) weak->store_.send(goToHalvexLoading());
  });
  stackView_->addArrangedSubview(holder);
  // The link is the one button NameHolder creates, so a search by type finds it.
  aboutLink_ = holder->findChild<QAbstractButton*>();
  keepTabOrder();
  // New content can need another height without the view being resized, so it is placed here.
  layOut();
}

// The link is made anew with the content, and the view may have moved into another window since:
// keep Tab in reading order, the link before the two buttons along the bottom.
void ProfileInfoView::keepTabOrder() {
  // There is no link before the first content is built, and so no order to set.
  if (aboutLink_.isNull()) return;
  // Each call sets one step, and the second starts where the first ended: link, set-up button,
  // remove button.
  QWidget::setTabOrder(aboutLink_, setUpOtherDevicesButton_);
  QWidget::setTabOrder(setUpOtherDevicesButton_, removeButton_);
}

// Runs each time the view is shown, not just the first time, so the action can be sent more than
// once.
void ProfileInfoView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  notifySetUpButtonDisplayed();
}

// Queued on the application object, so the action is sent from the event loop after showEvent has
// returned. With the view as context, Qt would drop the call when the view is destroyed.
void ProfileInfoView::notifySetUpButtonDisplayed() {
  // The store is held by the queued call, so the action is sent even if the view goes first.
  QMetaObject::invokeMethod(
      QCoreApplication::instance(), [store = store_] { store.send(setUpOtherDevicesButtonDidDisplayAction()); },
      Qt::QueuedConnection);
}

void ProfileInfoView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  layOut();
}

// Works upwards from the bottom edge: first the buttons, both as high as the taller one, then the
// content in the space left above them.
void ProfileInfoView::layOut() {
  const QSize setUp = setUpOtherDevicesButton_->sizeHint();
  const QSize remove = removeButton_->sizeHint();
  const int buttonHeight = std::max(setUp.height(), remove.height());
  const int buttonTop = height() - spacing8 - buttonHeight;
  // The remove button keeps its wish first. With 284 between the margins and a remove button
  // asking for 120, the set-up button gets at most 164: a wish of 200 is cut to that, one of 100
  // stays.
  const int setUpWidth = std::min(setUp.width(), std::max(0, width() - 2 * spacing8 - remove.width()));
  setUpOtherDevicesButton_->setGeometry(spacing8, buttonTop, setUpWidth, buttonHeight);
  const int removeLeft = spacing8 + setUpWidth;
  // Takes the rest up to the right margin, so it may be wider than it asked for.
  removeButton_->setGeometry(removeLeft, buttonTop, std::max(0, width() - spacing8 - removeLeft), buttonHeight);

  // spacing72 is taken off twice, once for the gap above the area and once for the gap between it
  // and the buttons.
  const QRect area(spacing8, spacing72, std::max(0, width() - 2 * spacing8),
                   std::max(0, buttonTop - spacing72 - spacing72));
  contentArea_->setGeometry(area);
  // The wrapped name makes the height depend on the width, so the stack is asked for its height at
  // the width it will really get.
  int stackHeight = stackView_->hasHeightForWidth() ? stackView_->heightForWidth(area.width()) : stackView_->sizeHint().height();
  stackHeight = std::min(stackHeight, area.height());
  // Centred after the cap: a stack of 120 in an area of 200 starts at 40, and one that fills the
  // area starts at 0.
  stackView_->setGeometry(0, (area.height() - stackHeight) / 2, area.width(), stackHeight);
  // The arrangement was rebuilt while the stack may be hidden: place its views now.
  stackView_->layout()->activate();
}

}  // namespace app::profiles::card
