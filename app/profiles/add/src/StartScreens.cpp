// The add-profile window's fixed screens: the start, the register-new-profile instructions, the
// import choice and the generic error.
#include <algorithm>
#include <memory>
#include <optional>

#include <QCoreApplication>
#include <QLayout>
#include <QResizeEvent>

#include "app/profiles/add/AddProfileScreens.h"
#include "shared/ui/Fonts.h"
#include "shared/ui/Images.h"

namespace app::profiles::add {

namespace {
namespace sui = shared::ui;
namespace LB = ui::ListButtonStyle;
namespace DB = ui::DisplayButtonStyle;
using ui::LocalizedString;

// Both distances are in pixels: the headline starts kTitleTop below the screen's upper edge, and
// the tiles start kGap below the headline's measured bottom, so a headline that wraps pushes them
// down.
constexpr int kTitleTop = 72;
constexpr int kGap = 40;

// Used when a tile is built and again by ImportChoiceView::render, which must restore exactly
// these colours when the camera becomes available.
sui::AppearanceColorFunction tileBackground() { return kit::perAppearance(kit::grey(238), kit::grey(68)); }
sui::AppearanceColorFunction tileHighlight() {
  return kit::perAppearance(QColor(211, 225, 255), QColor(37, 70, 140));
}
// For the button's appearance, again after each appearance switch.
QColor descriptionColor(const QWidget& widget) { return sui::isDarkAppearance(widget) ? kit::grey(170) : kit::grey(127); }
// The description is captured by reference and belongs to the button, so the two go away together.
void followDescriptionColor(QWidget& button, sui::Label& description) {
  sui::followAppearance(button, [&button, &description] { description.setTextColor(descriptionColor(button)); });
}

// Makes a complete tile: styles and texts first, then the two appearance subscriptions for image
// and description, then the click. Nothing about it changes later except its colours.
ui::ListButton* listButton(const QImage& image, const QString& title, const QString& description,
                           std::function<void()> action, QWidget* parent) {
  auto* button = new ui::ListButton(parent);
  sui::composedStyle(LB::text1Font(sui::font(QStringLiteral("Overpass"), 15)),
                     LB::text2Font(sui::font(QStringLiteral("Overpass"), 13)), LB::color(tileBackground()),
                     LB::selectionColor(tileHighlight()), LB::layout(), LB::image(image), LB::text1(title),
                     LB::text2(description))(*button);
  kit::tintWithLabelColor(*button, button->imageView());
  followDescriptionColor(*button, button->text2());
  QObject::connect(button, &QAbstractButton::clicked, button, [action = std::move(action)] { action(); });
  return button;
}

// Leaves out image, texts, image tint and click action, which the caller must add.
// ImportChoiceView needs that split because its scan tile changes them with the camera status.
ui::DisplayButton* displayButton(QWidget* parent) {
  auto* button = new ui::DisplayButton(parent);
  sui::composedStyle(DB::text1Font(sui::font(QStringLiteral("Overpass"), 15)),
                     DB::text2Font(sui::font(QStringLiteral("Overpass"), 13)), DB::layout(), DB::color(tileBackground()),
                     DB::selectionColor(tileHighlight()))(*button);
  followDescriptionColor(*button, button->text2());
  return button;
}

// A label as wide as `width`, at `top`, centred in `parentWidth`; returns its bottom edge.
int placeLabel(sui::Label& label, int parentWidth, int width, int top) {
  // The height of wrapped text depends on the width, so it is measured at the width the label is
  // about to get. A label 40 high placed at top 72 returns 112.
  const int height = kit::heightFor(label, width);
  label.setGeometry((parentWidth - width) / 2, top, width, height);
  return top + height;
}

// Gives every label of a stack the stack's width, so it wraps there, then places the stack at its
// natural height centred on `centre`.
void placeStack(sui::StackView& stack, int width, QPoint centre) {
  // Views that are not labels keep their own size, such as the button row of the error screen.
  for (QWidget* view : stack.arrangedSubviews()) {
    if (auto* label = dynamic_cast<sui::Label*>(view)) label->setFixedWidth(width);
  }
  // Without this the layout could still answer with heights computed for the earlier label widths.
  stack.layout()->activate();
  const int height = kit::heightFor(stack, width);
  // Integer halves are used: a width of 500 and a height of 200 around (500, 350) give a left edge
  // of 250 and a top of 250.
  stack.setGeometry(centre.x() - width / 2, centre.y() - height / 2, width, height);
}

}  // namespace

// The start screen.

AddProfileView::AddProfileView(AddProfileStore store, QWidget* parent)
    : kit::ScreenView(parent), store_(std::move(store)) {
  titleLabel_ = kit::label(18, kit::text(LocalizedString::addCredentialOptionsTitle()), true, true, this);
  // Both tiles are children of this view, so their handlers can use `this` and store_. A click
  // only sends an action; the view does not switch screens itself.
  registerButton_ = listButton(sui::idCardImage(), kit::text(LocalizedString::emptyCredentialViewRegisterTitle()),
                               kit::text(LocalizedString::emptyCredentialViewRegisterDescription()),
                               [this] { store_.send(AddProfileAction::goToScreen(Screen::registerNewProfile())); }, this);
  importButton_ = listButton(sui::qrCodeScanImage(), kit::text(LocalizedString::emptyCredentialViewImportTitle()),
                             kit::text(LocalizedString::emptyCredentialViewImportDescription()),
                             [this] { store_.send(AddProfileAction::goToScreen(Screen::importChoice())); }, this);
}

// Stacks the two tiles under the title in a centred column half as wide as the view. For a width
// of 1000 the column runs from 250 to 750; if the title ends at 100 and the first tile is 80 high,
// the tiles start at 140 and 236.
void AddProfileView::layOut() {
  const int titleBottom = placeLabel(*titleLabel_, width(), width(), kTitleTop);
  const int half = width() / 2;
  const int left = (width() - half) / 2;
  const int registerHeight = kit::heightFor(*registerButton_, half);
  const int top = titleBottom + kGap;
  registerButton_->setGeometry(left, top, half, registerHeight);
  importButton_->setGeometry(left, top + registerHeight + 16, half, kit::heightFor(*importButton_, half));
}

// The register-new-profile screen.

namespace {

// The envelope picture above the two description texts, as wide as its owner makes it.
class RegisterNewProfileInstructionView : public QWidget {
 public:
  explicit RegisterNewProfileInstructionView(QWidget* parent) : QWidget(parent) {
    sui::baseViewStyle()(*this);
    envelope_ = new sui::ImageView(this);
    const QImage image = sui::envelopeOpenImage();
    sui::composedStyle(sui::aspectFitImageStyle(), sui::image(image))(*envelope_);
    kit::tintWithLabelColor(*this, *envelope_);
    // Height over width, so an image of 100 by 80 gives 0.8. An image that failed to load has
    // width 0 and falls back to a square instead of dividing by zero.
    aspect_ = image.width() > 0 ? qreal(image.height()) / image.width() : 1.0;
    description_ = kit::label(15, kit::text(LocalizedString::registerNewCredentialDescription()), true, false, this);
    subText_ = kit::label(15, kit::text(LocalizedString::registerNewCredentialDescriptionSubText()), true, false, this);
    shared::ui::LabelStyle::textColor(kit::grey(142))(*subText_);
  }

  // Lends out the picture, which stays a child of this widget.
  QWidget& envelope() { return *envelope_; }

  // The height at `width`: the picture's half above the centre line, the texts below it.
  int heightAt(int width) const {
    // The block is split at its middle, so the taller half decides and is doubled. At width 420
    // with texts 30 and 20 high, the lower half needs 16 + 30 + 8 + 20 = 74; a picture of aspect
    // 0.8 needs 67, so the result is 148. The 16 and 8 must match the offsets in resizeEvent, or
    // the texts no longer fit.
    const int texts = 16 + kit::heightFor(*description_, width) + 8 + kit::heightFor(*subText_, width);
    const int picture = static_cast<int>(0.2 * width * aspect_);
    return 2 * std::max(texts, picture);
  }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QWidget::resizeEvent(event);
    const int w = width();
    // Everything hangs on this middle line. Continuing with 420 by 148, the line is at 74, the
    // picture is 84 by 67 and sits at top 3, centred in the upper half, while the description
    // starts at 90.
    const int centre = height() / 2;
    const int imageWidth = static_cast<int>(0.2 * w);
    const int imageHeight = static_cast<int>(imageWidth * aspect_);
    envelope_->setGeometry((w - imageWidth) / 2, (centre - imageHeight) / 2, imageWidth, imageHeight);
    const int descriptionBottom = placeLabel(*description_, w, w, centre + 16);
    placeLabel(*subText_, w, w, descriptionBottom + 8);
  }

 private:
  sui::ImageView* envelope_;
  sui::Label* description_;
  sui::Label* subText_;
  qreal aspect_ = 1.0;
};

}  // namespace

RegisterNewProfileView::RegisterNewProfileView(QWidget* parent) : kit::ScreenView(parent) {
  auto* instruction = new RegisterNewProfileInstructionView(this);
  // Kept as the base type because the concrete class is local to this file. layOut casts it back
  // without a check, so no other kind of widget may be stored here.
  instructionView_ = instruction;
  envelopeView_ = &instruction->envelope();
  headline_ = kit::label(18, kit::text(LocalizedString::registerNewCredentialCallToAction()), false, true, this);
}

void RegisterNewProfileView::layOut() {
  // The bottom edge is ignored here: the instruction block is centred in the whole screen and does
  // not move with the headline.
  placeLabel(*headline_, width(), width(), kTitleTop);
  // The block's width follows the screen's height.
  auto& instruction = static_cast<RegisterNewProfileInstructionView&>(*instructionView_);
  // A screen 700 high gives a block 420 wide. heightAt has to be asked with this same width, since
  // both the texts and the picture scale with it.
  const int blockWidth = static_cast<int>(0.6 * height());
  const int blockHeight = instruction.heightAt(blockWidth);
  instruction.setGeometry((width() - blockWidth) / 2, (height() - blockHeight) / 2, blockWidth, blockHeight);
}

// The import choice.

ImportChoiceView::ImportChoiceView(AddProfileStore store, QWidget* parent)
    : kit::ScreenView(parent), scanDisplayButton_(displayButton(this)), store_(std::move(store)) {
  headline_ = kit::label(18, kit::text(LocalizedString::addCredentialFlowImportTypeSelectionCallToAction()), false,
                         true, this);
  // These are the texts and image for a usable camera. They stand until the first state from the
  // store reaches render, which may replace them.
  sui::composedStyle(DB::image(sui::qrCodeScanImage()),
                     DB::text1(kit::text(LocalizedString::addCredentialFlowImportTypeSelectionCameraCallToAction())),
                     DB::text2(kit::text(LocalizedString::addCredentialFlowImportTypeSelectionCameraButtonText())))(
      *scanDisplayButton_);
  connect(scanDisplayButton_, &QAbstractButton::clicked, this,
          [this] { store_.send(AddProfileAction::goToScreen(Screen::import(Mode::camera(CameraModeState{})))); });
  // The keyboard tile does not depend on the camera, so it is set up once here and render leaves
  // it alone.
  keyboardDisplayButton_ = displayButton(this);
  sui::composedStyle(DB::image(sui::keyboardImage()),
                     DB::text1(kit::text(LocalizedString::addCredentialFlowImportTypeSelectionKeyboardCallToAction())),
                     DB::text2(kit::text(LocalizedString::addCredentialFlowImportTypeSelectionKeyboardButtonText())))(
      *keyboardDisplayButton_);
  connect(keyboardDisplayButton_, &QAbstractButton::clicked, this,
          [this] { store_.send(AddProfileAction::goToScreen(Screen::import(Mode::code(CodeModeState{})))); });
  // Only this tile uses the tint helper. The scan tile gets its tint from render, because a
  // missing camera greys it out and a second subscription would paint over that grey.
  kit::tintWithLabelColor(*keyboardDisplayButton_, keyboardDisplayButton_->imageView());
  // The store's callback can outlive the view, so it checks a guarded pointer before drawing.
  QPointer<ImportChoiceView> weak(this);
  // Shared by the store callback, which writes the last status, and the appearance callback, which
  // draws it again. It is empty until a state arrives, and an appearance callback before that
  // draws nothing.
  auto shown = std::make_shared<std::optional<CameraStatus>>();
  store_.subscribe([weak, shown](const AddProfileState& state) {
        if (!weak) return;
        *shown = state.cameraStatus;
        weak->render(state.cameraStatus);
      })
      ->store(subscriptions_);
  // The scan tile's heading and image take the label colour when the camera is there: drawn again
  // after each appearance switch, for the status last shown.
  sui::followAppearance(*this, [this, shown] {
    if (*shown) render(**shown);
  });
}

void ImportChoiceView::render(CameraStatus status) {
  // Only notAvailable disables the tile. With a denied or undetermined status it stays clickable
  // and leads on to the scan screen, where access is requested.
  const bool unavailable = status == CameraStatus::notAvailable;
  const QColor headingColour = unavailable ? kit::grey(128) : kit::labelColor(*this);
  // Each property that differs is written for both outcomes, so a tile that was disabled returns
  // fully to normal on the next status. When disabled, the resting and selection colours are the
  // same, so a press shows no highlight.
  sui::composedStyle(
      DB::text1(kit::text(unavailable ? LocalizedString::addCredentialFlowImportTypeSelectionCameraUnavailableButtonTextHeading()
                                      : LocalizedString::addCredentialFlowImportTypeSelectionCameraCallToAction())),
      DB::text2(kit::text(unavailable
                              ? LocalizedString::addCredentialFlowImportTypeSelectionCameraUnavailableButtonTextDescription()
                              : LocalizedString::addCredentialFlowImportTypeSelectionCameraButtonText())),
      DB::color(unavailable ? kit::perAppearance(kit::grey(247), kit::grey(51)) : tileBackground()),
      DB::selectionColor(unavailable ? kit::perAppearance(kit::grey(247), kit::grey(51)) : tileHighlight()),
      DB::text1Color(headingColour), DB::imageTint(headingColour),
      DB::image(unavailable ? sui::accessDeniedImage() : sui::qrCodeScanImage()), DB::enabled(!unavailable))(
      *scanDisplayButton_);
  // New texts may need more lines: the tile places them again at its size.
  QResizeEvent relayout(scanDisplayButton_->size(), scanDisplayButton_->size());
  // The tile's size has not changed, so Qt would send no resize event by itself. sendEvent handles
  // the event before it returns, which is why it can live on the stack.
  QCoreApplication::sendEvent(scanDisplayButton_, &relayout);
}

// Places the two tiles side by side in the centred middle half, with 16 pixels of inset and 16
// between them. For a width of 1000 the container is 250 to 750; the scan tile takes 266 to 492
// and the keyboard tile 508 to 734, both 226 wide. The clamps keep very narrow windows from
// producing negative widths: at 60 the scan width would be -9 and becomes 0.
void ImportChoiceView::layOut() {
  const int headlineBottom = placeLabel(*headline_, width(), width(), kTitleTop);
  const int half = width() / 2;
  const int containerLeft = (width() - half) / 2;
  const int centre = width() / 2;
  const int top = headlineBottom + kGap;
  const int scanLeft = containerLeft + 16;
  const int scanWidth = std::max(0, centre - 8 - scanLeft);
  const int keyboardLeft = centre + 8;
  const int keyboardWidth = std::max(0, containerLeft + half - 16 - keyboardLeft);
  // The keyboard tile's texts are fixed, so its height serves both tiles. They stay level and do
  // not jump when render changes the scan tile's texts.
  const int height = kit::heightFor(*keyboardDisplayButton_, keyboardWidth);
  scanDisplayButton_->setGeometry(scanLeft, top, scanWidth, height);
  keyboardDisplayButton_->setGeometry(keyboardLeft, top, keyboardWidth, height);
}

// The generic error.

GenericErrorView::GenericErrorView(AddProfileStore store, QWidget* parent)
    : kit::ScreenView(parent), stackView_(new sui::StackView(this)), store_(std::move(store)) {
  sui::composedStyle(sui::verticalStackViewStyle(), sui::stackViewSpacing(16))(*stackView_);
  stackView_->addArrangedSubview(
      kit::label(18, kit::text(LocalizedString::registrationFailureUnableToRegisterCredential()), true, true));
  stackView_->addArrangedSubview(kit::label(15, kit::text(LocalizedString::registrationFailureTryAgain()), true, false));
  stackView_->addArrangedSubview(
      kit::label(15, kit::text(LocalizedString::registrationFailureSubmitFeedback()), true, false));
  auto* row = new QWidget;
  auto* rowLayout = new QHBoxLayout(row);
  rowLayout->setContentsMargins(0, 0, 0, 0);
  rowLayout->setSpacing(8);
  // The reducer acts on this action only while the generic error screen is shown, and takes the
  // error to report from that screen's state.
  reportButton_ = kit::imageTextButton(kit::text(LocalizedString::registrationFailureSendErrorReport()),
                                       sui::planeSmallImage(), [this] {
                                         store_.send(AddProfileAction::make<"openErrorReportViewControllerFromGenericError">());
                                       });
  // Sends the same action that the window's close button leads to, so both ways out do the same
  // cleaning up.
  homeButton_ = kit::imageTextButton(kit::text(LocalizedString::registrationReturnHome()), sui::homeSmallImage(),
                                     [this] { store_.send(AddProfileAction::make<"cleanUpAndClose">()); });
  rowLayout->addWidget(reportButton_);
  rowLayout->addWidget(homeButton_);
  // Fixes the row at its natural size, so the stack cannot stretch it to the label width. It must
  // follow the two addWidget calls, or the hint would not count the buttons.
  row->setFixedSize(rowLayout->sizeHint());
  stackView_->addArrangedSubview(row);
}

// The labels wrap at half the screen's width, and the whole stack is centred again after a resize.
void GenericErrorView::layOut() { placeStack(*stackView_, width() / 2, rect().center()); }

}  // namespace app::profiles::add
