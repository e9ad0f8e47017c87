// The QR-scanning screen.
#include <algorithm>

#include <QLayout>

#include "app/profiles/add/AddProfileScreens.h"
#include "app/profiles/camera/ViewFinder.h"
#include "shared/ui/Fonts.h"
#include "shared/ui/Images.h"

namespace app::profiles::add {

namespace {
namespace sui = shared::ui;
namespace DB = ui::DisplayButtonStyle;
using ui::LocalizedString;

// The view finder, the access notice and the camera preview all share one square of this side.
constexpr int kViewFinderSide = 200;

// Null whenever the flow is not on the camera import screen.
const CameraModeState* cameraMode(const AddProfileState& state) { return importMode<"camera", CameraModeState>(state); }
}  // namespace

ScanQRCodeView::ScanQRCodeView(AddProfileStore store, QWidget* parent)
    : kit::ScreenView(parent),
      viewFinderView_(new camera::ViewFinderView(this)),
      stackView_(new sui::StackView(this)),
      accessDeniedView_(new ui::DisplayButton(this)),
      callToActionLabel_(kit::label(18, kit::text(LocalizedString::scanQRCodeCallToAction()), false, true)),
      activityIndicator_(new sui::ActivityIndicator(this)),
      cameraSettingsLinkTextButton_(nullptr),
      codeInputLinkTextButton_(nullptr),
      infoLabel_(kit::label(15, kit::text(LocalizedString::importModeInfoText()), true, true, this)),
      errorLabel_(kit::label(15, QString(), true, true, this)),
      store_(std::move(store)),
      header_(new QWidget(this)) {
  callToActionLabel_->setParent(header_);
  const QColor denied = kit::grey(128);
  // The selection colour equals the normal one, so the tile does not change its look as a button
  // would.
  sui::composedStyle(DB::text1Font(sui::font(QStringLiteral("Overpass"), 15)), DB::layout(),
                     DB::color(kit::perAppearance(kit::grey(247), kit::grey(51))),
                     DB::selectionColor(kit::perAppearance(kit::grey(247), kit::grey(51))), DB::text1Color(denied),
                     DB::imageTint(denied), DB::image(sui::accessDeniedImage()),
                     DB::text1(kit::text(LocalizedString::scanQRCodeCameraAccessDenied())))(*accessDeniedView_);
  // A notice drawn as a tile, with nothing to press: Tab passes it by.
  accessDeniedView_->setFocusPolicy(Qt::NoFocus);
  accessDeniedView_->hide();
  sui::composedStyle(sui::verticalStackViewStyle(), sui::stackViewSpacing(8))(*stackView_);
  sui::LabelStyle::textColor(QColor(Qt::red))(*errorLabel_);
  cameraSettingsLinkTextButton_ = kit::link(kit::text(LocalizedString::scanQRCodeSubTextAccessDenied()), [this] {
    store_.send(AddProfileAction::make<"showCameraPrivacySettings">());
  }, this);
  codeInputLinkTextButton_ = kit::link(kit::text(LocalizedString::scanQRCodeSubTextSwitchToCodeInput()), [this] {
    // The action carries a newly built code state, so the code screen is asked for with nothing
    // typed and no error.
    store_.send(AddProfileAction::goToScreen(Screen::import(Mode::code(CodeModeState{}))));
  }, this);
  for (QWidget* piece : std::initializer_list<QWidget*>{infoLabel_, errorLabel_, cameraSettingsLinkTextButton_,
                                                        codeInputLinkTextButton_}) {
    piece->hide();
  }
  // The labels and links were added after the indicator and would otherwise be drawn over it.
  activityIndicator_->raise();

  // The preview is attached once per change of the prepared flag to true, whatever the screen.
  QPointer<ScanQRCodeView> weak(this);
  store_.subscribe([weak, prepared = false](const AddProfileState& state) mutable {
        if (!weak) return;
        if (const CameraModeState* mode = cameraMode(state)) {
          weak->render(state.cameraStatus, mode->isLoading, mode->errorMessage);
        }
        if (!state.camera) return;
        if (state.camera->didPrepareCamera == prepared) return;
        // A return to false is recorded as well, so the next true attaches a new preview. With a
        // session at hand, the flags false, true, true, false, true attach two previews, one at
        // each rise.
        prepared = state.camera->didPrepareCamera;
        if (!prepared || !state.camera->cameraHandle) return;
        if (auto session = state.camera->cameraHandle->getRawSession()) weak->attachPreview(std::move(session));
      })
      ->store(subscriptions_);
}

// Picks one of three looks: loading, access denied, or scanning. Each call sets the visibility of
// every part it manages, so the result does not depend on which look came before.
void ScanQRCodeView::render(CameraStatus status, bool isLoading, const std::optional<std::string>& errorMessage) {
  // The stack is emptied first, so pieces from the previous look do not linger when loading
  // returns early.
  kit::rearrange(*stackView_, *this, {});
  if (isLoading) {
    // There is no preview until a prepared session arrives, so each use of it is guarded.
    if (videoPreviewLayer_) videoPreviewLayer_->hide();
    viewFinderView_->hide();
    accessDeniedView_->hide();
    stackView_->hide();
    callToActionLabel_->hide();
    activityIndicator_->startAnimation();
    return;
  }
  // Whatever showed before (the spinner included), the title and the stack come back.
  activityIndicator_->stopAnimation();
  stackView_->show();
  callToActionLabel_->show();
  if (status == CameraStatus::denied) {
    accessDeniedView_->show();
    viewFinderView_->hide();
    if (videoPreviewLayer_) videoPreviewLayer_->hide();
    // Without camera access only the two ways out are offered; the info text and any error message
    // are left out.
    kit::rearrange(*stackView_, *this, {cameraSettingsLinkTextButton_, codeInputLinkTextButton_});
  } else {
    // Every status other than `denied` lands here, so the view finder shows even before a preview
    // exists.
    accessDeniedView_->hide();
    viewFinderView_->show();
    if (videoPreviewLayer_) videoPreviewLayer_->show();
    std::vector<QWidget*> views;
    if (errorMessage) {
      errorLabel_->setText(QString::fromStdString(*errorMessage));
      views.push_back(errorLabel_);
    }
    views.push_back(infoLabel_);
    views.push_back(codeInputLinkTextButton_);
    kit::rearrange(*stackView_, *this, views);
  }
  layOut();
}

// Replaces any earlier preview, so at most one exists at a time. It may run while another screen
// is showing, and so takes its position and visibility from the view finder rather than waiting
// for the next render.
void ScanQRCodeView::attachPreview(std::shared_ptr<camera::RawSession> session) {
  if (videoPreviewLayer_) delete videoPreviewLayer_.data();
  auto* preview = new camera::VideoPreviewLayer(std::move(session), this);
  videoPreviewLayer_ = preview;
  ++previewsAttached_;
  // Beneath everything else, on the view finder's square.
  preview->lower();
  preview->setGeometry(viewFinderView_->geometry());
  // Asks whether the view finder would show if this screen did. Plain `isVisible` is false while
  // the screen itself is hidden, which would leave the preview hidden when the screen appears,
  // until some later render.
  preview->setVisible(viewFinderView_->isVisibleTo(this));
}

// Stacks the parts from the top down. With a 24 high label the header ends at 72 + 24 = 96 and the
// square starts at 136; in a view 900 wide its left edge is at (900 - 200) / 2 = 350.
void ScanQRCodeView::layOut() {
  const int labelHeight = callToActionLabel_->sizeHint().height();
  header_->setGeometry(0, 0, width(), 72 + labelHeight);
  callToActionLabel_->setGeometry(0, 72, width(), labelHeight);
  const int finderTop = header_->height() + 40;
  const QRect finder((width() - kViewFinderSide) / 2, finderTop, kViewFinderSide, kViewFinderSide);
  viewFinderView_->setGeometry(finder);
  accessDeniedView_->setGeometry(finder);
  if (videoPreviewLayer_) videoPreviewLayer_->setGeometry(finder);

  // `QRect::bottom` is the last row inside the square, so 1 is added before the gap of 16: a
  // square starting at 136 has its bottom at 335 and the stack goes at 352.
  kit::placeStackBelow(*stackView_, *this, finder.bottom() + 1 + 16);
  kit::placeCentred(*activityIndicator_, rect().center());
}

}  // namespace app::profiles::add
