/*
 * Shows one screen of the card as a scrolled column of titled rows, with a close button below and
 * a spinner while there is no result. A state from the store reaches update, which empties the
 * stack and fills it again from credentialRows and then halvexRows, with makeRow choosing the
 * widget for each row. Clicks on the close button go back to the store as an action, so the view
 * never changes the screen itself. Every change of content or size ends in layOut, which places
 * the children by hand.
 */
#include "app/profiles/card/HalvexView.h"

#include <QClipboard>
#include <QEvent>
#include <QGuiApplication>
#include <QLayout>
#include <QPointer>
#include <QScrollBar>

#include "CardStateReading.h"
#include "app/profiles/card/HalvexRows.h"
#include "app/shell/LegacyEnvironment.h"
#include "app/ui/Buttons.h"
#include "app/ui/Containers.h"
#include "shared/ui/Appearance.h"
#include "shared/ui/Fonts.h"
#include "shared/ui/Images.h"
#include "shared/ui/Metrics.h"
#include "shared/ui/TextControls.h"

namespace app::profiles::card {

namespace {

namespace L = shared::ui::LabelStyle;
using namespace shared::ui::Spacing;

QString qs(const std::string& text) { return QString::fromStdString(text); }

// Compares the best match for the widget's appearance with the dark name; any other result, an
// empty one included, counts as not dark.
bool isDarkAqua(const QWidget& widget) {
  return shared::ui::Button::bestPlainMatch(shared::ui::effectiveAppearanceName(widget)) ==
         QLatin1StringView(shared::ui::kAppearanceDarkAqua.data(), shared::ui::kAppearanceDarkAqua.size());
}

// The title of a section with a one-point line under it: white in the dark appearance, black in
// the light one.
class SectionHeader : public QWidget {
 public:
  explicit SectionHeader(const QString& title) : title_(new shared::ui::Label(this)), separator_(new QWidget(this)) {
    shared::ui::composedStyle(L::plain(), L::font(shared::ui::font(QStringLiteral("Overpass"), 18)), L::text(title))(*title_);
    title_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    shared::ui::baseViewStyle()(*separator_);
    updateSeparatorColor();
  }

  shared::ui::Label& title() { return *title_; }
  QWidget& separator() { return *separator_; }

  void updateSeparatorColor() {
    const QString match = shared::ui::Button::bestPlainMatch(shared::ui::effectiveAppearanceName(*this));
    // With no match there is nothing to choose by, so the line keeps the colour it has.
    if (match.isEmpty()) return;
    shared::ui::layerBackgroundColor(isDarkAqua(*this) ? Qt::white : Qt::black)(*separator_);
  }

  // The height is the title, a gap of spacing4 and one point for the line: a title 22 high asks
  // for 23 plus spacing4.
  QSize sizeHint() const override {
    const QSize title = title_->sizeHint();
    return {title.width(), title.height() + spacing4 + 1};
  }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QWidget::resizeEvent(event);
    const int titleHeight = title_->sizeHint().height();
    title_->setGeometry(0, 0, width(), titleHeight);
    // The line sticks to the bottom edge, so extra height opens between it and the title.
    separator_->setGeometry(0, height() - 1, width(), 1);
  }
  bool event(QEvent* event) override {
    // The base class goes first, and its answer is what gets returned: the recolouring is a side
    // effect and does not mark the event as handled.
    const bool handled = QWidget::event(event);
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange ||
        event->type() == QEvent::DynamicPropertyChange) {
      updateSeparatorColor();
    }
    return handled;
  }

 private:
  shared::ui::Label* title_;
  QWidget* separator_;
};

// The square button beside the fingerprint that copies it: one "copy" image in the label colour.
class ClipboardButton : public shared::ui::Button {
 public:
  ClipboardButton() : image_(new shared::ui::ImageView(this)) {
    shared::ui::composedStyle(shared::ui::image(shared::ui::copyImage()), shared::ui::aspectFitImageStyle())(*image_);
    // The tint is a colour handed to the image once, so it has to be read from the palette again
    // when the appearance changes.
    shared::ui::followAppearance(*this, [this] { image_->setTint(palette().color(QPalette::WindowText)); });
  }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    shared::ui::Button::resizeEvent(event);
    image_->setGeometry(rect());
  }

 private:
  shared::ui::ImageView* image_;
};

// One titled row of the column; its clipboard button, when shown, copies `pastableContent`.
class SectionView : public QWidget {
 public:
  explicit SectionView(const HalvexRow& row)
      : pastableContent(row.pastableContent),
        title_(new shared::ui::Label(this)),
        content_(new shared::ui::TextView(this)) {
    shared::ui::composedStyle(L::plain(), L::font(shared::ui::font(QStringLiteral("Overpass ExtraBold"), 15)),
                              L::text(qs(row.title.text())))(*title_);
    title_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    shared::ui::composedStyle(shared::ui::TextViewStyle::baseStyle(),
                              shared::ui::TextViewStyle::font(shared::ui::font(QStringLiteral("Overpass"), 15)),
                              shared::ui::TextViewStyle::text(qs(row.content)))(*content_);
    content_->setWordWrap(true);
    content_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    // Without a button the pointer stays null, and contentLeading and resizeEvent rely on that to
    // give the text the full width.
    if (row.showsClipboardButton) {
      clipboardButton_ = new ClipboardButton;
      clipboardButton_->setParent(this);
      connect(clipboardButton_, &QAbstractButton::clicked, this, [this] { copyPastableContent(); });
    }
  }

  // Read at the time of the click, so a change made after construction is what gets copied. It is
  // kept apart from the shown content, and the two may differ.
  std::string pastableContent;

  shared::ui::Label& title() { return *title_; }
  shared::ui::TextView& content() { return *content_; }
  shared::ui::Button* clipboardButton() { return clipboardButton_; }

  // Replaces whatever the clipboard held, then confirms with a toast built from the same string.
  // The toast is an effect and has to be run to appear; it emits no actions, hence the empty
  // handler.
  void copyPastableContent() {
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    clipboard->setText(qs(pastableContent));
    app::shell::Current()
        .showSuccessToast(app::ui::LocalizedString::infoSectionRootFingerprintCopySuccess(pastableContent).text(),
                          app::shell::StartingPosition::fromBottom)
        .run([](architecture::Never) {});
  }

  bool hasHeightForWidth() const override { return true; }
  // The content wraps in what the button leaves free: at width 200 with a leading of 20 it is
  // measured at 180. The floor of 1 keeps the width positive when the row is narrower than the
  // leading.
  int heightForWidth(int width) const override {
    return title_->sizeHint().height() + spacing2 + content_->heightForWidth(std::max(1, width - contentLeading()));
  }
  QSize sizeHint() const override { return {200, heightForWidth(200)}; }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QWidget::resizeEvent(event);
    const int titleHeight = title_->sizeHint().height();
    title_->setGeometry(0, 0, width(), titleHeight);
    const int leading = contentLeading();
    const int contentHeight = height() - titleHeight - spacing2;
    // Uses the same leading and gap as heightForWidth; if the two drifted apart, the text would
    // wrap at another width than it was measured for.
    content_->setGeometry(leading, titleHeight + spacing2, width() - leading, contentHeight);
    if (clipboardButton_ != nullptr) {
      const int side = buttonSide();
      // Centred on the content, not on the whole row: content 40 high and a side of 16 put the
      // button 12 below the top of the content.
      clipboardButton_->setGeometry(0, titleHeight + spacing2 + (contentHeight - side) / 2, side, side);
    }
  }

 private:
  // Follows the content's font, so the button grows with the text: a cap height of 10.5 gives
  // 15.75, rounded to 16.
  int buttonSide() const { return qRound(1.5 * QFontMetricsF(content_->font()).capHeight()); }
  int contentLeading() const { return clipboardButton_ != nullptr ? buttonSide() + spacing4 : 0; }

  shared::ui::Label* title_;
  shared::ui::TextView* content_;
  ClipboardButton* clipboardButton_ = nullptr;
};

// The widget comes back without a parent, so the caller has to put it in the stack. Every kind
// other than header becomes a SectionView.
QWidget* makeRow(const HalvexRow& row) {
  if (row.kind == HalvexRow::Kind::header) return new SectionHeader(qs(row.title.text()));
  return new SectionView(row);
}

}  // namespace

HalvexView::HalvexView(architecture::Store<CardState, CardAction> store, QWidget* parent)
    : QWidget(parent),
      scrollView_(new QScrollArea(this)),
      stackView_(new shared::ui::StackView),
      activityIndicator_(new shared::ui::ActivityIndicator(this)),
      store_(std::move(store)) {
  setUpViews();
  // A state delivered after the view is gone finds a null pointer and is dropped.
  QPointer<HalvexView> weak(this);
  store_.subscribe([weak](const CardState& state) {
        if (weak.isNull()) return;
        // States that show another screen are passed over, and the rows already built stay as they
        // are.
        if (const auto* halvex = halvexScreen(state)) weak->update(*halvex);
      })
      ->store(subscriptions_);
}

void HalvexView::setUpViews() {
  shared::ui::baseViewStyle()(*this);
  closeButton_ = makeCloseButton(*this);
  closeButton_->insets = {spacing8, -spacing8, spacing12, -spacing12};
  // layOut reads closeButton_, so the button has to be made before the first call at the end of
  // this method.
  connect(closeButton_, &QAbstractButton::clicked, this, [this] { store_.send(goToProfileInfo()); });

  scrollView_->setFrameShape(QFrame::NoFrame);
  // The document takes the width of the viewport, so long text wraps; with the horizontal bar off
  // it could not be scrolled into view.
  scrollView_->setWidgetResizable(true);
  scrollView_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  scrollView_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scrollView_->viewport()->setAutoFillBackground(false);
  scrollView_->setAutoFillBackground(false);
  auto* document = new QWidget;
  auto* documentLayout = new QVBoxLayout(document);
  documentLayout->setContentsMargins(0, 0, 0, 0);
  shared::ui::verticalStackViewStyle()(*stackView_);
  stackView_->setAlignment(shared::ui::StackView::Alignment::fill);
  stackView_->setSpacing(spacing24);
  documentLayout->addWidget(stackView_);
  // Takes up the spare height, so a short column stays at the top instead of spreading out.
  documentLayout->addStretch(1);
  scrollView_->setWidget(document);
  // The scroll area turns filling on for what it holds (the window role's grey): the card's
  // surface shows through instead.
  document->setAutoFillBackground(false);

  shared::ui::baseViewStyle()(*activityIndicator_);
  layOut();
}

// Rebuilds the whole column for each state it is given, without comparing it with the last one.
// The old rows go first, or they would show twice; while loading, the column stays empty behind
// the spinner.
void HalvexView::update(const CardState::HalvexState& state) {
  app::ui::removeAllArrangedSubviews(*stackView_);
  if (const auto* result = halvexResult(state)) {
    activityIndicator_->stopAnimation();
    populateCredentialInfo(std::get<0>(*result));
    populateHalvex(std::get<1>(*result));
  } else {
    activityIndicator_->startAnimation();
  }
  layOut();
}

void HalvexView::populateCredentialInfo(const platform::nexal::Profile& profile) {
  for (const auto& row : credentialRows(profile)) stackView_->addArrangedSubview(makeRow(row));
}

void HalvexView::populateHalvex(const Qv_Halvex& message) {
  const auto rows = halvexRows(message);
  // With no rows to show, the case is logged and the credential rows added before it remain on
  // screen.
  if (!rows) {
    app::shell::Current()
        .setup.log(platform::log::LogType::standard, app::shell::LogCategory::ui, "Halvex answer not set", __FILE__,
                   "populateHalvex(withHalvex:)", __LINE__)
        .run([](architecture::Never) {});
    return;
  }
  for (const auto& row : *rows) stackView_->addArrangedSubview(makeRow(row));
}

void HalvexView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  layOut();
}

void HalvexView::layOut() {
  const int closeTop = placeCloseButton(*closeButton_, spacing16);
  // The column starts at spacing16 and ends spacing8 above the close button, so both are taken off
  // the button's top. A view too small for this gets a size of 0, not a negative one.
  scrollView_->setGeometry(spacing16, spacing16, std::max(0, width() - 2 * spacing16),
                           std::max(0, closeTop - spacing8 - spacing16));
  const QSize spinner = activityIndicator_->sizeHint();
  // Centred in the whole view: a spinner 32 wide in a view 344 wide starts at 156.
  activityIndicator_->setGeometry((width() - spinner.width()) / 2, (height() - spinner.height()) / 2, spinner.width(),
                                  spinner.height());
  activityIndicator_->raise();
  // The arrangement was rebuilt while the stack may be hidden: place its views now.
  stackView_->layout()->activate();
  if (QWidget* document = scrollView_->widget()) document->layout()->activate();
}

}  // namespace app::profiles::card
