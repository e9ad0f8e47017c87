// Draws every control of the kit in the light and the dark appearance and saves the pictures for
// review (CORVANE_SCREENSHOT_DIR, else a folder in the temporary directory).
#include <gtest/gtest.h>

#include <QDir>
#include <QFontInfo>
#include <QGridLayout>
#include <QLabel>

#include "../../../shared/ui/tests/QtTestApp.h"
#include "app/ui/Containers.h"
#include "app/ui/LocalizedString.h"
#include "shared/ui/Appearance.h"
#include "shared/ui/Fonts.h"
#include "shared/ui/Images.h"
#include "shared/ui/StackView.h"
#include "shared/ui/TextControls.h"

namespace sui = shared::ui;
namespace L = shared::ui::LabelStyle;
using app::ui::LocalizedString;

namespace {

// An unset and an empty variable are treated alike and both lead to the temporary directory. The
// folder is created on demand, and mkpath() also succeeds when it already exists.
QString screenshotDir() {
  const QString configured = qEnvironmentVariable("CORVANE_SCREENSHOT_DIR");
  const QString dir = configured.isEmpty() ? QDir::temp().filePath("corvane-screenshots") : configured;
  QDir().mkpath(dir);
  return dir;
}

QString qs(const std::string& text) { return QString::fromStdString(text); }

// Returns a label without a parent. The caller has to hand it to a stack or a table, which then
// takes care of it.
sui::Label* label(const sui::Style<sui::Label>& style) {
  auto* made = new sui::Label;
  style(*made);
  return made;
}

// Starts a column with its heading in the text colour of the given appearance. The stack has no
// parent until it is added to the grid.
sui::StackView* section(const QString& title, sui::Appearance appearance) {
  auto* stack = new sui::StackView;
  sui::verticalLeadingStackViewStyle()(*stack);
  stack->addArrangedSubview(label(sui::composedStyle(L::font(sui::titleFont()), L::text(title),
                                                     L::textColor(sui::palette::foreground(appearance)))));
  return stack;
}

// Keeps the window together with the fonts it shows, so the test can check the typefaces after
// building. The fonts are pointers into the shared font set and are not owned here.
struct Gallery {
  QWidget window;
  std::vector<std::pair<QString, const QFont*>> fonts;
};

// Lays the sections out in three columns: fonts on the left over two rows, labels above inputs in
// the middle, containers above images on the right. Colours are resolved once for the appearance,
// so the gallery is built anew for light and for dark.
std::unique_ptr<Gallery> buildGallery(bool dark) {
  setDarkPalette(dark);
  auto gallery = std::make_unique<Gallery>();
  QWidget& window = gallery->window;
  // Read from the window after the palette is set, so the colours below match what the window
  // itself reports.
  const auto appearance = sui::appearanceFor(sui::isDarkAppearance(window));
  namespace p = sui::palette;
  sui::layerBackgroundColor(p::windowBackground(appearance))(window);
  auto* grid = new QGridLayout(&window);
  // The margin leaves plain background around the sections. The test reads pixel (2, 2) there to
  // check the window colour.
  grid->setContentsMargins(16, 16, 16, 16);
  grid->setHorizontalSpacing(32);
  grid->setVerticalSpacing(16);
  // One text style for the whole window. It is composed into most labels below, while the error
  // label uses red instead.
  const auto text = L::textColor(p::foreground(appearance));

  // Fonts.
  auto* fontsSection = section("Fonts", appearance);
  // A reference to the shared set, not a copy: the addresses taken from it are stored in the
  // gallery and used after this function returns.
  const sui::Fonts& f = sui::fonts();
  gallery->fonts = {{"titleFont", &f.titleFont},       {"largeFont", &f.largeFont},
                    {"smallFont", &f.smallFont},       {"largeBoldFont", &f.largeBoldFont},
                    {"largeExtraBoldFont", &f.largeExtraBoldFont}, {"bodyFont", &f.bodyFont},
                    {"monoFont", &f.monoFont},         {"bodyBoldFont", &f.bodyBoldFont},
                    {"buttonFont", &f.buttonFont},     {"captionFont", &f.captionFont},
                    {"captionBoldFont", &f.captionBoldFont}, {"codeDigitFont", &f.codeDigitFont}};
  for (const auto& [name, font] : gallery->fonts) {
    // The digit font is shown with digits, the content it is meant to carry, and the others with
    // their name and a sample.
    const QString shown = name == "codeDigitFont" ? QStringLiteral("482 913") : name + QStringLiteral(" — Ag 0123");
    fontsSection->addArrangedSubview(label(sui::composedStyle(L::font(*font), L::text(shown), text)));
  }
  grid->addWidget(fontsSection, 0, 0, 2, 1, Qt::AlignTop);

  // Labels.
  auto* labels = section("Labels", appearance);
  labels->setFixedWidth(300);
  labels->addArrangedSubview(label(sui::composedStyle(L::plain(), L::font(sui::bodyFont()),
                                                      L::text(qs(LocalizedString::appName().text())), text)));
  auto* centred = label(sui::composedStyle(L::centered(), L::font(sui::bodyFont()), L::text("Centred text"), text));
  // Wider than the text, otherwise centring could not be seen in the picture.
  centred->setFixedWidth(280);
  labels->addArrangedSubview(centred);
  labels->addArrangedSubview(label(sui::composedStyle(
      L::font(sui::captionFont()), L::textColor(p::errorRed(appearance)),
      L::text(qs(LocalizedString::sendFeedbackCommentsEmptyError().text())))));
  auto* wrapped = label(sui::composedStyle(L::font(sui::bodyFont()), text, L::wrapping(),
                                           L::text(qs(LocalizedString::deleteAlertBody().text()))));
  // A fixed width makes the long text break into lines; the truncated label below gets the same
  // width and has to cut its text instead.
  wrapped->setFixedWidth(280);
  labels->addArrangedSubview(wrapped);
  auto* truncated = label(sui::composedStyle(L::font(sui::bodyFont()), text, L::truncating(),
                                             L::text(qs(LocalizedString::registrationAllowCredentialOverwriteExplanationMessage().text()))));
  truncated->setFixedWidth(280);
  labels->addArrangedSubview(truncated);
  auto* inset = label(sui::composedStyle(L::baseStyle(), L::text("Technical: error 0x2A in the store; the "
                                                                  "request was retried twice and failed."),
                                         L::inset(), L::wrapping(), L::font(sui::monoFont()),
                                         L::backgroundColor(p::buttonBackground(appearance)), text));
  inset->setFixedWidth(280);
  // The height of wrapped text depends on the width, so it is asked for 280, the width fixed just
  // before, and after font and insets are set.
  inset->setFixedHeight(inset->heightForWidth(280));
  labels->addArrangedSubview(inset);
  // The bold run covers the first eight characters; the rest keeps the body font set by the style.
  auto* attributed = label(sui::composedStyle(
      L::font(sui::bodyFont()), text, L::wrapping(),
      L::attributedText({qs(LocalizedString::authenticationPromptMessageWithAppName("Acme App").text()),
                         {{0, 8, sui::bodyBoldFont(), std::nullopt}}})));
  attributed->setFixedWidth(280);
  labels->addArrangedSubview(attributed);
  grid->addWidget(labels, 0, 1, Qt::AlignTop);

  // Inputs.
  auto* inputs = section("Inputs", appearance);
  inputs->setFixedWidth(300);
  namespace TF = sui::TextFieldStyle;
  // Two states of one field: a grey border with text, then a red border without text, so that the
  // placeholder is visible.
  for (bool error : {false, true}) {
    auto* field = new sui::TextField;
    sui::composedStyle(TF::font(sui::bodyFont()), TF::border(error ? p::errorRed(appearance) : QColor(Qt::lightGray)),
                       TF::placeholder(qs(LocalizedString::errorReportNamePlaceholder().text())),
                       TF::text(error ? "" : "Ada Lovelace"))(*field);
    field->setFixedSize(280, 32);
    inputs->addArrangedSubview(field);
  }
  for (bool error : {false, true}) {
    auto* input = new sui::TextInput;
    namespace TI = sui::TextInputStyle;
    sui::composedStyle(TI::font(sui::bodyFont()), TI::border(error ? p::errorRed(appearance) : QColor(Qt::lightGray)))(*input);
    // The text goes to the inner editor, since the border and font styles apply to the wrapper
    // around it.
    input->textInput().setPlainText(error ? QString() : QStringLiteral("The window closed while I was importing a "
                                                                       "profile, and nothing happened afterwards."));
    input->setFixedSize(280, 64);
    inputs->addArrangedSubview(input);
  }
  auto* textView = new sui::TextView;
  sui::composedStyle(sui::TextViewStyle::font(sui::largeFont()), sui::TextViewStyle::text("macOS 14.2 (23C64)"))(*textView);
  textView->setTextColor(p::foreground(appearance));
  inputs->addArrangedSubview(textView);
  grid->addWidget(inputs, 1, 1, Qt::AlignTop);

  // Table, divider, stacks.
  auto* containers = section("Table, divider, stacks", appearance);
  containers->setFixedWidth(300);
  auto* table = new app::ui::TableView<std::string>;
  // The appearance is captured by value because the table keeps this function after the local
  // variable is gone.
  table->viewForContent = [appearance](const std::string& value) {
    return label(sui::composedStyle(L::font(sui::largeFont()), L::text(qs(value)),
                                    L::textColor(sui::palette::foreground(appearance)),
                                    L::backgroundColor(sui::palette::cardBackground(appearance))));
  };
  table->setRowHeight(36);
  // The view maker and the row height are set first, so the rows are made with both in place.
  table->setCollection({"Work profile", "Personal profile", "Test profile"});
  // Three rows of 36 take 108, so a height of 112 shows them all without scrolling.
  table->setFixedSize(280, 112);
  // Selects the middle row, so the picture shows a selected row between two plain ones.
  table->selectRow(1);
  containers->addArrangedSubview(table);
  auto* divider = new app::ui::Divider;
  divider->setFixedWidth(280);
  containers->addArrangedSubview(divider);
  auto* row = new sui::StackView;
  sui::composedStyle(sui::horizontalStackViewStyle(), sui::stackViewSpacing(4))(*row);
  for (const char* word : {"one", "two", "three"}) {
    row->addArrangedSubview(label(sui::composedStyle(L::text(word), L::font(sui::captionFont()), text,
                                                     L::backgroundColor(p::buttonBackground(appearance)))));
  }
  row->setFixedWidth(280);
  containers->addArrangedSubview(row);
  // An empty widget that shows just the layer styles: fill, rounded corners, border and the
  // shadow, which depends on the appearance.
  auto* card = new QWidget;
  sui::composedStyle(sui::layerBackgroundColor(p::cardBackground(appearance)), sui::layerCornerRadius(8),
                     sui::layerBorderColor(p::subtleBackground(appearance)), sui::layerBorderWidth(1),
                     sui::appearanceShadow(dark))(*card);
  card->setFixedSize(280, 40);
  containers->addArrangedSubview(card);
  grid->addWidget(containers, 0, 2, Qt::AlignTop);

  // Images.
  auto* images = section("Images", appearance);
  auto* imageGrid = new QWidget;
  auto* imageLayout = new QGridLayout(imageGrid);
  imageLayout->setContentsMargins(0, 0, 0, 0);
  // The order counts: these sixteen images get the indexes 0 to 15, and the tinting below goes by
  // index.
  const std::vector<const QImage*> named = {
      &sui::trashImage(),   &sui::cancelImage(),     &sui::checkImage(),       &sui::fallbackProfileIcon(),
      &sui::infoImage(),    &sui::arrowClockwiseImage(), &sui::copyImage(),    &sui::plusImage(),
      &sui::idCardImage(),  &sui::qrCodeScanImage(), &sui::keyboardImage(),    &sui::accessDeniedImage(),
      &sui::envelopeOpenImage(), &sui::homeSmallImage(), &sui::planeSmallImage(), &sui::phoneLaptopImage()};
  std::vector<QImage> all;
  // Copying a QImage shares its pixels until one copy is changed, so this costs little.
  for (const QImage* image : named) all.push_back(*image);
  // These five take the indexes 16 to 20 and keep the tint the view starts with.
  for (const char* channel : {"devel", "rolling", "staging", "internal", "production"}) {
    all.push_back(sui::menuImage(channel));
  }
  // Indexes 21 to 23. The first of them is drawn without a tint, in its own colours, and the other
  // two are tinted like the monochrome images. Inserting an image earlier shifts these numbers and
  // the conditions below with them.
  for (const char* name : {"circle_app_icon", "all_users", "current_user"}) all.push_back(sui::namedImage(name));
  int index = 0;
  for (const QImage& image : all) {
    auto* view = new sui::ImageView;
    sui::composedStyle(sui::image(image), sui::aspectFitImageStyle())(*view);
    // Monochrome artwork takes the text colour, as template images do.
    if (index < 16 || index >= 22) view->setTint(p::foreground(appearance));
    if (index == 21) view->setTint(std::nullopt);
    view->setFixedSize(32, 32);
    // Eight to a row: index 10 lands in row 1, column 2, and the 24 images fill three rows.
    imageLayout->addWidget(view, index / 8, index % 8);
    ++index;
  }
  images->addArrangedSubview(imageGrid);
  grid->addWidget(images, 1, 2, Qt::AlignTop);

  // Sizes the window to its grid, then shows it and runs the pending events, so layout and first
  // painting are done before the caller takes the picture.
  window.adjustSize();
  window.show();
  QApplication::processEvents();
  return gallery;
}

// Checks in the loop are EXPECT and not ASSERT, so a failure in light still lets the dark picture
// be saved and the palette be restored at the end.
TEST(Gallery, EveryControlInLightAndDark) {
  for (bool dark : {false, true}) {
    auto gallery = buildGallery(dark);
    for (const auto& [name, font] : gallery->fonts) {
      // QFontInfo tells which family was really matched, while QFont::family() would just repeat
      // the name asked for and hide a substitution.
      const QString family = QFontInfo(*font).family();
#ifdef CORVANE_TEST_FONTS_DIR
      // Drawn with the bundles' typeface files.
      EXPECT_TRUE(family == "Overpass" || family == "Overpass Mono") << name.toStdString() << ": " << family.toStdString();
#else
      EXPECT_TRUE(family == "Open Sans" || family == "DejaVu Sans Mono") << name.toStdString() << ": " << family.toStdString();
#endif
    }
    const QImage picture = gallery->window.grab().toImage();
    EXPECT_FALSE(picture.isNull());
    // The name differs by appearance, so the second round does not overwrite the first picture.
    const QString path = QDir(screenshotDir()).filePath(dark ? "ui-kit-dark.png" : "ui-kit-light.png");
    EXPECT_TRUE(picture.save(path)) << path.toStdString();
    // The window background follows the appearance.
    EXPECT_EQ(QColor(picture.pixel(2, 2)), dark ? QColor(18, 18, 18) : QColor(255, 255, 255));
  }
  setDarkPalette(false);
}

}  // namespace
