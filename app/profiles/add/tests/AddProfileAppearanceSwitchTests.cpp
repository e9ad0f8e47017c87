// The add-profile screens' images tinted with the label colour (the start tiles, the import tiles,
// the envelope, the error screen's buttons) and the tiles' grey descriptions take the new colour
// when the application switches from light to dark while a screen is open: read from a picture of
// the screen.

#include <gtest/gtest.h>

#include <QApplication>

#include <functional>
#include <memory>

#include "../../../../shared/ui/tests/QtTestApp.h"
#include "app/profiles/add/AddProfileScreens.h"
#include "app/shell/LegacyEnvironment.h"
#include "architecture/Reducer.h"
#include "architecture/Store.h"
#include "shared/ui/Appearance.h"

namespace {

namespace add = app::profiles::add;
namespace sui = shared::ui;

// A store that keeps its first state and ignores what the screens send.
add::AddProfileStore quietAddProfileStore() {
  return add::AddProfileStore(add::AddProfileState::initial(),
                              architecture::Reducer<add::AddProfileState, add::AddProfileAction, int>(
                                  [](add::AddProfileState&, const add::AddProfileAction&, const int&) {
                                    return architecture::Effect<add::AddProfileAction>::none();
                                  }),
                              0);
}

QColor labelColour() { return sui::palette::foreground(sui::appearanceFor(sui::isDark(sui::applicationAppearanceName()))); }
QColor descriptionGrey() {
  const int grey = sui::isDark(sui::applicationAppearanceName()) ? 170 : 127;
  return QColor(grey, grey, grey);
}

struct AddSwitchCase {
  const char* name;
  // Makes the screen and names the part to look at.
  std::function<std::pair<std::unique_ptr<QWidget>, QWidget*>()> build;
  // The colour the part paints, for the application's appearance.
  QColor (*colour)() = labelColour;
  // How far from it the nearest pixel may be: small grey text never quite reaches its colour.
  int tolerance = 6;
};

void PrintTo(const AddSwitchCase& c, std::ostream* out) { *out << c.name; }

template <class View, class Part>
std::pair<std::unique_ptr<QWidget>, QWidget*> screen(std::unique_ptr<View> view, Part part) {
  view->resize(1000, 700);
  QWidget* image = part(*view);
  return {std::move(view), image};
}

const AddSwitchCase kAddSwitchCases[] = {
    {"start screen's register tile",
     [] {
       return screen(std::make_unique<add::AddProfileView>(quietAddProfileStore()),
                     [](add::AddProfileView& v) { return &v.registerButton().imageView(); });
     }},
    {"start screen's register tile description",
     [] {
       return screen(std::make_unique<add::AddProfileView>(quietAddProfileStore()),
                     [](add::AddProfileView& v) { return &v.registerButton().text2(); });
     },
     descriptionGrey, 16},
    {"import choice's keyboard tile",
     [] {
       return screen(std::make_unique<add::ImportChoiceView>(quietAddProfileStore()),
                     [](add::ImportChoiceView& v) { return &v.keyboardDisplayButton().imageView(); });
     }},
    {"import choice's scan tile",
     [] {
       return screen(std::make_unique<add::ImportChoiceView>(quietAddProfileStore()),
                     [](add::ImportChoiceView& v) { return &v.scanDisplayButton().imageView(); });
     }},
    {"import choice's keyboard tile description",
     [] {
       return screen(std::make_unique<add::ImportChoiceView>(quietAddProfileStore()),
                     [](add::ImportChoiceView& v) { return &v.keyboardDisplayButton().text2(); });
     },
     descriptionGrey, 16},
    {"registration envelope",
     [] {
       return screen(std::make_unique<add::RegisterNewProfileView>(),
                     [](add::RegisterNewProfileView& v) { return &v.envelopeView(); });
     }},
    {"error screen's report button",
     [] {
       return screen(std::make_unique<add::GenericErrorView>(quietAddProfileStore()),
                     [](add::GenericErrorView& v) { return &v.reportButton().imageView(); });
     }},
};

class AddProfileAppearanceSwitch : public ::testing::TestWithParam<AddSwitchCase> {
 protected:
  void SetUp() override { setDarkPalette(false); }
  void TearDown() override { setDarkPalette(false); }
  app::shell::ScopedCurrent current{app::shell::LegacyEnvironment::live()};
};

// The part of a picture of `root` that `part` covers.
QImage pictureOfPart(QWidget& root, const QWidget& part) {
  return root.grab().toImage().copy(QRect(part.mapTo(&root, QPoint(0, 0)), part.size()));
}

TEST_P(AddProfileAppearanceSwitch, ThePartTakesTheNewColour) {
  auto [view, image] = GetParam().build();
  ASSERT_NE(image, nullptr);
  ASSERT_FALSE(image->size().isEmpty());
  const QColor light = GetParam().colour();
  ASSERT_TRUE(paintsColour(pictureOfPart(*view, *image), light, GetParam().tolerance));
  const QImage lightScreen = view->grab().toImage();

  // The switch as the app sees it: the palette turns, and the app posts the new appearance.
  setDarkPalette(true);
  sui::postAppearanceUpdated(sui::applicationAppearanceName());
  QCoreApplication::sendPostedEvents();
  const QColor dark = GetParam().colour();
  const QImage switched = pictureOfPart(*view, *image);
  // Each dark colour is one the light one cannot reach on the dark background, blended or not.
  EXPECT_TRUE(paintsColour(switched, dark, GetParam().tolerance)) << dark.name().toStdString() << " is not painted";

  saveSwitchPictures(QStringLiteral("switch-add-profile-"), GetParam().name, lightScreen, view->grab().toImage(),
                     [] { return GetParam().build().first->grab().toImage(); });
}

INSTANTIATE_TEST_SUITE_P(AddProfileScreens, AddProfileAppearanceSwitch, ::testing::ValuesIn(kAddSwitchCases),
                         [](const ::testing::TestParamInfo<AddSwitchCase>& info) { return caseNameOf(info.param.name); });

}  // namespace
