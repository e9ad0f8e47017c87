// Controls that keep colours of their own (a tint, a text colour, a fill) take the new ones when the
// application switches between light and dark while they are open: each is built in light, the
// palette turns dark, and the colours actually painted are read from a picture of the control.

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>

#include <functional>
#include <memory>

#include "../../../shared/ui/tests/QtTestApp.h"
#include "app/shell/ViewController.h"
#include "app/ui/Buttons.h"
#include "app/ui/CodeViews.h"
#include "app/ui/Containers.h"
#include "app/ui/Popover.h"
#include "shared/ui/Appearance.h"

namespace ui = app::ui;
namespace sui = shared::ui;

namespace {

QColor windowText() { return QApplication::palette().color(QPalette::WindowText); }

// One control under test: what is made, what is pictured, and the colour that must be painted,
// judged for the application's palette at the time of asking.
struct Built {
  std::shared_ptr<void> keep;  // whatever owns the control
  QWidget* pictured = nullptr;
};

struct SwitchCase {
  const char* name;
  std::function<Built()> build;
  std::function<QColor()> painted;
};

void PrintTo(const SwitchCase& c, std::ostream* out) { *out << c.name; }

QImage blackSquare() {
  QImage image(20, 20, QImage::Format_ARGB32);
  image.fill(Qt::black);
  return image;
}

template <class W>
Built alone(std::unique_ptr<W> widget, QSize size) {
  widget->resize(size);
  QWidget* raw = widget.get();
  return {std::shared_ptr<W>(std::move(widget)), raw};
}

const SwitchCase kCases[] = {
    {"code entry digits and dashes",
     [] {
       auto code = std::make_unique<ui::RendCodeInputView>();
       code->set(QStringLiteral("7K3P9QXW2"));
       const QSize size = code->sizeHint();
       return alone(std::move(code), size);
     },
     windowText},
    {"icon and title button",
     [] { return alone(std::make_unique<ui::IconTitleButton>(blackSquare(), QStringLiteral("Update now")), {120, 60}); },
     windowText},
    {"divider",
     [] { return alone(std::make_unique<ui::Divider>(), {40, 1}); },
     [] { return sui::palette::buttonBackgroundSelected(sui::appearanceFor(sui::isDark(sui::applicationAppearanceName()))); }},
    {"popover texts",
     [] {
       struct Held {
         ui::Popover popover{QStringLiteral("Sign in here"), QStringLiteral("Short body.")};
         std::unique_ptr<QWidget> content{popover.makeContentView()};
       };
       auto held = std::make_shared<Held>();
       held->content->adjustSize();
       return Built{held, held->content.get()};
     },
     [] { return sui::palette::foreground(sui::appearanceFor(sui::isDark(sui::applicationAppearanceName()))); }},
    {"presented view background",
     [] {
       auto presenting = std::make_shared<app::shell::ViewController>();
       auto presented = std::make_shared<app::shell::ViewController>();
       presenting->view()->resize(120, 80);
       presenting->present(presented, std::make_shared<ui::DefaultAnimator>());
       return Built{presenting, presented->view()};
     },
     [] { return QApplication::palette().color(QPalette::Window); }},
};

class AppearanceSwitch : public ::testing::TestWithParam<SwitchCase> {
 protected:
  void SetUp() override { setDarkPalette(false); }
  void TearDown() override { setDarkPalette(false); }
};

TEST_P(AppearanceSwitch, ABuiltControlPaintsTheNewAppearancesColours) {
  const SwitchCase& c = GetParam();
  const Built built = c.build();
  const QColor light = c.painted();
  const QImage lightPicture = built.pictured->grab().toImage();
  ASSERT_TRUE(paintsColour(lightPicture, light)) << c.name;

  setDarkPalette(true);
  QCoreApplication::sendPostedEvents();
  const QColor dark = c.painted();
  ASSERT_NE(dark, light);
  const QImage switched = built.pictured->grab().toImage();
  EXPECT_TRUE(paintsColour(switched, dark)) << c.name << ": " << dark.name().toStdString() << " is not painted";
  EXPECT_FALSE(paintsColour(switched, light)) << c.name << ": still paints " << light.name().toStdString();

  // Back to light: the first colours again.
  setDarkPalette(false);
  QCoreApplication::sendPostedEvents();
  EXPECT_TRUE(paintsColour(built.pictured->grab().toImage(), light)) << c.name;

  saveSwitchPictures(QStringLiteral("switch-"), c.name, lightPicture, switched, [&c] {
    setDarkPalette(true);
    return c.build().pictured->grab().toImage();
  });
}

INSTANTIATE_TEST_SUITE_P(Controls, AppearanceSwitch, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<SwitchCase>& info) { return caseNameOf(info.param.name); });

}  // namespace
