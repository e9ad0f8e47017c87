// The registration failure screen, offscreen, over a store that records what it is sent and
// moves between screens on goToScreen.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QMouseEvent>

#include "../../../../shared/ui/tests/QtTestApp.h"
#include "app/profiles/registration/FailureView.h"
#include "app/ui/Buttons.h"
#include "app/ui/LocalizedString.h"
#include "architecture/Reducer.h"
#include "shared/ui/StackView.h"
#include "shared/ui/Style.h"
#include "shared/ui/TextControls.h"

namespace app::profiles::registration {
namespace {

using architecture::Case;
using Mode = RegisterProfileState::FailureMode;
using Screen = RegisterProfileState::Screen;

// The optional last field stays at its default. The tests pick the failure mode themselves, so the
// name given here does not decide which screen appears.
credentials::core::TeskError sampleError() {
  credentials::core::TeskError error;
  error.domain = "registration";
  error.name = "InternalError";
  error.message = "Something went wrong";
  return error;
}

// A store with a recording reducer in place of the real one: each action's case name is noted, and
// goToScreen alone changes the state. A click on home is thus seen as "dismissViewController"
// without anything being dismissed.
struct Harness {
  // Shared with the reducer's lambda, so both see one list. It is declared before store because
  // members are initialised in that order and the lambda copies it.
  std::shared_ptr<std::vector<std::string>> sent = std::make_shared<std::vector<std::string>>();
  FailureView::Store store;

  explicit Harness(Screen screen)
      : store(
            [&] {
              // loading() supplies a complete state; the screen under test then replaces its own.
              RegisterProfileState state = RegisterProfileState::loading("https://example.test/register", shared::FlowType::unknown);
              state.screen = std::move(screen);
              return state;
            }(),
            architecture::Reducer<RegisterProfileState, RegisterProfileAction, int>(
                [sent = sent](RegisterProfileState& state, const RegisterProfileAction& action, const int&) {
                  std::visit([&](const auto& c) { sent->push_back(std::string(c.caseName)); },
                             static_cast<const RegisterProfileAction::variant&>(action));
                  if (const auto* go = std::get_if<Case<"goToScreen", Screen>>(&action)) state.screen = go->value;
                  return architecture::Effect<RegisterProfileAction>::none();
                }),
            0) {}
  // Clears the record afterwards, so the goToScreen that moved the screen is not counted among the
  // actions a test expects.
  void go(Screen screen) {
    store.send(RegisterProfileAction::goToScreen(std::move(screen)));
    sent->clear();
  }
};

// The labels' texts in stack order, title first. The buttons are not labels and are left out, so
// index 1 is the first line under the title.
std::vector<QString> texts(FailureView& view) {
  std::vector<QString> out;
  for (QWidget* item : view.stackView().arrangedSubviews()) {
    if (auto* label = dynamic_cast<shared::ui::Label*>(item)) out.push_back(label->text());
  }
  return out;
}

// Saves the view as shown in the application's current palette.
void save(FailureView& view, const QString& name) {
  const bool dark = QApplication::palette().color(QPalette::Window).lightness() < 128;
  // Narrow views are brought to 560 by 400; a wider one, such as the 900 by 420 of the button
  // test, keeps its size.
  if (view.width() < 560) view.resize(560, 400);
  view.show();
  // Lets pending layout and paint work finish before the picture is taken.
  QApplication::processEvents();
  // The environment variable takes precedence over the directory set at build time.
  QString dir = qEnvironmentVariable("CORVANE_SCREENSHOT_DIR");
  if (dir.isEmpty()) dir = QStringLiteral(CORVANE_SCREENSHOTS_DIR);
  QDir().mkpath(dir);
  // A picture that cannot be written fails the test but lets it run on. The suffix follows the
  // palette, so the two appearances do not overwrite each other.
  EXPECT_TRUE(view.grab().save(QDir(dir).filePath(name + (dark ? "-dark.png" : "-light.png"))));
}

// Pictures of a failure screen in both appearances, each built in its appearance.
void saveBoth(Screen screen, const QString& name) {
  for (bool dark : {false, true}) {
    // Set before the view exists, so that colours chosen during construction belong to this
    // appearance.
    setDarkPalette(dark);
    Harness h(screen);
    FailureView view(h.store);
    save(view, name);
  }
  // The palette is shared by the whole application; later tests start from the light one again.
  setDarkPalette(false);
}

TEST(FailureView, GeneralErrorOffersAReportAndHome) {
  // Widgets need a running QApplication, so this comes before the first view is made.
  qtTestApp();
  Harness h(Screen::failure(Mode::generalError(sampleError())));
  FailureView view(h.store);
  view.resize(560, 400);
  // Three labels and one container that holds both buttons.
  EXPECT_EQ(view.stackView().arrangedSubviews().size(), 4u);
  EXPECT_EQ(texts(view).size(), 3u);
  ASSERT_NE(view.submitErrorButton(), nullptr);
  ASSERT_NE(view.homeButton(), nullptr);

  view.submitErrorButton()->click();
  view.homeButton()->click();
  // Cancelling sends the same action as the home button, hence the second "dismissViewController"
  // below.
  view.didTapCancelButton();
  EXPECT_EQ(*h.sent, (std::vector<std::string>{"openErrorReportViewControllerForGeneralError", "dismissViewController",
                                               "dismissViewController"}));
  saveBoth(Screen::failure(Mode::generalError(sampleError())), "registration-failure-general");
}

// Trying again does not help while local authentication cannot run: the screen says why.
TEST(FailureView, UnavailableLocalAuthenticationShowsItsReason) {
  qtTestApp();
  credentials::core::TeskError error{"registration", "localAuthenticationUnavailable",
                                     "the PAM service \"corvane\" is not set up. An administrator can add "
                                     "/etc/pam.d/corvane.",
                                     std::nullopt};
  Harness h(Screen::failure(Mode::generalError(error)));
  FailureView view(h.store);
  const auto shown = texts(view);
  // Asserted, not just expected: shown[1] is read next and must exist.
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_TRUE(shown[1].contains(QStringLiteral("/etc/pam.d/corvane"))) << shown[1].toStdString();
  EXPECT_FALSE(shown[1].contains(QString::fromStdString(ui::LocalizedString::registrationFailureTryAgain().text())));
  saveBoth(Screen::failure(Mode::generalError(error)), "registration-failure-local-auth-unavailable");
}

// The lines under the title sit in the stack as the title does: a short one centred, as wide as
// its text; a long one (local authentication's reason) across the stack's whole width, wrapped.
TEST(FailureView, ShortLinesAreCentredAndLongOnesWrapAtTheStacksWidth) {
  qtTestApp();
  credentials::core::TeskError unavailable{"registration", "localAuthenticationUnavailable",
                                           "the PAM service \"corvane\" is not set up. An administrator can add "
                                           "/etc/pam.d/corvane.",
                                           std::nullopt};
  // The sample message is short and the PAM reason long, so both branches below get their turn.
  const struct {
    const char* name;
    Mode mode;
  } cases[] = {{"general error", Mode::generalError(sampleError())},
               {"local authentication unavailable", Mode::generalError(unavailable)},
               {"link invalid", Mode::linkInvalid(sampleError())}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(Screen::failure(c.mode));
    FailureView view(h.store);
    view.resize(900, 550);
    view.show();
    // Sizes and positions are read below, so the layout has to have run at the shown size.
    QApplication::processEvents();
    const shared::ui::StackView& stack = view.stackView();
    int lines = 0;
    for (QWidget* row : stack.arrangedSubviews()) {
      auto* label = dynamic_cast<shared::ui::Label*>(row);
      // The lines are told from the title by their missing AlignHCenter: a short one is centred by
      // where the label sits, not by its text alignment.
      if (label == nullptr || label->alignment() & Qt::AlignHCenter) continue;  // the buttons, the title
      ++lines;
      SCOPED_TRACE(label->text().toStdString());
      const int oneLine = label->fontMetrics().horizontalAdvance(label->text());
      // In a stack 440 wide, a text of 150 must get a label of at least 150 but less than 440,
      // with its middle at 220; the tolerance of 1 allows for whole-pixel rounding.
      if (oneLine < stack.width()) {
        EXPECT_LT(label->width(), stack.width());
        EXPECT_GE(label->width(), oneLine);
        EXPECT_NEAR(label->x() + label->width() / 2.0, stack.width() / 2.0, 1.0);
      } else {
        EXPECT_EQ(label->width(), stack.width());
        // Asks for at least two lines of text: with a font height of 17 the label must exceed 33.
        EXPECT_GT(label->height(), 2 * label->fontMetrics().height() - 1) << "not wrapped";
      }
    }
    // Guards against a pass in which no label reached the checks above.
    EXPECT_GE(lines, 2);
  }
}

TEST(FailureView, LinkInvalidOffersHomeOnly) {
  qtTestApp();
  Harness h(Screen::failure(Mode::linkInvalid(sampleError())));
  FailureView view(h.store);
  // Four labels and the button container: one label more than the general error has.
  EXPECT_EQ(view.stackView().arrangedSubviews().size(), 5u);
  EXPECT_EQ(texts(view).size(), 4u);
  // Null means the button does not exist on this screen, not that it is merely hidden.
  EXPECT_EQ(view.submitErrorButton(), nullptr);
  ASSERT_NE(view.homeButton(), nullptr);
  view.homeButton()->click();
  EXPECT_EQ(*h.sent, std::vector<std::string>{"dismissViewController"});
  saveBoth(Screen::failure(Mode::linkInvalid(sampleError())), "registration-failure-link-invalid");
}

// Every failure state rebuilds the content once; other screens leave it as it is; a new mode
// replaces the old content.
TEST(FailureView, RendersFailureStatesFromScratchAndIgnoresTheRest) {
  qtTestApp();
  Harness h(Screen::loading());
  FailureView view(h.store);
  EXPECT_TRUE(view.stackView().arrangedSubviews().empty());
  h.go(Screen::failure(Mode::generalError(sampleError())));
  // The same failure again: the stack must still hold 4 views afterwards, not 8.
  h.go(Screen::failure(Mode::generalError(sampleError())));
  EXPECT_EQ(view.stackView().arrangedSubviews().size(), 4u);
  h.go(Screen::loading());
  // Moving to loading builds nothing and removes nothing, so the last failure's content remains.
  EXPECT_EQ(view.stackView().arrangedSubviews().size(), 4u);
  h.go(Screen::failure(Mode::linkInvalid(sampleError())));
  EXPECT_EQ(view.stackView().arrangedSubviews().size(), 5u);
  // The mode without a report button must also drop the pointer to the one built earlier.
  EXPECT_EQ(view.submitErrorButton(), nullptr);
}

// The wider button sets the container's width; the other keeps its own, both at the leading edge.
TEST(FailureView, TheWiderButtonSetsTheWidth) {
  qtTestApp();
  // Each appearance is tried with each button as the wider one, so neither can have a fixed role
  // in setting the width.
  for (bool dark : {false, true}) {
    for (bool longHome : {false, true}) {
      SCOPED_TRACE(longHome ? "long home title" : "long report title");
      setDarkPalette(dark);
      Harness h(Screen::failure(Mode::generalError(sampleError())));
      FailureView view(h.store);
      app::ui::ImageTextButton* longer = longHome ? view.homeButton() : view.submitErrorButton();
      app::ui::ImageTextButton* other = longHome ? view.submitErrorButton() : view.homeButton();
      // Changes the title after the view was built, so the container has to follow a button that
      // grows later.
      app::ui::ImageTextButtonStyle::text(QStringLiteral("Return to the home screen and try again later"))(*longer);
      view.resize(900, 420);
      view.show();
      QApplication::processEvents();
      // The wider button's block is centred in the stack; the other starts where it starts.
      const QWidget* column = longer->parentWidget();
      EXPECT_EQ(longer->width(), longer->sizeHint().width());
      // The narrower button keeps its natural width instead of being stretched to match.
      EXPECT_EQ(other->width(), other->sizeHint().width());
      EXPECT_LT(other->width(), longer->width());
      // Both have the same parent, so their x values can be compared directly.
      EXPECT_EQ(other->x(), longer->x());
      EXPECT_NEAR(longer->x() + longer->width() / 2.0, column->width() / 2.0, 1.0);
      // QRect::bottom() is the last row inside, so 1 more is the first row below it, and 16 is the
      // gap: a report button at y 0 and 32 high ends at row 31 and puts home at y 48.
      EXPECT_EQ(view.homeButton()->y(), view.submitErrorButton()->geometry().bottom() + 1 + 16);
      // Saved for one of the two cases, since the file name tells appearances apart but not which
      // title is long.
      if (longHome) save(view, "registration-failure-long-button");
    }
  }
  setDarkPalette(false);
}

// A click on the background stops at the view: its parent never sees it.
TEST(FailureView, SwallowsBackgroundClicks) {
  qtTestApp();
  // Counts the presses that reach it; QApplication passes a mouse press on to the parent when the
  // child ignores it.
  struct Parent : QWidget {
    int presses = 0;
    void mousePressEvent(QMouseEvent*) override { ++presses; }
  } parent;
  Harness h(Screen::failure(Mode::linkInvalid(sampleError())));
  // Owned by parent, which deletes it when the test ends.
  auto* view = new FailureView(h.store, &parent);
  parent.resize(560, 400);
  view->resize(560, 400);
  // A point near the corner, away from the labels and buttons, sent straight to the view.
  QMouseEvent press(QEvent::MouseButtonPress, QPointF(3, 3), view->mapToGlobal(QPointF(3, 3)), Qt::LeftButton,
                    Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(view, &press);
  EXPECT_EQ(parent.presses, 0);
  // The press must not act as a button either: no action reaches the store.
  EXPECT_TRUE(h.sent->empty());
}

}  // namespace
}  // namespace app::profiles::registration
