// The two notices on virtual time: the main queue is a VirtualTimeLoop and every slide takes its
// 400 ms on it.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QKeyEvent>
#include <QScreen>
#include <QHash>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QTest>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "../../../shared/ui/tests/QtTestApp.h"
#include "app/ui/ExternalToast.h"
#include "app/ui/Toast.h"
#include "platform/dispatch/Queues.h"
#include "platform/dispatch/VirtualTimeLoop.h"
#include "shared/ui/Placement.h"

namespace ui = app::ui;
using namespace std::chrono_literals;
using Position = ui::Toast::StartingPosition;

namespace {

// Every slide moves in one step after its 400 ms on the loop, then completes.
void installLoopSlides() {
  ui::setSlideRunner([](QWidget&, ui::Slide slide) {
    slide.apply(slide.from);
    platform::dispatch::mainQueue()->postAfter(std::chrono::milliseconds(ui::kSlideMilliseconds), [slide] {
      slide.apply(slide.to);
      if (slide.completion) slide.completion();
    });
  });
}

// Every slide moves to its end and completes at once, inside the call that starts it.
void installImmediateSlides() {
  ui::setSlideRunner([](QWidget&, ui::Slide slide) {
    slide.apply(slide.to);
    if (slide.completion) slide.completion();
  });
}

std::string words(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += (i == 0 ? "" : " ") + std::string("word");
  return text;
}

struct ToastFixture : ::testing::Test {
  ToastFixture() {
    qtTestApp();
    installLoopSlides();
    content->resize(480, 550);
    content->show();
    toast.setContentViewSource([this] { return content.get(); });
  }
  ~ToastFixture() override { ui::setSlideRunner(nullptr); }

  void advance(std::chrono::nanoseconds delta) { loop->advanceBy(delta); }
  bool shown() const { return toast.toastView() != nullptr && toast.offset() == ui::Toast::kShownOffset; }

  bool app = (qtTestApp(), true);
  std::shared_ptr<platform::dispatch::VirtualTimeLoop> loop = std::make_shared<platform::dispatch::VirtualTimeLoop>();
  platform::dispatch::ScopedMainQueue main{loop};
  std::unique_ptr<QWidget> content = std::make_unique<QWidget>();
  ui::Toast toast;
};

TEST(ToastVisibleTime, CountsWordsBetweenSingleSpacesClampedToFiveToEight) {
  const std::vector<std::pair<std::string, int>> cases = {
      {"", 5}, {"Done", 5}, {words(5), 5}, {words(6), 6}, {words(7), 7}, {words(20), 8},
      {"  a   b  ", 5}, {"a  b  c  d  e  f", 6},  // runs of spaces are one separator
  };
  for (const auto& [message, seconds] : cases) EXPECT_EQ(ui::toastVisibleSeconds(message), seconds) << message;
}

TEST_F(ToastFixture, StaysItsVisibleTimeAfterTheSlideInThenSlidesOut) {
  for (const auto& [message, seconds] : std::vector<std::pair<std::string, int>>{
           {words(1), 5}, {words(6), 6}, {words(20), 8}, {"", 5}}) {
    SCOPED_TRACE(message);
    toast.showSuccess(message, Position::fromBottom);
    loop->runUntilIdle();
    EXPECT_EQ(toast.offset(), ui::Toast::kHiddenOffset);  // attached, parked outside the edge
    advance(400ms);
    EXPECT_TRUE(shown());
    advance(std::chrono::seconds(seconds) - 1ms);
    EXPECT_TRUE(shown());
    advance(1ms + 400ms);
    EXPECT_EQ(toast.offset(), ui::Toast::kHiddenOffset);
    EXPECT_TRUE(toast.toastView()->isHidden());
    loop->runAll();
  }
}

TEST_F(ToastFixture, ReportButtonOnlyWithAnActionAndWordedByTheFlag) {
  struct Case {
    bool error;
    bool withAction;
    bool explicitCopy;
    bool reportShown;
    QString title;
  };
  for (const auto& c : std::vector<Case>{{false, false, false, false, "REPORT"},
                                         {true, false, true, false, "REPORT ERROR"},
                                         {true, true, false, true, "REPORT"},
                                         {true, true, true, true, "REPORT ERROR"}}) {
    int reports = 0;
    if (c.error) {
      toast.showError("Could not sign in", Position::fromBottom, c.explicitCopy,
                      c.withAction ? std::function<void()>([&reports] { ++reports; }) : nullptr);
    } else {
      toast.showSuccess("Signed in", Position::fromBottom);
    }
    loop->runUntilIdle();
    ui::ToastView* view = toast.toastView();
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->showsReportErrorButton(), c.reportShown);
    EXPECT_TRUE(view->dismissButton().isVisibleTo(view));
    EXPECT_EQ(view->reportErrorButton().label().text(), c.title);
    if (c.reportShown) {
      // Report first, dismiss to its right; each tap calls the action and leaves the toast up.
      advance(400ms);
      EXPECT_LT(view->reportErrorButton().geometry().right(), view->dismissButton().geometry().left());
      EXPECT_GE(view->reportErrorButton().width(), view->reportErrorButton().sizeHint().width());  // title not cut
      EXPECT_EQ(view->reportErrorButton().label().palette().color(view->reportErrorButton().label().foregroundRole()),
                ui::systemBlue());
      view->reportErrorButton().click();
      view->reportErrorButton().click();
      loop->runUntilIdle();
      EXPECT_EQ(reports, 2);
      EXPECT_TRUE(shown());
    }
  }
}

TEST_F(ToastFixture, ANewNoticeReplacesTheOneOnScreenWithItsOwnTime) {
  toast.showSuccess("First", Position::fromBottom);
  loop->runUntilIdle();
  QPointer<ui::ToastView> first = toast.toastView();
  advance(2s);
  toast.showError(words(20), Position::fromTop, false, nullptr);
  loop->runUntilIdle();
  EXPECT_TRUE(first.isNull());  // gone without a slide-out
  EXPECT_EQ(toast.offset(), ui::Toast::kHiddenOffset);
  EXPECT_EQ(toast.startingPosition(), Position::fromTop);
  advance(400ms);
  EXPECT_TRUE(shown());
  advance(8s - 1ms);  // the first notice's hide time has long passed
  EXPECT_TRUE(shown());
  advance(401ms);
  EXPECT_EQ(toast.offset(), ui::Toast::kHiddenOffset);
}

TEST_F(ToastFixture, DismissSlidesOutAtOnceAndTheLaterTimerChangesNothing) {
  toast.showSuccess("Saved", Position::fromBottom);
  loop->runUntilIdle();
  advance(400ms + 1s);
  ui::ToastView* view = toast.toastView();
  view->dismissButton().click();
  loop->runUntilIdle();
  advance(400ms);
  EXPECT_EQ(toast.offset(), ui::Toast::kHiddenOffset);
  advance(10s);  // the timer runs the same task again
  EXPECT_EQ(toast.offset(), ui::Toast::kHiddenOffset);
  EXPECT_EQ(toast.toastView(), view);  // the parked view stays until the next notice, hidden
  EXPECT_TRUE(view->isHidden());
  EXPECT_EQ(view->parentWidget(), content.get());
}

TEST_F(ToastFixture, SlidesFromOutsideTheEdgeToSixteenPointsInside) {
  for (const auto position : {Position::fromTop, Position::fromBottom}) {
    toast.showSuccess(words(30) + " that wraps inside a toast of at most ninety-five per cent of the width", position);
    loop->runUntilIdle();
    ui::ToastView* view = toast.toastView();
    const QRect parked = view->geometry();
    advance(400ms);
    const QRect resting = view->geometry();
    EXPECT_LE(resting.width(), static_cast<int>(0.95 * content->width()));
    EXPECT_EQ(resting.center().x(), content->rect().center().x());
    if (position == Position::fromTop) {
      EXPECT_NEAR(parked.top(), -137.5, 0.5);
      EXPECT_EQ(resting.top(), 16);
    } else {
      EXPECT_NEAR(content->height() - parked.bottom() - 1, -137.5, 0.5);
      EXPECT_EQ(content->height() - resting.bottom() - 1, 16);
    }
    // A resize re-places the toast.
    content->resize(600, 400);
    EXPECT_EQ(view->geometry().center().x(), content->rect().center().x());
    content->resize(480, 550);
    loop->runAll();
  }
}

// The window as it stands on screen (its backing store), after a slide-out whose frames pass the
// toast just beyond the edge, where its rectangle has left the window but its shadow still
// reaches in: no strip of that shadow is left along the edge, over the window's own background
// or over a control that paints all of itself (as the main window's sidebar does).
TEST_F(ToastFixture, ASlideOutLeavesNoShadowAlongTheEdge) {
  content->setAutoFillBackground(true);
  QPalette palette = content->palette();
  palette.setColor(QPalette::Window, Qt::white);
  content->setPalette(palette);
  struct Opaque : QWidget {
    using QWidget::QWidget;
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), Qt::white); }
  };
  auto* side = new Opaque(content.get());  // under the toast's left part, below it in the stack
  side->setAttribute(Qt::WA_OpaquePaintEvent);
  side->setGeometry(0, 0, 200, 550);
  side->show();
  for (const auto position : {Position::fromBottom, Position::fromTop}) {
    SCOPED_TRACE(position == Position::fromTop ? "from the top" : "from the bottom");
    toast.showSuccess("Profile exported.", position);
    loop->runUntilIdle();
    advance(400ms);
    ASSERT_TRUE(shown());
    const int height = toast.toastView()->height();
    // The slide-out's frames: half-way, just beyond the edge, then parked.
    ui::setSlideRunner([height](QWidget&, ui::Slide slide) {
      for (const double offset : {slide.from / 2, -height - 1.0, slide.to}) {
        slide.apply(offset);
        for (int turn = 0; turn < 5; ++turn) QApplication::processEvents();
      }
      if (slide.completion) slide.completion();
    });
    toast.toastView()->dismissButton().click();
    loop->runUntilIdle();
    ASSERT_TRUE(toast.toastView()->isHidden());
    for (int turn = 0; turn < 5; ++turn) QApplication::processEvents();
    const QImage shot = content->screen()->grabWindow(content->winId()).toImage();
    ASSERT_FALSE(shot.isNull());
    for (const int x : {shot.width() / 2, side->width() - 10}) {
      for (int row = 0; row < 16; ++row) {
        const int y = position == Position::fromTop ? row : shot.height() - 1 - row;
        EXPECT_EQ(QColor(shot.pixel(x, y)).name().toStdString(), "#ffffff") << "row " << y << ", x " << x;
      }
    }
    installLoopSlides();
  }
}

TEST_F(ToastFixture, WithoutAMainWindowTheNoticeIsDroppedAndTheShownOneStays) {
  toast.showSuccess("Kept", Position::fromBottom);
  loop->runUntilIdle();
  advance(400ms);
  ui::ToastView* view = toast.toastView();
  QWidget* none = nullptr;
  toast.setContentViewSource([&none] { return none; });
  toast.showError("Dropped", Position::fromTop, false, [] {});
  loop->runUntilIdle();
  EXPECT_EQ(toast.toastView(), view);
  EXPECT_EQ(view->label().text(), QStringLiteral("Kept"));
  EXPECT_TRUE(shown());
}

TEST_F(ToastFixture, ANoticeArrivingDuringAnotherSlideInKeepsItsOwnTime) {
  // The first slide-in completes while the second notice is already up: it must not schedule
  // the second notice's hide task with the first notice's five seconds.
  toast.showSuccess("Copied", Position::fromBottom);
  loop->runUntilIdle();
  advance(200ms);
  toast.showSuccess(words(20), Position::fromBottom);
  loop->runUntilIdle();
  advance(400ms);  // t = 0.6 s: both slide-ins have completed
  EXPECT_TRUE(shown());
  advance(8s - 1ms);
  EXPECT_TRUE(shown());
  advance(401ms);
  EXPECT_EQ(toast.offset(), ui::Toast::kHiddenOffset);
}

// ---- A notice that has gone takes no keys ----

// The toast in an active window with two controls of its own before it in the Tab order, as a
// keyboard user meets it. The report action counts its calls.
struct ToastKeysFixture : ToastFixture {
  ToastKeysFixture() {
    first->setGeometry(20, 20, 100, 30);
    second->setGeometry(140, 20, 100, 30);
    first->show();  // children made after their window showed show only when told
    second->show();
    content->activateWindow();
    active = QTest::qWaitForWindowActive(content.get());
  }

  void showError(Position position) {
    toast.showError("Could not export", position, false, [this] { ++reports; });
    loop->runUntilIdle();
  }
  // Every control Tab reaches in `stops` Tabs; with `pressEach`, each gets a Space as it is reached.
  std::vector<QWidget*> tabRound(int stops, bool pressEach) {
    std::vector<QWidget*> reached;
    for (int stop = 0; stop < stops; ++stop) {
      QTest::keyClick(content.get(), Qt::Key_Tab);
      QWidget* focus = QApplication::focusWidget();
      reached.push_back(focus);
      if (pressEach && focus != nullptr) QTest::keyClick(focus, Qt::Key_Space);
    }
    return reached;
  }

  QPushButton* first = new QPushButton(QStringLiteral("First"), content.get());
  QPushButton* second = new QPushButton(QStringLiteral("Second"), content.get());
  bool active = false;
  int reports = 0;
};

// The notice goes by its time (the keys on REPORT) or by DISMISS pressed with Space, slid by the
// loop or at once: either way its view hides when the slide-out ends, the keys move on to the
// window's next control, and no Tab and no Space reach REPORT or DISMISS any more.
TEST_F(ToastKeysFixture, AfterTheSlideOutItsButtonsTakeNoKeys) {
  ASSERT_TRUE(active);
  struct Case {
    const char* name;
    bool slidesAtOnce;
    Position position;
    bool byDismissKey;
  };
  for (const Case& c : {Case{"by its time", false, Position::fromBottom, false},
                        Case{"by DISMISS", false, Position::fromTop, true},
                        Case{"by its time, slid at once", true, Position::fromTop, false},
                        Case{"by DISMISS, slid at once", true, Position::fromBottom, true}}) {
    SCOPED_TRACE(c.name);
    if (c.slidesAtOnce) installImmediateSlides();
    reports = 0;
    showError(c.position);
    advance(400ms);
    ASSERT_TRUE(shown());
    ui::ToastView* view = toast.toastView();
    QWidget* report = &view->reportErrorButton();
    QWidget* dismiss = &view->dismissButton();
    // While it shows, its buttons are stops of the window like any other.
    const auto shownRound = tabRound(4, false);
    EXPECT_NE(std::ranges::find(shownRound, report), shownRound.end());
    EXPECT_NE(std::ranges::find(shownRound, dismiss), shownRound.end());

    QWidget* held = c.byDismissKey ? dismiss : report;
    held->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(held->hasFocus());
    if (c.byDismissKey) {
      QTest::keyClick(dismiss, Qt::Key_Space);
      loop->runUntilIdle();
      if (!c.slidesAtOnce) {
        advance(399ms);
        EXPECT_FALSE(view->isHidden()) << "hidden before its slide ended";
        advance(1ms);
      }
    } else {
      advance(5s);
      if (!c.slidesAtOnce) {
        EXPECT_FALSE(view->isHidden()) << "hidden before its slide ended";
        advance(400ms);
      }
    }
    EXPECT_EQ(toast.offset(), ui::Toast::kHiddenOffset);
    EXPECT_TRUE(view->isHidden());
    EXPECT_EQ(toast.toastView(), view);
    QWidget* now = QApplication::focusWidget();
    EXPECT_TRUE(now == first || now == second) << (now != nullptr ? now->metaObject()->className() : "no focus");

    for (QWidget* stop : tabRound(6, true)) {
      EXPECT_TRUE(stop == first || stop == second) << (stop != nullptr ? stop->metaObject()->className() : "no focus");
    }
    advance(10s);  // a timer still due runs the same hide task again: nothing comes back
    EXPECT_TRUE(view->isHidden());
    EXPECT_EQ(reports, 0);
    loop->runAll();
    installLoopSlides();
  }
}

// Slides that overlap: a slide-out's end hides only the notice it slid out. A new notice that
// comes during it keeps its own view (it arrives before the old slide ends, at either edge), and
// a dismiss during the slide-in ends hidden, with the slide-in's later timer changing nothing.
TEST_F(ToastKeysFixture, ASlideOutsEndHidesOnlyItsOwnNotice) {
  ASSERT_TRUE(active);
  for (const Position next : {Position::fromBottom, Position::fromTop}) {
    SCOPED_TRACE(next == Position::fromTop ? "next from the top" : "next from the bottom");
    toast.showSuccess("First", Position::fromBottom);
    loop->runUntilIdle();
    advance(400ms + 5s + 200ms);  // half-way out
    QPointer<ui::ToastView> old = toast.toastView();
    ASSERT_FALSE(old->isHidden());
    showError(next);
    ui::ToastView* view = toast.toastView();
    ASSERT_NE(view, old.data());
    advance(200ms);  // the old slide-out has ended
    EXPECT_FALSE(view->isHidden());
    advance(200ms);
    ASSERT_TRUE(shown());
    const auto round = tabRound(4, false);
    EXPECT_NE(std::ranges::find(round, &view->reportErrorButton()), round.end());
    advance(5s + 400ms);
    EXPECT_TRUE(view->isHidden());
    loop->runAll();
  }

  toast.showSuccess("Dismissed early", Position::fromBottom);
  loop->runUntilIdle();
  advance(100ms);
  ui::ToastView* view = toast.toastView();
  QTest::keyClick(&view->dismissButton(), Qt::Key_Space);
  loop->runUntilIdle();
  advance(300ms);  // the slide-in ends and schedules its timer; the slide-out goes on
  EXPECT_FALSE(view->isHidden());
  advance(100ms);
  EXPECT_TRUE(view->isHidden());
  EXPECT_EQ(toast.offset(), ui::Toast::kHiddenOffset);
  advance(6s);
  EXPECT_TRUE(view->isHidden());
  EXPECT_EQ(toast.offset(), ui::Toast::kHiddenOffset);
}

// ---- The status-item toast ----

class FakeFetcher : public ui::ImageFetcher {
 public:
  void fetch(const QUrl& url, std::function<void(ui::ImageResult)> done) override {
    requests.push_back(url);
    done(ui::decodeImageBody(bodies.value(url.toString())));
  }
  QHash<QString, QByteArray> bodies;
  std::vector<QUrl> requests;
};

QByteArray png(QColor color) {
  QImage image(8, 8, QImage::Format_ARGB32);
  image.fill(color);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes;
}

struct ExternalFixture : ::testing::Test {
  ExternalFixture() {
    qtTestApp();
    auto fake = std::make_unique<FakeFetcher>();
    fetcher = fake.get();
    host.anchor = [this] { return anchor; };
    host.openApp = [this] { ++opened; };
    host.log = [this](const std::string& line) { logged.push_back(line); };
    host.images = std::make_shared<ui::ImageLoader>(std::move(fake));
    host.now = [this] { return std::chrono::duration_cast<std::chrono::steady_clock::duration>(loop->now()); };
    toast = std::make_unique<ui::ExternalToast>();
    toast->setHost(host);
  }

  std::shared_ptr<platform::dispatch::VirtualTimeLoop> loop = std::make_shared<platform::dispatch::VirtualTimeLoop>();
  platform::dispatch::ScopedMainQueue main{loop};
  FakeFetcher* fetcher = nullptr;
  std::optional<QRect> anchor = QRect(1800, 0, 24, 24);
  int opened = 0;
  std::vector<std::string> logged;
  ui::ExternalToast::Host host;
  std::unique_ptr<ui::ExternalToast> toast;
};

TEST_F(ExternalFixture, ClosesTheVisibleTimeAfterItsLastUpdate) {
  toast->showSuccess("Signed in here");
  loop->runUntilIdle();
  EXPECT_TRUE(toast->isShown());
  EXPECT_EQ(toast->content().size(), QSize(350, 60));
  EXPECT_EQ(toast->content().imageView().size(), QSize(44, 44));
  EXPECT_EQ(toast->content().textView().width(), 282);
  loop->advanceBy(3s);
  toast->showSuccess("Signed in again");  // refreshes; the check due at 5 s waits 3 more
  loop->runUntilIdle();
  EXPECT_EQ(toast->content().textView().text(), QStringLiteral("Signed in again"));
  loop->advanceBy(5s - 1ms);  // t = 8 s - 1 ms
  EXPECT_TRUE(toast->isShown());
  loop->advanceBy(1ms);
  EXPECT_FALSE(toast->isShown());
  loop->runAll();
}

// An error with its cause needs more than two lines: the toast grows to the text, placed anew
// while it shows, and a short notice after it brings back the usual height.
TEST_F(ExternalFixture, ALongTextMakesItTallerInsteadOfCuttingItOff) {
  anchor.reset();
  const QString text = QStringLiteral(
      "Corvane cannot confirm that it is you: the PAM service \"corvane\" is not set up. An administrator can add "
      "/etc/pam.d/corvane.");
  toast->showSuccess("Signed in");
  loop->runUntilIdle();
  toast->show(shared::ui::cancelImage(), ui::systemRed(), text);
  const auto& view = toast->content();
  EXPECT_GT(view.height(), 60);
  EXPECT_EQ(toast->window()->size(), view.size());
  EXPECT_GE(view.textView().height(), view.textView().heightForWidth(282));
  EXPECT_EQ(view.imageView().geometry().center().y(), view.rect().center().y());
  const QScreen* screen = QGuiApplication::primaryScreen();
  EXPECT_EQ(toast->window()->pos(), shared::ui::statusItemPlacement(view.size(), std::nullopt, screen->geometry(),
                                                                    screen->availableGeometry()));
  toast->showSuccess("Signed in");
  loop->runUntilIdle();
  EXPECT_EQ(toast->window()->size(), QSize(350, 60));
  loop->runAll();
}

// Trays that report no geometry still show the toast, in the corner the placement rule picks.
TEST_F(ExternalFixture, WithoutAnAnchorItShowsInTheCornerNearestThePanel) {
  anchor.reset();
  toast->showSuccess("Nowhere to hang");
  loop->runUntilIdle();
  ASSERT_TRUE(toast->isShown());
  const QScreen* screen = QGuiApplication::primaryScreen();
  EXPECT_EQ(toast->window()->pos(), shared::ui::statusItemPlacement(QSize(350, 60), std::nullopt, screen->geometry(),
                                                                    screen->availableGeometry()));
  EXPECT_EQ(loop->pendingCount(), 1u);
  loop->runAll();
  EXPECT_FALSE(toast->isShown());
}

TEST_F(ExternalFixture, APressElsewhereInTheAppOrEscapeClosesIt) {
  QWidget other;
  other.resize(100, 100);
  other.show();
  QMouseEvent press(QEvent::MouseButtonPress, QPointF(5, 5), QPointF(5, 5), QPointF(5, 5), Qt::LeftButton,
                    Qt::LeftButton, Qt::NoModifier);
  QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
  QKeyEvent letter(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, QStringLiteral("a"));

  toast->showSuccess("Signed in");
  loop->runUntilIdle();
  // A press on the toast itself and other keys leave it up.
  QApplication::sendEvent(&toast->content(), &press);
  QApplication::sendEvent(&other, &letter);
  EXPECT_TRUE(toast->isShown());
  QApplication::sendEvent(&other, &press);
  EXPECT_FALSE(toast->isShown());

  toast->showSuccess("Signed in again");
  loop->runUntilIdle();
  ASSERT_TRUE(toast->isShown());
  QApplication::sendEvent(&toast->content(), &escape);
  EXPECT_FALSE(toast->isShown());
  loop->runAll();
}

TEST_F(ExternalFixture, AClickOpensTheApp) {
  toast->showSuccess("Signed in");
  loop->runUntilIdle();
  QMouseEvent release(QEvent::MouseButtonRelease, QPointF(10, 10), QPointF(10, 10), QPointF(10, 10), Qt::LeftButton,
                      Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(&toast->content(), &release);
  EXPECT_EQ(opened, 1);
}

TEST_F(ExternalFixture, ImagesFromAddressesAndTheCheckMarkForBadInput) {
  fetcher->bodies["https://example.com/logo.png"] = png(Qt::red);
  fetcher->bodies["https://example.com/huge.png"] = QByteArray(ui::kMaxImageBytes + 1, 'x');
  fetcher->bodies["https://example.com/text"] = QByteArray("<html>not an image</html>");
  struct Case {
    std::string url;
    bool image;
    bool logs;
  };
  for (const auto& c : std::vector<Case>{{"https://example.com/logo.png", true, false},
                                         {"", false, false},
                                         {"not a url", false, false},
                                         {"ftp://example.com/logo.png", false, true},
                                         {"file:///etc/passwd", false, true},
                                         {"https://example.com/huge.png", false, true},
                                         {"https://example.com/text", false, true}}) {
    SCOPED_TRACE(c.url);
    logged.clear();
    toast->showSuccessWith(c.url, "Signed in to Example");
    loop->runUntilIdle();
    const auto& view = toast->content().imageView();
    if (c.image) {
      EXPECT_EQ(view.tint(), std::nullopt);  // the clear tint keeps the image's colours
      EXPECT_EQ(view.image().pixelColor(0, 0), QColor(Qt::red));
    } else {
      EXPECT_EQ(view.image(), shared::ui::checkImage());
      EXPECT_EQ(view.tint(), ui::systemGreen());
    }
    ASSERT_EQ(logged.size(), c.logs ? 1u : 0u);
    if (c.logs) {
      EXPECT_EQ(logged[0].rfind("Failed to download image for toast: ", 0), 0u) << logged[0];
    }
    EXPECT_EQ(toast->content().textView().text(), QStringLiteral("Signed in to Example"));
  }
  EXPECT_EQ(fetcher->requests.size(), 3u);  // only http(s) addresses reach the network
}

}  // namespace
