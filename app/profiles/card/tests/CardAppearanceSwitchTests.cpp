// The card screens' tinted images (the profile screen's buttons, the posture screen's close and
// copy buttons) take the label colour of the new appearance when the application switches from
// light to dark while a screen is open: read from a picture of the screen.

#include <gtest/gtest.h>

#include <QApplication>

#include <functional>
#include <optional>

#include "../../../../shared/ui/tests/QtTestApp.h"
#include "app/profiles/card/HalvexView.h"
#include "app/profiles/card/ProfileInfoView.h"
#include "app/shell/LegacyEnvironment.h"
#include "app/ui/Buttons.h"
#include "architecture/Reducer.h"
#include "shared/ui/Images.h"

namespace {

using namespace app::profiles::card;
using Store = architecture::Store<CardState, CardAction>;

platform::nexal::Profile switchProfile() {
  platform::nexal::Profile profile("corvane-handle", "Northwind Traders");
  profile.rootFingerprint = "9f86d081884c7d659a2feaa0c55ad015";
  return profile;
}

// A store that takes every state it is sent through `replace` and ignores the views' actions.
struct Screens {
  std::shared_ptr<std::optional<CardState>> pending = std::make_shared<std::optional<CardState>>();
  Store store{CardState::with(switchProfile()),
              architecture::Reducer<CardState, CardAction, int>(
                  [pending = pending](CardState& state, const CardAction&, const int&) {
                    if (*pending) state = std::move(**pending);
                    pending->reset();
                    return architecture::Effect<CardAction>::none();
                  }),
              0};
  void replace(CardState state) {
    *pending = std::move(state);
    store.send(CardAction::make<"setShouldShowDeleteAlert">());
  }
};

// The live environment, with log lines dropped (they would read the app's configuration).
app::shell::LegacyEnvironment quietEnvironment() {
  app::shell::LegacyEnvironment environment = app::shell::LegacyEnvironment::live();
  environment.setup.log = [](auto&&...) { return architecture::Effect<architecture::Never>::none(); };
  return environment;
}

// The part of a picture of `root` that `part` covers.
QImage pictureOf(QWidget& root, const QWidget& part) {
  const QRect area(part.mapTo(&root, QPoint(0, 0)), part.size());
  return root.grab().toImage().copy(area);
}

struct TintCase {
  const char* name;
  // Makes the screen in `screens` and returns it with the image view to look at.
  std::function<std::pair<std::unique_ptr<QWidget>, shared::ui::ImageView*>(Screens&)> build;
};

void PrintTo(const TintCase& c, std::ostream* out) { *out << c.name; }

std::pair<std::unique_ptr<QWidget>, shared::ui::ImageView*> posture(Screens& screens, bool copyButton) {
  auto view = std::make_unique<HalvexView>(screens.store);
  view->resize(344, 500);
  auto state = CardState::with(switchProfile());
  state.screen = CardState::Screen::halvex(CardState::HalvexState::result(switchProfile(), Qv_Halvex()));
  screens.replace(state);
  shared::ui::ImageView* found = nullptr;
  // By dynamic type: the kit's views carry no meta-object of their own.
  for (auto* child : view->findChildren<QWidget*>()) {
    auto* image = dynamic_cast<shared::ui::ImageView*>(child);
    if (image == nullptr) continue;
    const bool isCopy = image->image() == shared::ui::copyImage();
    const bool isClose = image->image() == shared::ui::cancelImage();
    if ((copyButton && isCopy) || (!copyButton && isClose)) found = image;
  }
  return {std::move(view), found};
}

const TintCase kCases[] = {
    {"profile screen's remove button",
     [](Screens& screens) -> std::pair<std::unique_ptr<QWidget>, shared::ui::ImageView*> {
       auto view = std::make_unique<ProfileInfoView>(screens.store);
       view->resize(344, 344);
       shared::ui::ImageView* image = &view->removeButton().imageView();
       return {std::move(view), image};
     }},
    {"posture screen's close button", [](Screens& screens) { return posture(screens, false); }},
    {"posture screen's copy button", [](Screens& screens) { return posture(screens, true); }},
};

class CardAppearanceSwitch : public ::testing::TestWithParam<TintCase> {
 protected:
  void SetUp() override { setDarkPalette(false); }
  void TearDown() override { setDarkPalette(false); }
  app::shell::ScopedCurrent current{quietEnvironment()};
};

TEST_P(CardAppearanceSwitch, TheImageTakesTheNewLabelColour) {
  Screens screens;
  auto [view, image] = GetParam().build(screens);
  ASSERT_NE(image, nullptr);
  const QColor light = QApplication::palette().color(QPalette::WindowText);
  ASSERT_TRUE(paintsColour(pictureOf(*view, *image), light));
  const QImage lightScreen = view->grab().toImage();

  setDarkPalette(true);
  QCoreApplication::sendPostedEvents();
  const QColor dark = QApplication::palette().color(QPalette::WindowText);
  const QImage switched = pictureOf(*view, *image);
  EXPECT_TRUE(paintsColour(switched, dark)) << dark.name().toStdString() << " is not painted";
  EXPECT_FALSE(paintsColour(switched, light)) << "still paints " << light.name().toStdString();

  saveSwitchPictures(QStringLiteral("switch-card-"), GetParam().name, lightScreen, view->grab().toImage(), [] {
    Screens fresh;
    return GetParam().build(fresh).first->grab().toImage();
  });
}

INSTANTIATE_TEST_SUITE_P(CardScreens, CardAppearanceSwitch, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<TintCase>& info) { return caseNameOf(info.param.name); });

}  // namespace
