// The consent prompt offscreen: content, replies, closing and placement, and its pictures.
#include <gtest/gtest.h>

#include <QApplication>
#include <QScreen>
#include <QTest>

#include <chrono>
#include <deque>
#include <thread>

#include "QtTestApp.h"
#include "app/credentials/prompt/AuthenticationPromptView.h"
#include "platform/dispatch/QtMainQueue.h"
#include "platform/dispatch/Queues.h"

using namespace app::credentials::prompt;
using platform::nexal::AuthenticationPrompt;

namespace {

// Takes the first rows entries of a fixed three-entry table, so rows must stay within 0 to 3; the
// index is not checked. With rows = 1 the prompt carries just the Website line. The operation is
// not set here, and the tests below expect its default to give the sign-in sentence.
AuthenticationPrompt samplePrompt(std::string appName, int rows) {
  AuthenticationPrompt prompt{std::move(appName), {}};
  const std::vector<std::pair<std::string, std::string>> details = {
      {"Website", "console.example.org"}, {"Profile", "Jordan Reyes (work)"}, {"Requested at", "09:41, 14 December"}};
  for (int i = 0; i < rows; ++i) prompt.detailList.push_back({details[i].first, details[i].second});
  return prompt;
}

// The answers one reply received.
struct Answers {
  // One entry per call, in order, so comparing the whole vector with {false} checks both the
  // answer and that it came exactly once.
  std::vector<bool> values;
  std::function<void(bool)> reply() {
    // The closure keeps a bare pointer to this object, so an Answers must stay in place and
    // outlive every reply made from it. Tests that keep one as a local and end with a prompt still
    // open reset the view first, because TearDown runs only after the test's locals are gone.
    return [this](bool allowed) { values.push_back(allowed); };
  }
};

// Gives each test a fresh view on a light palette with a Qt-backed main queue. Showing and closing
// may pass through that queue, so tests call drain() before they look at the window or the
// answers.
class PromptView : public ::testing::Test {
 protected:
  void SetUp() override {
    // The application object has to exist before any widget is built, and the palette is set
    // before the view because the view picks its colours once. The queue also goes in ahead of the
    // view that uses it.
    qtTestApp();
    setDarkPalette(false);
    queue_ = std::make_unique<platform::dispatch::ScopedMainQueue>(platform::dispatch::QtMainQueue::create());
    view_ = std::make_unique<AuthenticationPromptView>();
  }
  void TearDown() override {
    // Reverse order of SetUp: destroying the view answers a reply it still holds, and the queue is
    // still installed while that happens.
    view_.reset();
    queue_.reset();
  }

  // Runs what the main queue holds (a few event-loop turns).
  static void drain() {
    // Several turns, because work run in one turn can post more work for the next. It handles what
    // is pending and does not wait for anything that arrives later.
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents);
  }

  // Answers that outlive the view, whose replies may still run when it goes.
  Answers& answers() { return answers_.emplace_back(); }

  std::unique_ptr<platform::dispatch::ScopedMainQueue> queue_;
  // A deque, since emplace_back leaves references to its existing elements valid; a vector could
  // move them and leave the replies pointing at old storage. Declared before view_, so it is also
  // destroyed after it.
  std::deque<Answers> answers_;
  std::unique_ptr<AuthenticationPromptView> view_;
};

// Counts the times a widget hides.
class HideCounter : public QObject {
 public:
  int hides = 0;

 protected:
  // Sees only events of the object it is installed on, so a child widget hiding is not counted.
  // Returning false lets the event go on to the widget as usual.
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Hide) ++hides;
    return false;
  }
};

}  // namespace

TEST_F(PromptView, OnlyTheFirstOccurrenceOfTheNameIsBold) {
  struct Case {
    std::string appName;
    // Start and length of the expected bold run, or nullopt when no run may exist. With the name
    // "Corvane" the sentence holds that word twice, at the start and at the end, and only {0, 7}
    // may be bold. An empty name must give no run at all, not one of length zero.
    std::optional<std::pair<qsizetype, qsizetype>> bold;
  };
  // The catalogue's sentence is "%@ is asking you to sign in with Corvane.".
  for (const Case& c : {Case{"Console", std::pair<qsizetype, qsizetype>{0, 7}},
                        Case{"Corvane", std::pair<qsizetype, qsizetype>{0, 7}}, Case{"", std::nullopt}}) {
    view_->modal().configure(samplePrompt(c.appName, 0), nullptr);
    const auto& text = view_->modal().appUsageLabel().attributedText();
    ASSERT_TRUE(text.has_value());
    // Compares only the ending, which is the same for all three names, the empty one included.
    EXPECT_TRUE(text->text.endsWith(QStringLiteral("is asking you to sign in with Corvane."))) << text->text.toStdString();
    if (!c.bold) {
      EXPECT_TRUE(text->runs.empty()) << c.appName;
      continue;
    }
    // Stops the test here on a mismatch, because the lines below index runs[0].
    ASSERT_EQ(text->runs.size(), 1u) << c.appName;
    EXPECT_EQ(text->runs[0].start, c.bold->first);
    EXPECT_EQ(text->runs[0].length, c.bold->second);
    ASSERT_TRUE(text->runs[0].font.has_value());
    EXPECT_GE(text->runs[0].font->weight(), QFont::Bold);
    EXPECT_EQ(text->runs[0].font->pixelSize(), 15);
  }
}

// A registration asks in a sentence of its own, its site in bold; a sign-in after it is back to
// the sign-in sentence.
TEST_F(PromptView, ARegistrationHasItsOwnSentence) {
  AuthenticationPrompt registration{"bank.example",
                                    {{"Profile", "My Bank"}, {"Site", "bank.example"}, {"Handle", "me"}},
                                    AuthenticationPrompt::Operation::registration};
  view_->modal().configure(registration, nullptr);
  auto text = view_->modal().appUsageLabel().attributedText();
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->text.toStdString(), "bank.example is asking to add a profile to Corvane.");
  ASSERT_EQ(text->runs.size(), 1u);
  // "bank.example" is 12 characters long, so the run covers the whole site name.
  EXPECT_EQ(text->runs[0].length, 12);
  // Reuses the same modal, so a registration sentence that stuck from the call before would show
  // here.
  view_->modal().configure(samplePrompt("Console", 0), nullptr);
  text = view_->modal().appUsageLabel().attributedText();
  EXPECT_EQ(text->text.toStdString(), "Console is asking you to sign in with Corvane.");
}

TEST_F(PromptView, RowsFollowTheListAndTheColumnKeepsItsOrder) {
  // The order matters: the list shrinks from three rows to none, then grows to one on the same
  // modal, so rows left over from an earlier pass would upset the count.
  for (const int rows : {3, 0, 1}) {
    const AuthenticationPrompt prompt = samplePrompt("Console", rows);
    view_->modal().configure(prompt, nullptr);
    auto& modal = view_->modal();
    const auto& arranged = modal.detailStackView().arrangedSubviews();
    ASSERT_EQ(arranged.size(), static_cast<size_t>(rows));
    for (int i = 0; i < rows; ++i) {
      auto* row = dynamic_cast<PromptDetailView*>(arranged[i]);
      ASSERT_NE(row, nullptr);
      EXPECT_EQ(row->detailLabel().text().toStdString(), prompt.detailList[i].label);
      EXPECT_EQ(row->detailsLabel().text().toStdString(), prompt.detailList[i].detail);
    }
    EXPECT_EQ(modal.stackView().arrangedSubviews(),
              (std::vector<QWidget*>{&modal.appUsageLabel(), &modal.detailStackView(), &modal.buttonView()}));
  }
  // Old rows leave the view tree.
  int rowsInTree = 0;
  // Counts by parentage, not by layout, so a row dropped from the arranged list but still parented
  // is found: keeping all of them would give 3 + 0 + 1 = 4. No events run before this, so rows
  // merely scheduled with deleteLater would be counted too.
  for (QObject* child : view_->modal().detailStackView().children()) rowsInTree += dynamic_cast<PromptDetailView*>(child) ? 1 : 0;
  EXPECT_EQ(rowsInTree, 1);
}

TEST_F(PromptView, AgreeAndDeclineAnswerOnceAndClose) {
  for (const bool agree : {true, false}) {
    Answers answers;
    view_->show(samplePrompt("Console", 1), answers.reply());
    drain();
    ASSERT_TRUE(view_->window().isVisible());
    auto& button = agree ? view_->modal().allowButton() : view_->modal().denyButton();
    // A double click answers once.
    button.click();
    // Comes before drain(), so the second click arrives ahead of any close still waiting in the
    // queue.
    button.click();
    drain();
    EXPECT_EQ(answers.values, std::vector<bool>{agree});
    EXPECT_FALSE(view_->window().isVisible());
    EXPECT_FALSE(view_->isShown());
  }
}

TEST_F(PromptView, AReplacedPromptIsAnsweredFalseAndNoSecondWindowOpens) {
  Answers first, second;
  view_->show(samplePrompt("First", 1), first.reply());
  drain();
  // Taken while the first prompt is up. topLevelWidgets() lists hidden windows as well, so a
  // second window would raise the count even if it were not visible.
  const auto windowsBefore = QApplication::topLevelWidgets().size();
  view_->show(samplePrompt("Second", 3), second.reply());
  drain();
  EXPECT_EQ(first.values, std::vector<bool>{false});
  EXPECT_TRUE(second.values.empty());
  EXPECT_EQ(QApplication::topLevelWidgets().size(), windowsBefore);
  EXPECT_TRUE(view_->modal().appUsageLabel().attributedText()->text.startsWith(QStringLiteral("Second")));
  EXPECT_EQ(view_->modal().detailStackView().arrangedSubviews().size(), 3u);
  view_->modal().allowButton().click();
  drain();
  // Agreeing to the second prompt must not reach the first reply again, which was answered false
  // when it was replaced.
  EXPECT_EQ(first.values, std::vector<bool>{false});
  EXPECT_EQ(second.values, std::vector<bool>{true});
}

TEST_F(PromptView, ClosingAnswersAPendingReplyFalseAndClosingWhenClosedDoesNothing) {
  Answers answers;
  // Nothing has been shown yet, so this close has no reply to answer and no window to hide.
  view_->close();
  drain();
  EXPECT_FALSE(view_->window().isVisible());

  view_->show(samplePrompt("Console", 0), answers.reply());
  drain();
  view_->close();
  drain();
  EXPECT_EQ(answers.values, std::vector<bool>{false});
  EXPECT_FALSE(view_->window().isVisible());
  view_->close();
  drain();
  EXPECT_EQ(answers.values, std::vector<bool>{false});

  // The window system closing the window answers false as well.
  Answers closedByWindow;
  view_->show(samplePrompt("Console", 0), closedByWindow.reply());
  drain();
  ASSERT_TRUE(view_->window().isVisible());
  view_->window().close();
  drain();
  EXPECT_EQ(closedByWindow.values, std::vector<bool>{false});
  // It opens again for the next prompt.
  Answers next;
  view_->show(samplePrompt("Console", 0), next.reply());
  drain();
  EXPECT_TRUE(view_->window().isVisible());
  // A view that goes away answers what it still holds.
  view_.reset();
  // Checked without a drain, so the answer has to be given during destruction itself and not
  // posted to the queue.
  EXPECT_EQ(next.values, std::vector<bool>{false});
}

// The app withdraws the prompt (its page stopped waiting). Not the active window, it hides. The
// active one stays, inert: it has answered false, says that the page stopped waiting, and Tab,
// Space, letters and Return answer nothing more; then it goes by each of its ways out.
TEST_F(PromptView, AWithdrawnPromptHidesOrStaysInertWhileActiveUntilLeft) {
  // Offscreen, a window that shows becomes the active one: another takes that from the prompt.
  QWidget elsewhere;
  const auto activateElsewhere = [&] {
    elsewhere.show();
    elsewhere.activateWindow();
    // Runs the event loop until the window is active or the wait times out, and the result is
    // asserted by the callers.
    return QTest::qWaitForWindowActive(&elsewhere);
  };
  // Held by the fixture and not as a local: an ASSERT that fails leaves the test early, and
  // TearDown then destroys the view, which may still call the reply.
  Answers& hidden = answers();
  view_->show(samplePrompt("Console", 1), hidden.reply());
  drain();
  ASSERT_TRUE(view_->window().isVisible());
  ASSERT_TRUE(activateElsewhere());
  view_->withdraw();
  drain();
  EXPECT_EQ(hidden.values, std::vector<bool>{false});
  EXPECT_FALSE(view_->window().isVisible());
  EXPECT_FALSE(view_->isShown());
  elsewhere.hide();

  enum class Leave { escape, clickOnAgree, anotherWindow, nextPrompt };
  for (const Leave leave : {Leave::escape, Leave::clickOnAgree, Leave::anotherWindow, Leave::nextPrompt}) {
    SCOPED_TRACE(static_cast<int>(leave));
    Answers& asked = answers();
    view_->show(samplePrompt("Console", 1), asked.reply());
    drain();
    QWidget& window = view_->window();
    // Activated by the person's click, from another window that was active.
    ASSERT_TRUE(activateElsewhere());
    // The prompt has to be the active window when it is withdrawn, otherwise it would simply hide
    // as in the first part.
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    drain();
    ASSERT_TRUE(window.isActiveWindow());
    view_->withdraw();
    drain();
    EXPECT_EQ(asked.values, std::vector<bool>{false});
    ASSERT_TRUE(window.isVisible());
    EXPECT_TRUE(view_->isInert());
    auto& modal = view_->modal();
    EXPECT_EQ(modal.appUsageLabel().attributedText()->text,
              QStringLiteral("The page stopped waiting for this sign-in. Start it again from the page."));
    EXPECT_FALSE(modal.allowButton().isEnabled());
    EXPECT_FALSE(modal.denyButton().isEnabled());
    EXPECT_NE(modal.buttonView().graphicsEffect(), nullptr) << "the buttons look as if they still answered";
    // Tab comes first so that focus can move before Space and Return, the keys that would press a
    // focused button. Escape is left out because it is one of the ways to leave.
    for (const Qt::Key key : {Qt::Key_Tab, Qt::Key_Space, Qt::Key_A, Qt::Key_Tab, Qt::Key_Return, Qt::Key_Enter}) {
      QTest::keyClick(window.windowHandle(), key);
    }
    drain();
    EXPECT_TRUE(window.isVisible());
    EXPECT_EQ(asked.values, std::vector<bool>{false});

    // Installed after the key presses, so it counts only hides caused by leaving.
    HideCounter hiding;
    window.installEventFilter(&hiding);
    Answers& next = answers();
    switch (leave) {
      case Leave::escape: QTest::keyClick(window.windowHandle(), Qt::Key_Escape); break;
      case Leave::clickOnAgree:
        // A real mouse event sent through the window, since click() on a disabled button does
        // nothing and would not test this way out.
        QTest::mouseClick(window.windowHandle(), Qt::LeftButton, {},
                          modal.allowButton().mapTo(&window, modal.allowButton().rect().center()));
        break;
      case Leave::anotherWindow: ASSERT_TRUE(activateElsewhere()); break;
      case Leave::nextPrompt: view_->show(samplePrompt("Next", 1), next.reply()); break;
    }
    drain();
    window.removeEventFilter(&hiding);
    // Exactly one hide for each way out. For nextPrompt the window is visible again by now, so
    // this count is what shows that it went away in between.
    EXPECT_EQ(hiding.hides, 1);
    EXPECT_EQ(asked.values, std::vector<bool>{false});
    elsewhere.hide();
    if (leave == Leave::nextPrompt) {
      // The inert window went, and the next prompt opens as any prompt does, live.
      ASSERT_TRUE(window.isVisible());
      EXPECT_FALSE(view_->isInert());
      EXPECT_TRUE(modal.allowButton().isEnabled());
      EXPECT_EQ(modal.buttonView().graphicsEffect(), nullptr);
      EXPECT_TRUE(modal.appUsageLabel().attributedText()->text.startsWith(QStringLiteral("Next")));
      // Closes the new prompt, so the checks after this block hold for all four ways out.
      modal.denyButton().click();
      drain();
      EXPECT_EQ(next.values, std::vector<bool>{false});
    }
    EXPECT_FALSE(window.isVisible());
    EXPECT_FALSE(view_->isShown());
    EXPECT_FALSE(view_->isInert());
  }
}

TEST_F(PromptView, APromptThatArrivesWhileTheLastOneClosesStaysUp) {
  Answers first, second;
  view_->show(samplePrompt("First", 0), first.reply());
  drain();
  view_->modal().allowButton().click();  // asks for the close through the main queue
  // No drain since the click, so the first prompt's close is still queued when this one is shown.
  // That late close must not take down the second prompt or answer it.
  view_->show(samplePrompt("Second", 0), second.reply());
  drain();
  EXPECT_EQ(first.values, std::vector<bool>{true});
  EXPECT_TRUE(second.values.empty());
  EXPECT_TRUE(view_->window().isVisible());
  // The second reply is still pending and points at a local, so the view goes before the local
  // does.
  view_.reset();
}

TEST_F(PromptView, PlacementBelowTheStatusItemElseTopRightNeverAPopup) {
  Answers answers;
  view_->show(samplePrompt("Console", 1), answers.reply());
  drain();
  QWidget& window = view_->window();
  ASSERT_TRUE(window.isVisible());
  EXPECT_NE(window.windowType(), Qt::Popup);
  EXPECT_TRUE(window.windowFlags().testFlag(Qt::FramelessWindowHint));
  EXPECT_TRUE(window.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
  const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
  // Both sides use QRect::right(), which is left + width - 1, so the gap is a true 8 pixels: with
  // an area whose right edge is 799, the window's is 791.
  EXPECT_EQ(window.geometry().right(), area.right() - 8);
  EXPECT_EQ(window.geometry().top(), area.top() + 8);
  view_->close();
  drain();

  // An icon near the right edge: with area.right() at 799 it spans x 739 to 762 and its centre is
  // 750. That leaves 49 pixels to the edge, so a wide prompt centred below it would run off the
  // screen; the checks want it inside, yet still under the icon's centre.
  const QRect item(area.right() - 60, area.top(), 24, 24);
  view_->setAnchorProvider([item] { return std::optional<QRect>(item); });
  view_->show(samplePrompt("Console", 1), answers.reply());
  drain();
  EXPECT_GT(window.geometry().top(), item.bottom());
  EXPECT_LE(window.geometry().right(), area.right());
  EXPECT_TRUE(window.geometry().left() <= item.center().x() && item.center().x() <= window.geometry().right());
  view_.reset();
}

TEST_F(PromptView, AShowFromAnotherThreadMovesToTheGuiThread) {
  Answers answers;
  // The thread is joined before any event runs here, so show() must hand its work over and return;
  // waiting for the GUI thread would deadlock.
  std::thread([this, &answers] { view_->show(samplePrompt("Console", 1), answers.reply()); }).join();
  drain();
  EXPECT_TRUE(view_->window().isVisible());
  EXPECT_TRUE(view_->modal().appUsageLabel().attributedText()->text.startsWith(QStringLiteral("Console")));
  view_.reset();
}

TEST(PromptPictures, ZeroOneAndThreeRowsLightAndDark) {
  qtTestApp();
  for (const bool dark : {false, true}) {
    setDarkPalette(dark);
    for (const int rows : {0, 1, 3}) {
      AuthenticationPromptView view;  // colours are chosen once, so each picture has a view of its own
      view.modal().configure(samplePrompt("Console", rows), nullptr);
      view.window().adjustSize();
      const QString name = QStringLiteral("auth-prompt-%1-rows-%2.png").arg(rows).arg(dark ? "dark" : "light");
      // grab() renders the window without showing it, which is why adjustSize() is called first.
      // Only the saving is checked; the pictures are not compared with anything.
      EXPECT_TRUE(view.window().grab().save(QDir(kitScreenshotDir()).filePath(name)));
    }
    AuthenticationPromptView view;
    view.modal().configure({"bank.example",
                            {{"Profile", "My Bank"}, {"Site", "bank.example"}, {"Handle", "3f9c2a7e51d04b86"}},
                            AuthenticationPrompt::Operation::registration},
                           nullptr);
    view.window().adjustSize();
    const QString name = QStringLiteral("auth-prompt-register-%1.png").arg(dark ? "dark" : "light");
    EXPECT_TRUE(view.window().grab().save(QDir(kitScreenshotDir()).filePath(name)));

    // The prompt its page stopped waiting for, left on screen while the person was at it.
    AuthenticationPromptView stopped;
    stopped.modal().configure(samplePrompt("Console", 1), nullptr);
    // Puts the modal in its stopped state directly, so the picture needs neither a shown, active
    // window nor a main queue.
    stopped.modal().showStoppedWaiting();
    stopped.window().adjustSize();
    const QString stoppedName = QStringLiteral("auth-prompt-stopped-waiting-%1.png").arg(dark ? "dark" : "light");
    EXPECT_TRUE(stopped.window().grab().save(QDir(kitScreenshotDir()).filePath(stoppedName)));
  }
  // The palette outlives this test, so it goes back to light for whatever runs next in the same
  // process.
  setDarkPalette(false);
}
