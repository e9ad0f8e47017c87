/*
 * Builds the pieces of a profile list: a row with icon, name and handle, a table cell that wraps
 * the row and fills it from a profile, and a header with the credential count and an add button.
 * Row and header place their children by hand, so layOut() has to run again after a resize and, in
 * the header, after an update. Labels are styled apart from the cell's configure(), which only
 * swaps texts and image.
 */
#include "app/profiles/home/ProfileRowView.h"

#include <QEvent>
#include <QFontMetricsF>
#include <QResizeEvent>

#include <cmath>

#include "app/ui/Containers.h"
#include "app/ui/LocalizedString.h"
#include "shared/ui/Appearance.h"
#include "shared/ui/Fonts.h"
#include "shared/ui/Metrics.h"

namespace app::profiles::home {

namespace L = shared::ui::LabelStyle;
namespace sui = shared::ui;
using namespace shared::ui::Spacing;
using ui::LocalizedString;

namespace {

QFont overpass(int size) { return sui::font(QStringLiteral("Overpass"), size); }

// The plain label style with the given font; profile texts are never read as markup.
void plainLabel(sui::Label& label, int fontSize, bool truncates) {
  sui::composedStyle(L::plain(), L::font(overpass(fontSize)))(label);
  if (truncates) L::truncating()(label);
  label.setTextFormat(Qt::PlainText);
}

}  // namespace

// ---- ProfileRowView ----

ProfileRowView::ProfileRowView()
    : iconImageView_(new sui::ImageView(this)), nameLabel_(new sui::Label(this)), handleLabel_(new sui::Label(this)) {
  setUpViews();
}

void ProfileRowView::setUpViews() {
  sui::aspectFitImageStyle()(*iconImageView_);
  plainLabel(*nameLabel_, 15, true);
  plainLabel(*handleLabel_, 13, true);
  layOut();
}

// The icon fills the row's height less 16 above and below, 32 in from the leading edge; the
// name starts at the icon's top, the handle 4 below the name and ends at the icon's bottom.
void ProfileRowView::layOut() {
  // A row 80 high and 304 wide gives an icon side of 80 - 32 = 48, text from 32 + 48 + 24 = 104
  // and a text width of 304 - 104 - 32 = 168. Without the clamps a row lower than 32 would get
  // negative sizes.
  const int iconSide = std::max(0, height() - 2 * spacing16);
  iconImageView_->setGeometry(spacing32, spacing16, iconSide, iconSide);
  const int textLeft = spacing32 + iconSide + spacing24;
  const int textWidth = std::max(0, width() - textLeft - spacing32);
  const int nameHeight = nameLabel_->fontMetrics().height();
  nameLabel_->setGeometry(textLeft, spacing16, textWidth, nameHeight);
  const int handleTop = spacing16 + nameHeight + spacing4;
  handleLabel_->setGeometry(textLeft, handleTop, textWidth, std::max(0, spacing16 + iconSide - handleTop));
}

void ProfileRowView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  layOut();
}

// ---- ProfileTableCellView ----

ProfileTableCellView::ProfileTableCellView() : profileRowView_(new ProfileRowView) {
  pinRowView();
  sui::layerBackgroundColor(Qt::transparent)(*this);
}

// The row view is created without a parent; adding it to this layout makes the cell its parent and
// so its owner.
void ProfileTableCellView::pinRowView() {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(profileRowView_);
}

void ProfileTableCellView::configure(const platform::nexal::Profile& profile) {
  profileRowView_->nameLabel().setText(QString::fromStdString(profile.name));
  profileRowView_->handleLabel().setText(QString::fromStdString(profile.handle));
  sui::remoteImage(QString::fromStdString(profile.logoURL), sui::fallbackProfileIcon())(profileRowView_->iconImageView());
}

// ---- TableHeaderView ----

TableHeaderView::TableHeaderView()
    : titleLabel_(new sui::Label(this)), stackView_(new sui::StackView(this)), addProfileButton_(new ui::ImageButton) {
  setUpViews();
}

void TableHeaderView::setUpViews() {
  paintBackground();
  sui::composedStyle(L::plain(), L::wrapping(), L::font(overpass(sui::titleSize)))(*titleLabel_);
  titleLabel_->setTextFormat(Qt::PlainText);
  sui::horizontalStackViewStyle()(*stackView_);
  stackView_->setDistribution(sui::StackView::Distribution::equalSpacing);
  stackView_->setSpacing(spacing16);
  sui::composedStyle(ui::ImageButtonStyle::image(sui::plusImage()),
                     ui::ImageButtonStyle::imageTint(palette().color(QPalette::WindowText)))(*addProfileButton_);
  // One and a half times the title font's cap height, rounded, ties the button to the title: a cap
  // height of 17.6 gives 26.4 and so 26.
  const int side = static_cast<int>(std::lround(1.5 * QFontMetricsF(overpass(sui::titleSize)).capHeight()));
  addProfileButton_->setFixedSize(side, side);
  addProfileButton_->setParent(this);
  // Hidden explicitly, so that showing the header does not show the button with it; update() does
  // that once there is a credential.
  addProfileButton_->hide();
  QObject::connect(addProfileButton_, &QAbstractButton::clicked, this, [this] {
    if (onDidClickAddProfileButton) onDidClickAddProfileButton();
  });
}

// Starts by emptying the stack, so repeated calls do not add the button twice. A count of 1 takes
// the single text, a higher one the text with the number; 0 leaves the title empty and the button
// hidden.
void TableHeaderView::update(int credentialCount) {
  for (auto& removed : ui::removeAllArrangedSubviews(*stackView_)) {
    // The button lives as long as the header; only foreign views are dropped.
    if (removed.get() == addProfileButton_) {
      // The list owns the removed views and deletes them after the loop; release() takes the
      // button out of that, so the pointer kept here stays valid.
      removed.release();
      addProfileButton_->setParent(this);
      addProfileButton_->hide();
    }
  }
  QString title;
  if (credentialCount == 1) {
    title = QString::fromStdString(LocalizedString::credentialViewCountSingle().text());
  } else if (credentialCount > 1) {
    title = QString::fromStdString(LocalizedString::credentialViewCountMultiple(std::to_string(credentialCount)).text());
  }
  sui::composedStyle(L::plain(), L::wrapping(), L::font(overpass(sui::titleSize)), L::text(title))(*titleLabel_);
  if (credentialCount > 0) {
    stackView_->addArrangedSubview(addProfileButton_);
    addProfileButton_->show();
  }
  updateGeometry();
  // Called directly because a new title or button need not change the header's size, and then no
  // resize event comes.
  layOut();
}

// Of 304, two margins of 32 leave 240 for the title; a button 26 wide and its gap of 8 reduce that
// to 206. isVisibleTo() counts the button even while the header itself is not on screen yet.
int TableHeaderView::titleWidth(int width) const {
  const int stackWidth = addProfileButton_->isVisibleTo(this) ? addProfileButton_->width() : 0;
  return std::max(0, width - 2 * spacing32 - stackWidth - (stackWidth > 0 ? spacing8 : 0));
}

int TableHeaderView::heightForWidth(int width) const {
  // Qt may answer -1 here, hence the clamp below. An empty title takes no height, which leaves 32
  // + 16 = 48.
  const int title = titleLabel_->text().isEmpty() ? 0 : titleLabel_->heightForWidth(titleWidth(width));
  return spacing32 + std::max(title, 0) + spacing16;
}

QSize TableHeaderView::sizeHint() const { return {304, heightForWidth(304)}; }

void TableHeaderView::layOut() {
  const int titleW = titleWidth(width());
  const int titleH = std::max(0, height() - spacing32 - spacing16);
  titleLabel_->setGeometry(spacing32, spacing32, titleW, titleH);
  const QSize button = addProfileButton_->size();
  const int stackWidth = stackView_->arrangedSubviews().empty() ? 0 : button.width();
  // The stack hugs its button: 32 in from the trailing edge, from 16 below the top to the bottom.
  stackView_->setGeometry(width() - spacing32 - stackWidth, spacing16, stackWidth, std::max(button.height(), height() - spacing16));
}

void TableHeaderView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  layOut();
}

void TableHeaderView::paintBackground() {
  sui::layerBackgroundColor(sui::palette::windowBackground(sui::appearanceFor(sui::isDarkAppearance(*this))))(*this);
}

bool TableHeaderView::event(QEvent* event) {
  const bool handled = QWidget::event(event);
  // Background and tint are worked out from the appearance and palette at the moment they are
  // applied, so they have to be applied again after a change.
  if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange ||
      event->type() == QEvent::DynamicPropertyChange) {
    paintBackground();
    ui::ImageButtonStyle::imageTint(palette().color(QPalette::WindowText))(*addProfileButton_);
  }
  return handled;
}

}  // namespace app::profiles::home
