// The report form and the retirement notice, offscreen; every screen is saved in light and dark.
#include <gtest/gtest.h>

#include <QKeyEvent>
#include <QLayout>
#include <QPlainTextEdit>
#include <QtTest/QTest>

#include "QtTestApp.h"
#include "app/services/ErrorReportReducer.h"
#include "app/services/ErrorReportView.h"
#include "app/services/VersionRetirementReducer.h"
#include "app/services/VersionRetirementView.h"
#include "app/shell/LegacyEnvironment.h"
#include "app/shell/WindowController.h"
#include "app/ui/Buttons.h"
#include "app/ui/LocalizedString.h"
#include "shared/ui/ActivityIndicator.h"
#include "shared/ui/Appearance.h"
#include "shared/ui/Button.h"
#include "shared/ui/Keyboard.h"
#include "shared/ui/Style.h"
#include "shared/ui/TextControls.h"

namespace {

using namespace app::services;
using app::shell::LegacyEnvironment;
using app::ui::LocalizedString;
using architecture::Case;
using architecture::Effect;
using architecture::Never;
using Info = ErrorReportState::UserInfo;
namespace sui = shared::ui;

QString qs(const LocalizedString& text) { return QString::fromStdString(text.text()); }

// Returns a reference to the pointer, so the environment below can write it and a test can read
// it. It is not reset between tests.
QWidget*& firstResponder() {
  static QWidget* responder = nullptr;
  return responder;
}

// The record the form reaches: a stored name and e-mail, and toasts and reports that do nothing.
LegacyEnvironment quietRecord() {
  // Starts from the live record, so whatever is not replaced below keeps its live behaviour.
  LegacyEnvironment record = LegacyEnvironment::live();
  // Any key other than userFeedbackName is answered with the e-mail address. The value is handed
  // over as soon as the effect runs, with no waiting.
  record.defaults.getString = [](app::shell::DefaultsKey key) {
    return Effect<std::optional<std::string>>::named({key}, "getString(_:run:)", [key](const auto& out) {
      out(key == app::shell::DefaultsKey::userFeedbackName ? std::optional<std::string>("Ada Lovelace")
                                                           : std::optional<std::string>("ada@example.com"));
    });
  };
  record.defaults.setString = [](app::shell::DefaultsKey, const std::string&) { return Effect<Never>::none(); };
  record.errorReport.submit = [](const Info&, const std::optional<shared::RuntimeError>&) { return Effect<Never>::none(); };
  record.showSuccessToast = [](const std::string&, app::shell::StartingPosition) { return Effect<Never>::none(); };
  // Notes the widget instead of focusing it, so a test can check the request without an active
  // window.
  record.ui.becomeFirstResponder = [](QWidget* responder) { firstResponder() = responder; };
  record.checkForUpdate = Effect<Never>::none();
  record.openURL = [](const QUrl&) { return Effect<Never>::none(); };
  return record;
}

// Gives each test its own environment, in force for as long as the fixture lives, and its own list
// of sent actions.
class WindowsTest : public ::testing::Test {
 protected:
  // The application has to exist before a palette is set or a widget is made.
  void SetUp() override {
    qtTestApp();
    setDarkPalette(false);
  }
  // Puts the light palette back, so a test that stops halfway through a dark pass does not colour
  // the next one.
  void TearDown() override { setDarkPalette(false); }

  // A store over the form's reducer that remembers every action it is sent.
  ErrorReportStore formStore(ErrorReportState state) {
    // A local copy lets the reducer share ownership of the list without holding on to the fixture.
    auto sent = sentActions;
    return ErrorReportStore(std::move(state),
                            ErrorReportReducer([sent](ErrorReportState& s, const ErrorReportAction& a, const LegacyEnvironment& e) {
                              // Recorded before the real reducer runs, so an action counts even
                              // when it changes nothing in the state.
                              sent->push_back(architecture::describe(a));
                              return errorReportReducer().reduce(s, a, e);
                            }),
                            app::shell::Current());
  }
  // The screen, in light and dark, saved as <name>-light.png and <name>-dark.png.
  static void save(const std::function<std::shared_ptr<app::shell::ViewController>()>& make, const QString& name) {
    // make() is called inside the loop: each appearance gets a fresh controller, built after the
    // palette has been set.
    for (bool dark : {false, true}) {
      setDarkPalette(dark);
      auto controller = make();
      QWidget* view = controller->view();
      view->show();
      // The palette alone does not reach views that repaint on the notification, so it is posted
      // as well. The events are then processed so that layout is done before the picture is taken.
      sui::postAppearanceUpdated(QString::fromUtf8(dark ? sui::kAppearanceDarkAqua.data() : sui::kAppearanceAqua.data()));
      QApplication::processEvents();
      const QString file = kitScreenshotDir() + "/" + name + (dark ? "-dark.png" : "-light.png");
      EXPECT_TRUE(view->grab().save(file)) << file.toStdString();
      // Also checks that the view has kept the size loadView() gave it.
      EXPECT_EQ(view->size(), QSize(900, 550));
    }
    setDarkPalette(false);
  }

  app::shell::ScopedCurrent current{quietRecord()};
  std::shared_ptr<std::vector<std::string>> sentActions = std::make_shared<std::vector<std::string>>();
};

// The description has three lines, which makes the box show line breaks, and contains the "503"
// that the error-mode test looks for.
ErrorReportState errorForm() {
  return ErrorReportState::with(ErrorReportState::Mode::error(shared::RuntimeError::description(
      "The operation couldn't be completed.\nSigning request 4F2A failed: the server answered 503\n(retry later)")));
}

TEST_F(WindowsTest, FeedbackModeShowsNoErrorBoxAndTheFeedbackTexts) {
  ErrorReportView view(formStore(ErrorReportState::with(ErrorReportState::Mode::feedback())));
  view.resize(900, 550);
  // The error label exists in this mode too; it is just not in the stack.
  EXPECT_EQ(view.errorStackView().layout()->count(), 0);
  EXPECT_EQ(view.titleLabel().text(), qs(LocalizedString::sendFeedbackTitle()));
  EXPECT_EQ(view.commentsLabel().text(), qs(LocalizedString::sendFeedbackCommentsHeader()));
  // The title only has to occur somewhere in the label's text; -1 would mean it was not found.
  EXPECT_NE(view.submitButton().label().text().indexOf(qs(LocalizedString::sendFeedbackSubmitButton())), -1);
  // Asks for the colour under the role the label really paints with. Colouring the window text
  // without switching the role to it would fail here.
  EXPECT_EQ(view.submitButton().label().palette().color(view.submitButton().label().foregroundRole()), QColor(Qt::white));

  // Submitting empty inputs sends three empty texts, and empty feedback comes back as an error.
  view.didTapSubmitButton();
  ASSERT_FALSE(sentActions->empty());
  EXPECT_EQ(sentActions->back(), architecture::describe(ErrorReportAction(
                                     Case<"submitErrorReport", Info>{Info{std::string(), std::string(), std::string()}})));
  // No events need processing first: the action, the reducer's answer and update() have all run by
  // the time the tap returns.
  EXPECT_EQ(view.formErrorStackView().layout()->count(), 1);
  EXPECT_EQ(view.formErrorLabel().text(), qs(LocalizedString::sendFeedbackCommentsEmptyError()));
  // Only the comments turn red. The other two still have the grey that the first state, with no
  // error, gave them.
  EXPECT_EQ(view.commentsBorder(), QColor(211, 34, 34));
  EXPECT_EQ(view.nameBorder(), QColor(170, 170, 170));
  EXPECT_EQ(view.emailBorder(), QColor(170, 170, 170));

  // A valid one clears the message and the borders, and only the spinner and cancel stay.
  view.commentsTextInput().textInput().setPlainText("Works well");
  // isVisible() is true only when the parents are shown as well, so the checks below need the form
  // on screen.
  view.show();
  // The submit effect in this environment does nothing, so no answer ends the loading and the form
  // stays in that state for the checks.
  view.didTapSubmitButton();
  EXPECT_EQ(view.formErrorStackView().layout()->count(), 0);
  EXPECT_EQ(view.commentsBorder(), QColor(170, 170, 170));
  EXPECT_TRUE(view.activityIndicator().isVisible());
  EXPECT_TRUE(view.cancelButton().isVisible());
  for (QWidget* hidden : std::initializer_list<QWidget*>{&view.titleLabel(), &view.commentsLabel(), &view.nameTextField(),
                                                         &view.commentsTextInput(), &view.submitButton()}) {
    EXPECT_FALSE(hidden->isVisible());
  }
}

TEST_F(WindowsTest, ErrorModeWrapsTheDescriptionInTheGreyBox) {
  ErrorReportView view(formStore(errorForm()));
  view.resize(900, 550);
  ASSERT_EQ(view.errorStackView().layout()->count(), 1);
  EXPECT_TRUE(view.errorLabel().wordWrap());
  EXPECT_NE(view.errorLabel().text().indexOf("503"), -1);
  EXPECT_EQ(view.titleLabel().text(), qs(LocalizedString::errorReportTitle()));
  EXPECT_EQ(view.commentsLabel().text(), qs(LocalizedString::errorReportCommentsHeader()));
  // Asserted, not just expected, because the next line reads through the pointer. The grey there
  // is the light one, as the fixture sets the light palette.
  ASSERT_NE(sui::layerOf(view.errorLabel()), nullptr);
  EXPECT_EQ(sui::layerOf(view.errorLabel())->backgroundColor, QColor(238, 238, 238));
}

// The form's measures, in both modes: comments 80 high across the body, under them name and
// e-mail in two equal columns 32 apart that together span the same width, each input 32 high
// and 4 under its heading.
TEST_F(WindowsTest, TheFormKeepsItsColumnsAndHeights) {
  // The error box adds height above the inputs in one mode only, so both are measured; the trace
  // names the mode in a failure.
  for (const bool feedback : {false, true}) {
    SCOPED_TRACE(feedback ? "feedback" : "error");
    const ErrorReportState state = feedback ? ErrorReportState::with(ErrorReportState::Mode::feedback()) : errorForm();
    ErrorReportView view(formStore(state));
    view.resize(900, 550);
    view.show();
    // Lets the layouts settle after showing, so the boxes below hold final positions.
    QApplication::processEvents();
    // The widgets sit in a nested body, so their positions are turned into the form's coordinates
    // before they are compared.
    const auto box = [&view](QWidget& w) { return QRect(w.mapTo(&view, QPoint(0, 0)), w.size()); };
    const QRect comments = box(view.commentsTextInput());
    const QRect nameLabel = box(view.nameLabel());
    const QRect emailLabel = box(view.emailLabel());
    const QRect name = box(view.nameTextField());
    const QRect email = box(view.emailTextField());

    EXPECT_EQ(comments.height(), 80);
    EXPECT_EQ(comments.left(), 32);  // the body's margins inside the form
    // QRect::right() is the last pixel inside, one less than left plus width. At a width of 900 it
    // is 900 - 1 - 32 = 867.
    EXPECT_EQ(comments.right(), view.width() - 1 - 32);
    EXPECT_EQ(nameLabel.width(), emailLabel.width());
    // Left plus width is the first pixel past the name column, which avoids the off-by-one of
    // right(): 32 + 402 = 434, and the e-mail column starts at 466.
    EXPECT_EQ(emailLabel.left() - (nameLabel.left() + nameLabel.width()), 32);
    EXPECT_EQ(nameLabel.left(), comments.left());
    EXPECT_EQ(emailLabel.right(), comments.right());
    EXPECT_EQ(nameLabel.top() - (comments.top() + comments.height()), 16);
    EXPECT_EQ(emailLabel.top(), nameLabel.top());
    EXPECT_EQ(name.left(), nameLabel.left());
    EXPECT_EQ(name.width(), nameLabel.width());
    EXPECT_EQ(email.left(), emailLabel.left());
    EXPECT_EQ(email.right(), emailLabel.right());
    EXPECT_EQ(name.height(), 32);
    EXPECT_EQ(email.height(), 32);
    // The heading's own height depends on the font, so the gap is measured from its bottom edge.
    EXPECT_EQ(name.top() - (nameLabel.top() + nameLabel.height()), 4);
    EXPECT_EQ(email.top(), name.top());
  }
}

TEST_F(WindowsTest, TheControllerFillsTheFormFocusesTheCommentsAndClosesOnce) {
  auto presenter = std::make_shared<app::shell::ViewController>();
  presenter->view()->resize(900, 550);
  auto controller = std::make_shared<ErrorReportViewController>(formStore(errorForm()));
  // Presenting is what loads the form's view, and with it come viewDidLoad and the request for the
  // focus.
  presenter->present(controller, std::make_shared<app::shell::OverlayAnimator>());
  presenter->view()->show();
  QApplication::processEvents();
  EXPECT_EQ(controller->errorReportView().nameTextField().text(), "Ada Lovelace");
  EXPECT_EQ(controller->errorReportView().emailTextField().text(), "ada@example.com");
  // The request must name the editor inside the comments input, as that is the widget that takes
  // the typing.
  EXPECT_EQ(firstResponder(), &controller->errorReportView().commentsTextInput().textInput());

  std::weak_ptr<app::shell::ViewController> weak = controller;
  // Turns null when the widget is destroyed, so the test can tell when the form goes.
  QPointer<QWidget> form(&controller->errorReportView());
  // The whole dismissal runs inside this call: the flag is set, the controller's subscription
  // closes the form and the presenter lets go of it.
  controller->errorReportView().didTapCancelButton();
  // The form goes with its controller, not before.
  EXPECT_FALSE(form.isNull());
  // The last owner by now. If the presenter or a subscription still held the controller, `weak`
  // below would not expire.
  controller.reset();
  EXPECT_TRUE(presenter->presentedViewControllers().empty());
  EXPECT_TRUE(weak.expired());
  // The flag can arrive as true more than once; the dismissal must still be reported a single
  // time.
  EXPECT_EQ(std::count(sentActions->begin(), sentActions->end(), "didDismissViewController"), 1);
}

// The presenter may go first (the main window's content replaced while the form is up): the form
// keeps its view, and goes whole with its controller later.
TEST_F(WindowsTest, TheFormOutlivesItsPresenter) {
  auto controller = std::make_shared<ErrorReportViewController>(formStore(errorForm()));
  {
    // The inner block destroys the presenter while the controller is still held outside it.
    auto presenter = std::make_shared<app::shell::ViewController>();
    presenter->present(controller, std::make_shared<app::shell::OverlayAnimator>());
    QApplication::processEvents();
  }
  QPointer<QWidget> form(&controller->errorReportView());
  ASSERT_FALSE(form.isNull());
  // The stored name is still in its field, so the form is whole and not just allocated.
  EXPECT_EQ(controller->errorReportView().nameTextField().text(), "Ada Lovelace");
  controller.reset();
  // With the presenter gone, the controller is what deletes the form; a pointer still set here
  // would mean a leak.
  EXPECT_TRUE(form.isNull());
}

TEST_F(WindowsTest, TheFormInEachModeLightAndDark) {
  // The store is made inside the lambda, so the light and the dark picture each start from an
  // untouched state.
  save([this] { return makeErrorReportViewController(formStore(errorForm())); }, "error-report-error");
  save([this] { return makeErrorReportViewController(formStore(ErrorReportState::with(ErrorReportState::Mode::feedback()))); },
       "error-report-feedback");
  save(
      [this] {
        auto state = ErrorReportState::with(ErrorReportState::Mode::feedback());
        // The error is put straight into the state, with no submission, so the first update
        // already draws the message and the red border.
        state.formError = ErrorReportState::FormError(
            Case<"comments", std::string>{LocalizedString::sendFeedbackCommentsEmptyError().text()});
        return makeErrorReportViewController(formStore(state));
      },
      "error-report-comments-error");
  save(
      [this] {
        auto state = errorForm();
        // Set from the start, so the picture shows the form with its spinner and cancel button.
        state.isLoading = true;
        return makeErrorReportViewController(formStore(state));
      },
      "error-report-loading");
}

// Makes a store that runs the real retirement reducer and notes the name of each action in `sent`,
// which the caller shares.
VersionRetirementStore retirementStore(std::string infoURL, bool hidden, std::shared_ptr<std::vector<std::string>> sent) {
  VersionRetirementState state;
  state.checkRetirementSwitchResponse.infoURL = std::move(infoURL);
  state.shouldHideInfoButton = hidden;
  return VersionRetirementStore(
      state,
      VersionRetirementReducer([sent](VersionRetirementState& s, const VersionRetirementAction& a, const LegacyEnvironment& e) {
        // Actions are told apart by their position in the variant: 0 is checkForUpdate and
        // anything else is written as showInfo. A new or reordered alternative has to be followed
        // here.
        sent->push_back(a.index() == 0 ? "checkForUpdate" : "showInfo");
        return versionRetirementReducer().reduce(s, a, e);
      }),
      app::shell::Current());
}

TEST_F(WindowsTest, TheInfoButtonHidesWhenItsLinkIsNoURL) {
  VersionRetirementView hiddenFromStart(retirementStore("https://example.com", true, sentActions));
  // isHidden() reads the widget's own flag and works on a view that was never shown, where
  // isVisible() would be false for its children anyway.
  EXPECT_TRUE(hiddenFromStart.infoButton().isHidden());

  VersionRetirementView view(retirementStore("", false, sentActions));
  view.resize(900, 550);
  EXPECT_FALSE(view.infoButton().isHidden());
  view.didTapUpdateButton();
  // The info button is there until this tap. The reducer then sets the flag, and the view's
  // subscription hides the button before the call returns.
  view.didTapInfoButton();
  EXPECT_EQ(*sentActions, (std::vector<std::string>{"checkForUpdate", "showInfo"}));
  EXPECT_TRUE(view.infoButton().isHidden());
  EXPECT_EQ(view.descriptionLabel().text(), qs(LocalizedString::versionRetirementCallToAction()));
}

TEST_F(WindowsTest, ReturnOnTheRetirementNoticeUpdatesAndEscapeDoesNothing) {
  VersionRetirementView view(retirementStore("https://example.com", false, sentActions));
  view.resize(900, 550);
  view.show();
  // Escape goes first and the list is checked once at the end: a single checkForUpdate proves both
  // that Return worked and that Escape sent nothing.
  for (Qt::Key key : {Qt::Key_Escape, Qt::Key_Return}) {
    QKeyEvent event(QEvent::KeyPress, key, Qt::NoModifier);
    // Delivered straight to the view, so this test needs neither an active window nor a focused
    // widget.
    QApplication::sendEvent(&view, &event);
  }
  EXPECT_EQ(*sentActions, (std::vector<std::string>{"checkForUpdate"}));
}

TEST_F(WindowsTest, TheRetirementNoticeLightAndDark) {
  save([this] { return makeVersionRetirementViewController(retirementStore("https://example.com", false, sentActions)); },
       "retirement-with-info");
  save([this] { return makeVersionRetirementViewController(retirementStore("", true, sentActions)); },
       "retirement-without-info");
}

// The notice by keyboard, as the app shows it: it takes the place of the main window's content
// while the keys are on that content. The keys move to the notice with no control singled out, so
// Return updates and no ring shows; Tab and Shift+Tab go round its two buttons with the ring on
// the focused one; Space presses it; Escape does nothing.
TEST_F(WindowsTest, TheRetirementNoticeByKeyboard) {
  // The window's first content can hold the focus itself and has a button as well, so the keys
  // have somewhere else to go when the notice takes over.
  struct Content : app::shell::ViewController {
    QWidget* loadView() override {
      auto* view = new QWidget;
      view->resize(900, 550);
      view->setFocusPolicy(Qt::ClickFocus);
      auto* control = new sui::Button(view);  // a control the keys could fall to
      control->setGeometry(10, 10, 40, 20);
      return view;
    }
  };
  app::shell::WindowController main(std::make_shared<Content>());
  main.showWindow();
  // Focus and key delivery depend on an active window, so the test stops here without one.
  ASSERT_TRUE(QTest::qWaitForWindowActive(main.window()));
  auto notice = std::make_shared<VersionRetirementViewController>(retirementStore("https://example.com", false, sentActions));
  main.setContentViewController(notice);  // as presenting it blocking does
  QApplication::processEvents();
  VersionRetirementView& view = notice->versionRetirementView();
  ASSERT_NE(QApplication::focusWidget(), nullptr);
  // The focus may rest on the loaded view or on something inside it; either way a key reaches the
  // notice.
  EXPECT_TRUE(notice->view()->isAncestorOf(QApplication::focusWidget()) || QApplication::focusWidget() == notice->view());
  // With the focus on the update button, the Return below would no longer show that the notice
  // handles the key by itself.
  EXPECT_NE(QApplication::focusWidget(), &view.updateButton());
  EXPECT_EQ(sui::shownFocusRing(), nullptr);
  // Keys are sent to the window, and Qt picks the focused widget, as it does for a real keyboard.
  QWindow* window = main.window()->windowHandle();
  QTest::keyClick(window, Qt::Key_Return);
  EXPECT_EQ(*sentActions, std::vector<std::string>{"checkForUpdate"});

  sentActions->clear();
  // The third step shows Tab wrapping from the last button to the first, and the fourth shows
  // Shift+Tab wrapping the other way.
  const std::vector<std::pair<Qt::Key, QWidget*>> steps = {{Qt::Key_Tab, &view.updateButton()},
                                                           {Qt::Key_Tab, &view.infoButton()},
                                                           {Qt::Key_Tab, &view.updateButton()},
                                                           {Qt::Key_Backtab, &view.infoButton()}};
  for (std::size_t i = 0; i < steps.size(); ++i) {
    // Backtab goes out with Shift held, as it does when Shift+Tab is pressed.
    QTest::keyClick(window, steps[i].first, steps[i].first == Qt::Key_Backtab ? Qt::ShiftModifier : Qt::NoModifier);
    EXPECT_EQ(QApplication::focusWidget(), steps[i].second) << "step " << i;
    EXPECT_NE(sui::shownFocusRing(), nullptr) << "step " << i;
    // The pictures are taken at the first step only, while the ring is on the update button. The
    // whole window is grabbed so that the ring is included.
    if (i == 0) {
      for (const bool dark : {false, true}) {
        setDarkPalette(dark);
        sui::postAppearanceUpdated(QString::fromUtf8(dark ? sui::kAppearanceDarkAqua.data() : sui::kAppearanceAqua.data()));
        QApplication::processEvents();
        const QString file = kitScreenshotDir() + "/retirement-focused-update" + (dark ? "-dark.png" : "-light.png");
        EXPECT_TRUE(main.window()->grab().save(file)) << file.toStdString();
      }
      // Back to light before the remaining steps.
      setDarkPalette(false);
    }
  }
  QTest::keyClick(window, Qt::Key_Escape);
  EXPECT_TRUE(sentActions->empty());
  // The last step left the focus on the info button, so Space must send showInfo and not the
  // update that Return would.
  QTest::keyClick(window, Qt::Key_Space);
  EXPECT_EQ(*sentActions, std::vector<std::string>{"showInfo"});
  // Takes the notice out of the window before the test's own objects are destroyed.
  main.setContentViewController(nullptr);
}

// The form by keyboard alone, keys sent to its window as the window system sends them: it opens
// with the focus in the comments, so typing lands there; Tab and Shift+Tab go through the fields
// and buttons in reading order with the ring on the focused one; Return in a one-line field sends,
// in the comments it starts a new line; Escape cancels.
TEST_F(WindowsTest, TheFormByKeyboard) {
  LegacyEnvironment record = quietRecord();
  // Here the focus is really moved, unlike in quietRecord(), because the test types into whatever
  // holds it.
  record.ui.becomeFirstResponder = [](QWidget* responder) {
    if (responder != nullptr) responder->setFocus(Qt::OtherFocusReason);
  };
  // Replaces the fixture's environment until the test ends. It has to come before open(), since
  // formStore() takes the current environment when it makes a store.
  app::shell::ScopedCurrent live{record};
  auto presenter = std::make_shared<app::shell::ViewController>();
  presenter->view()->resize(900, 550);
  presenter->view()->show();
  presenter->view()->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(presenter->view()));
  QWindow* window = presenter->view()->windowHandle();
  // Presents a new feedback form and lets its events run, so the focus has settled when it
  // returns. The caller shares ownership of the controller with the presenter.
  const auto open = [&] {
    auto controller = std::make_shared<ErrorReportViewController>(formStore(ErrorReportState::with(ErrorReportState::Mode::feedback())));
    presenter->present(controller, std::make_shared<app::shell::OverlayAnimator>());
    QApplication::processEvents();
    return controller;
  };
  auto controller = open();
  // This reference and `comments` belong to the first controller and must not be used once it is
  // reset below.
  ErrorReportView& form = controller->errorReportView();
  QPlainTextEdit& comments = form.commentsTextInput().textInput();

  // No widget is named, so the letters arrive in the comments only if the form opened with the
  // focus there.
  for (const char key : std::string("Hi")) QTest::keyClick(window, key);
  EXPECT_EQ(comments.toPlainText(), "Hi");

  struct Step {
    Qt::Key key;
    QWidget* focus;
  };
  // Four Tabs lead from the comments to the submit button, and four Shift+Tabs lead back to where
  // they began.
  const std::vector<Step> steps = {
      {Qt::Key_Tab, &form.nameTextField()},   {Qt::Key_Tab, &form.emailTextField()},  {Qt::Key_Tab, &form.cancelButton()},
      {Qt::Key_Tab, &form.submitButton()},    {Qt::Key_Backtab, &form.cancelButton()}, {Qt::Key_Backtab, &form.emailTextField()},
      {Qt::Key_Backtab, &form.nameTextField()}, {Qt::Key_Backtab, &comments},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    QTest::keyClick(window, steps[i].key, steps[i].key == Qt::Key_Backtab ? Qt::ShiftModifier : Qt::NoModifier);
    EXPECT_EQ(QApplication::focusWidget(), steps[i].focus) << "step " << i;
    // The ring sits around what has the focus (the comments' frame for the comments).
    QWidget* ring = sui::shownFocusRing();
    // Asserted because the ring's position and size are read next.
    ASSERT_NE(ring, nullptr) << "step " << i;
    QWidget* ringed = steps[i].focus == &comments ? static_cast<QWidget*>(&form.commentsTextInput()) : steps[i].focus;
    // Compared in the window's coordinates: the ring lies in whichever ancestor has room for it.
    QWidget* top = ringed->window();
    // The ring is 3 larger on each side, so an input of 402 by 32 has a ring of 408 by 38.
    EXPECT_EQ(QRect(ring->mapTo(top, QPoint(0, 0)), ring->size()),
              QRect(ringed->mapTo(top, QPoint(0, 0)), ringed->size()).adjusted(-3, -3, 3, 3))
        << "step " << i;
  }
  EXPECT_EQ(comments.toPlainText(), "Hi");  // no tab characters went in

  sentActions->clear();
  QTest::keyClick(window, Qt::Key_Return);  // in the comments: a new line, nothing sent
  // The cursor was left after "Hi", so the new line is added at the end.
  EXPECT_EQ(comments.toPlainText(), "Hi\n");
  EXPECT_TRUE(sentActions->empty());
  QTest::keyClick(window, Qt::Key_Escape);
  ASSERT_FALSE(sentActions->empty());
  // The first entry is compared, not the last, because closing the form sends
  // didDismissViewController after it.
  EXPECT_EQ(sentActions->front(), "dismissViewController");
  // Escape has already made the presenter let go, so this ends the first form before another is
  // opened.
  controller.reset();

  // A fresh form: Return in the name field sends.
  controller = open();
  // Opening the form has sent viewDidLoad already; clearing the list makes the submission its
  // first entry.
  sentActions->clear();
  // A new form starts in the comments, so one Tab reaches the name.
  QTest::keyClick(window, Qt::Key_Tab);
  EXPECT_EQ(QApplication::focusWidget(), &controller->errorReportView().nameTextField());
  QTest::keyClick(window, Qt::Key_Return);
  ASSERT_FALSE(sentActions->empty());
  // Searching backwards from position 0 can match only at the very start, so 0 means the text
  // begins with the action's name. The user info after it is not compared.
  EXPECT_EQ(sentActions->front().rfind("submitErrorReport", 0), 0u) << sentActions->front();
  // Closed before its presenter goes.
  if (!presenter->presentedViewControllers().empty()) controller->errorReportView().didTapCancelButton();
  // Drops the last reference held here, so the form is gone before the presenter is destroyed.
  controller.reset();
  EXPECT_TRUE(presenter->presentedViewControllers().empty());
}

}  // namespace
