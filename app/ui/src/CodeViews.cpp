/*
 * Shows a nine-character code in separate cells, draws text as a QR code, and labels the
 * environment with its channel name. RendCodeInputView lines up SingleDigitView cells with
 * separators between the groups and fills them from a string split by chunked(). QRCodeView passes
 * its text through qrModuleImage(), which makes one pixel per module, and enlarges the result. The
 * cells follow appearance changes for both the digit and the underline, which take their colours
 * from different sources.
 */
#include "app/ui/CodeViews.h"

#include <cmath>
#include <memory>

#include <QEvent>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QStringConverter>
#include <QTextBoundaryFinder>
#include <QVBoxLayout>
#include <qrencode.h>

#include "shared/Config.h"
#include "shared/ui/Appearance.h"
#include "shared/ui/Button.h"
#include "shared/ui/Fonts.h"
#include "shared/ui/Style.h"

namespace app::ui {

namespace L = shared::ui::LabelStyle;

namespace {
constexpr int kDigitWidth = 40;
constexpr int kUnderlineHeight = 3;
constexpr int kQrInset = 8;
constexpr int kQrScale = 10;

// Twice the cap height of the digit font. The row is sized from this, so a change of font changes
// its height too.
int codeRowHeight() {
  return static_cast<int>(std::lround(2 * QFontMetricsF(shared::ui::codeDigitFont()).capHeight()));
}

QColor labelColour(const QWidget& widget) { return widget.palette().color(QPalette::WindowText); }

class SeparatorView : public QWidget {
 public:
  explicit SeparatorView(QWidget* parent = nullptr) : QWidget(parent) {
    auto* label = new shared::ui::Label(this);
    shared::ui::composedStyle(L::plain(), L::centered(), L::font(shared::ui::codeDigitFont()),
                              L::text(QStringLiteral("-")))(*label);
    // The colour is read from the palette inside the callback, so each run picks up the current
    // value.
    shared::ui::followAppearance(*this, [this, label] { L::textColor(labelColour(*this))(*label); });
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(label);
  }
};
}  // namespace

// Splits by what a reader sees as characters, not by UTF-16 units, so a letter with a combining
// accent stays in one piece. The last piece may be shorter: "abcde" with length 2 gives "ab", "cd"
// and "e".
QStringList chunked(const QString& text, int length) {
  QStringList pieces;
  // A length of zero or less would never move start forward, so the loop below would not end.
  if (length <= 0 || text.isEmpty()) return pieces;
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
  qsizetype start = 0;
  while (start < text.size()) {
    finder.setPosition(start);
    qsizetype end = start;
    for (int i = 0; i < length; ++i) {
      const qsizetype next = finder.toNextBoundary();
      // The finder returns -1 once it has passed the end. For the last "e" above, the first step
      // reaches 5 and the second returns -1, so the piece ends at the text's size.
      if (next < 0) {
        end = text.size();
        break;
      }
      end = next;
    }
    pieces.append(text.mid(start, end - start));
    start = end;
  }
  return pieces;
}

SingleDigitView::SingleDigitView(QWidget* parent)
    : QWidget(parent), label_(new shared::ui::Label(this)), bottomBorder_(new QWidget(this)) {
  setFixedWidth(kDigitWidth);
  shared::ui::composedStyle(L::wrapping(), L::centered(), L::font(shared::ui::codeDigitFont()))(*label_);
  // The digits take the label colour of the cell's palette, now and after each appearance switch.
  shared::ui::followAppearance(*this, [this] { L::textColor(labelColour(*this))(*label_); });
  recolourUnderline();
  shared::ui::observeAppearanceUpdated(*this, [this](const shared::ui::Notification&) { recolourUnderline(); });
  bottomBorder_->setFixedHeight(kUnderlineHeight);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  // The stretch of 1 gives the label all the height that the fixed underline leaves.
  layout->addWidget(label_, 1);
  layout->addWidget(bottomBorder_);
}

void SingleDigitView::recolourUnderline() {
  const QString match = shared::ui::Button::bestPlainMatch(shared::ui::effectiveAppearanceName(*this));
  // With no matching appearance the underline keeps the colour it has.
  if (match.isEmpty()) return;
  shared::ui::layerBackgroundColor(shared::ui::isDark(match) ? QColor(Qt::white) : QColor(Qt::black))(*bottomBorder_);
}

// The effective appearance changes with the cell's own name, its parent, or the application's
// palette (which the application's appearance follows).
bool SingleDigitView::event(QEvent* event) {
  // The base class handles the event first, so the underline is coloured from the state after the
  // change.
  const bool handled = QWidget::event(event);
  if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange ||
      event->type() == QEvent::ParentChange ||
      event->type() == QEvent::DynamicPropertyChange) {
    recolourUnderline();
  }
  return handled;
}

RendCodeInputView::RendCodeInputView(QWidget* parent) : QWidget(parent), stackView_(new shared::ui::StackView(this)) {
  stackView_->setOrientation(shared::ui::StackView::Orientation::horizontal);
  stackView_->setDistribution(shared::ui::StackView::Distribution::equalSpacing);
  stackView_->setSpacing(8);
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(stackView_);
  // The digits and their underline share this height, so the underline's thickness is added to the
  // text row.
  stackView_->setFixedHeight(codeRowHeight() + kUnderlineHeight);
  // Makes three groups of three cells with a separator before the second and third group: nine
  // cells and two separators.
  for (int group = 0; group < 3; ++group) {
    if (group > 0) stackView_->addArrangedSubview(new SeparatorView);
    for (int i = 0; i < 3; ++i) stackView_->addArrangedSubview(new SingleDigitView);
  }
}

// Skips the separators, so index i here is the cell for character i of the code.
std::vector<SingleDigitView*> RendCodeInputView::digitViews() const {
  std::vector<SingleDigitView*> digits;
  for (QWidget* view : stackView_->arrangedSubviews()) {
    if (auto* digit = dynamic_cast<SingleDigitView*>(view)) digits.push_back(digit);
  }
  return digits;
}

void RendCodeInputView::set(const QString& code) {
  const auto digits = digitViews();
  // All cells are emptied first, so a shorter code leaves no characters of the previous one
  // behind. Characters beyond the ninth are ignored.
  for (SingleDigitView* digit : digits) L::text(QString())(digit->label());
  const QStringList characters = chunked(code, 1);
  for (std::size_t i = 0; i < digits.size() && i < static_cast<std::size_t>(characters.size()); ++i) {
    L::text(characters[static_cast<qsizetype>(i)])(digits[i]->label());
  }
}

// Returns an image with one pixel per module, or a null image if the library cannot encode the
// bytes.
QImage qrModuleImage(const QByteArray& bytes) {
  // The library allocates the code, and the custom deleter hands it back to QRcode_free on every
  // way out. Version 0 lets the library pick the smallest symbol that holds the data at level M.
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeData(static_cast<int>(bytes.size()), reinterpret_cast<const unsigned char*>(bytes.constData()), 0,
                        QR_ECLEVEL_M),
      &QRcode_free);
  if (!code) return {};
  const int width = code->width;
  QImage image(width, width, QImage::Format_Grayscale8);
  for (int y = 0; y < width; ++y) {
    // Rows of a QImage may be padded, so each one is fetched by itself rather than indexed by
    // width.
    uchar* line = image.scanLine(y);
    // Only the lowest bit of a module byte tells dark from light; the other bits carry further
    // information about the module and must be masked out.
    for (int x = 0; x < width; ++x) line[x] = (code->data[y * width + x] & 1) ? 0 : 255;
  }
  return image;
}

QRCodeView::QRCodeView(QWidget* parent) : QWidget(parent), imageView_(new shared::ui::ImageView(this)) {
  // The white layer and the inset around the image keep a light border about the code, whatever
  // the appearance.
  shared::ui::layerBackgroundColor(Qt::white)(*this);
  shared::ui::baseViewStyle()(*imageView_);
  imageView_->setAspectFit(true);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(kQrInset, kQrInset, kQrInset, kQrInset);
  layout->addWidget(imageView_);
}

void QRCodeView::set(const QString& message) {
  // Latin-1 without loss: any character above U+00FF means the text does not encode.
  for (const QChar c : message) {
    if (c.unicode() > 0xFF) return;
  }
  const QImage modules = qrModuleImage(message.toLatin1());
  // When encoding fails the view keeps the image it already shows, as it does for text outside
  // Latin-1.
  if (modules.isNull()) return;
  // Fast scaling repeats pixels without blending, so the module edges stay sharp. A symbol of 21
  // modules becomes 210 pixels wide, and sizeHint() then reports 210 + 2 * 8 = 226.
  imageView_->setImage(modules.scaled(modules.size() * kQrScale, Qt::IgnoreAspectRatio, Qt::FastTransformation));
  updateGeometry();
}

QSize QRCodeView::sizeHint() const {
  const QSize image = imageView_->image().size();
  return image + QSize(2 * kQrInset, 2 * kQrInset);
}

// Reads the channel name and colour from the configuration once, at construction, and leaves the
// rest to the constructor below, which takes them as plain values.
EnvironmentNameView::EnvironmentNameView(QWidget* parent)
    : EnvironmentNameView(QString::fromStdString(shared::configValue(shared::ConfigKey::XCCONFIG_DISPLAY_CHANNEL_NAME)),
                          shared::configValue(shared::ConfigKey::XCCONFIG_DISPLAY_TEXT_COLOR_HEX), parent) {}

EnvironmentNameView::EnvironmentNameView(const QString& channelName, std::string_view colorHex, QWidget* parent)
    : QWidget(parent), label_(new shared::ui::Label(this)) {
  shared::ui::composedStyle(L::font(shared::ui::largeFont()), L::textColor(shared::ui::colorFromHex(colorHex)),
                            L::text(channelName), L::centered())(*label_);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(label_);
}

}  // namespace app::ui
