// The card view and its three screens, offscreen, on a store whose reducer records what the views
// send and applies the few changes they rely on.
#define ZX_USE_UTF8 1
#include <gtest/gtest.h>

#include <ZXing/ReadBarcode.h>

#include <QClipboard>
#include <QDir>
#include <QFontInfo>
#include <QGraphicsOpacityEffect>
#include <QGuiApplication>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QTest>

#include <algorithm>

#include "../../../../shared/ui/tests/QtTestApp.h"
#include "app/profiles/card/CardView.h"
#include "app/profiles/card/ExportInfoView.h"
#include "app/profiles/card/HalvexView.h"
#include "app/profiles/card/ProfileInfoView.h"
#include "app/shell/LegacyEnvironment.h"
#include "app/ui/Alert.h"
#include "app/ui/Buttons.h"
#include "app/ui/CodeViews.h"
#include "app/ui/Popover.h"
#include "architecture/Reducer.h"
#include "shared/ui/Fonts.h"
#include "shared/ui/Style.h"

namespace {

using namespace app::profiles::card;
using architecture::Case;
using Store = architecture::Store<CardState, CardAction>;

// Views the action as its underlying variant so that std::visit can take it. Each alternative
// carries a caseName, which lets the tests compare a plain list of names and look at a payload
// only where it matters.
std::string caseName(const CardAction& action) {
  return std::visit([](const auto& c) { return std::string(c.caseName); }, static_cast<const CardAction::variant&>(action));
}

// std::get throws when the action holds another case, so the tests check the recorded name first
// and read the value after. The same goes for sentScreen below.
QUrl sentURL(const CardAction& action) { return std::get<Case<"openURL", QUrl>>(action).value; }
CardState::Screen sentScreen(const CardAction& action) {
  return std::get<Case<"goToScreen", CardState::Screen>>(action).value;
}

// Later tests lean on these values: the https address makes the login button show, the two chain
// entries give the row "Chain length 2", and the fingerprint is long enough to be shortened on
// screen to "9f86d081...".
platform::nexal::Profile sampleProfile() {
  platform::nexal::Profile profile("corvane-handle", "Northwind Traders");
  profile.created = "2026-03-02T14:05:09.123456+0000";
  profile.rootFingerprint = "9f86d081884c7d659a2feaa0c55ad015";
  profile.chain = {"leaf", "root"};
  profile.loginURI = "https://login.northwind.example/start";
  return profile;
}

// A store whose reducer records every action, applies screen changes and flag clears, and takes
// a whole new state from `replace`.
struct Harness {
  // Held by shared pointer because the reducer lambda keeps its own copy of the pointer. The
  // harness and the reducer inside the store then look at one list, and a test may clear it
  // between cases.
  std::shared_ptr<std::vector<CardAction>> sent = std::make_shared<std::vector<CardAction>>();
  // Empty in normal running. While it holds a state, the next action that reaches the reducer is
  // swallowed, whatever its case, and this state takes the place of the old one.
  std::shared_ptr<std::optional<CardState>> pending = std::make_shared<std::optional<CardState>>();
  // Must stay the last member. Members are built in declaration order, and the constructor copies
  // sent and pending into the reducer while it builds the store.
  Store store;

  // The reducer takes an int as its environment and ignores it, so the store gets a plain 0.
  explicit Harness(CardState initial)
      : store(std::move(initial),
              architecture::Reducer<CardState, CardAction, int>(
                  [sent = sent, pending = pending](CardState& state, const CardAction& action, const int&) {
                    // Returns before the recording step, so the action that carries a replacement
                    // never appears in sent. The reset is needed because an optional still counts
                    // as full after its content is moved out; without it the next real action
                    // would be swallowed too.
                    if (*pending) {
                      state = std::move(**pending);
                      pending->reset();
                      return architecture::Effect<CardAction>::none();
                    }
                    // Every action that does not carry a replacement is logged here in the order
                    // sent, including those that change nothing in the state.
                    sent->push_back(action);
                    if (const auto* go = std::get_if<Case<"goToScreen", CardState::Screen>>(&action)) state.screen = go->value;
                    // The flag clears are applied for real because the tests read the state back
                    // and send it in again. With the flag left up, harness.state() would ask for
                    // the same alert a second time.
                    if (std::holds_alternative<Case<"unsetShouldShowDeleteAlert">>(action)) state.shouldShowDeleteAlert = false;
                    if (std::holds_alternative<Case<"unsetShouldShowLoginButtonPopover">>(action)) {
                      state.shouldShowLoginButtonPopover = false;
                    }
                    return architecture::Effect<CardAction>::none();
                  }),
              0) {}

  // Takes the whole state, so a field the caller did not refresh goes back to its older value. The
  // tests inspect the views straight after this returns, so they rely on the store telling its
  // observers before send comes back.
  void replace(CardState state) {
    *pending = std::move(state);
    // The reducer has emptied pending by the time the views see the new state. An action a view
    // sends in answer to it, such as unsetShouldShowDeleteAlert, is therefore recorded and applied
    // as usual.
    store.send(CardAction::make<"setShouldShowDeleteAlert">());  // carries the replacement only
  }
  // Gives a copy. Tests edit that copy and hand it to replace; editing it alone changes nothing in
  // the store.
  CardState state() const { return store.getState(); }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& action : *sent) out.push_back(caseName(action));
    return out;
  }
};

// The dependency record for these tests: alerts, presentations, toasts and log lines recorded.
struct Recorder {
  std::vector<app::shell::AlertInfo> alerts;
  std::vector<std::string> presented;
  std::vector<std::string> toasts;
  std::vector<std::string> logs;
  std::shared_ptr<app::shell::ViewController> top = std::make_shared<app::shell::ViewController>();
  // Set to false by a test to act as an app without a top view controller; the environment reads
  // it at each call, so it can change halfway through a test.
  bool hasTop = true;
};

// The closures hold the recorder by reference, so it must outlive every use of the returned
// record. The record starts from the live one, and entries not replaced here keep their live
// behaviour.
app::shell::LegacyEnvironment recordingEnvironment(Recorder& r) {
  app::shell::LegacyEnvironment record = app::shell::LegacyEnvironment::live();
  // Besides recording the request it builds the app's own alert, which is what lets the keyboard
  // test press the buttons of a real window.
  record.ui.generateAlert = [&r](const app::shell::AlertInfo& info) {
    r.alerts.push_back(info);
    return app::shell::makeAlert(info);
  };
  record.ui.topViewController = [&r] { return r.hasTop ? r.top : nullptr; };
  // Only the kind of presentation is noted and nothing is opened, so a test can compare kinds and
  // their order in one list.
  record.ui.present = [&r](app::shell::ViewController&, std::shared_ptr<app::shell::ViewController>) {
    r.presented.push_back("present");
  };
  record.ui.presentBlocking = [&r](std::shared_ptr<app::shell::ViewController>) { r.presented.push_back("presentBlocking"); };
  record.ui.openApp = [&r] { r.presented.push_back("openApp"); };
  // The position is added to the text, as in "Copied ... @bottom", so one string comparison covers
  // both the message and where it appears.
  record.showSuccessToast = [&r](const std::string& message, app::shell::StartingPosition position) {
    r.toasts.push_back(message + (position == app::shell::StartingPosition::fromBottom ? " @bottom" : " @top"));
    return architecture::Effect<architecture::Never>::none();
  };
  record.setup.log = [&r](platform::log::LogType, app::shell::LogCategory category, const std::string& message,
                          const std::string&, const std::string&, std::int64_t) {
    r.logs.push_back(std::string(category == app::shell::LogCategory::ui ? "ui: " : "other: ") + message);
    return architecture::Effect<architecture::Never>::none();
  };
  return record;
}

class CardViewTest : public ::testing::Test {
 protected:
  // The application comes first because Qt allows no widget without one. The light palette is the
  // starting point for the colour checks.
  void SetUp() override {
    qtTestApp();
    setDarkPalette(false);
  }
  // Puts the light palette back even when a test stopped at a failed assertion while dark, so the
  // next test does not inherit it.
  void TearDown() override { setDarkPalette(false); }

  // A card in a window of its own that has become the active one, as the keyboard tests need it;
  // none when the window never became active.
  static CardView* showInActiveWindow(Harness& harness, QWidget& window) {
    // The card is centred: 38 on the left, 344 of card and 38 on the right make the window's 420.
    window.resize(420, 560);
    // The window owns the card and deletes it. Callers declare the harness before the window, so
    // the window and its card go first and the card never outlives its store.
    auto* card = new CardView(harness.store, &window);
    card->setGeometry(38, 24, 344, card->heightForWidth(344));
    window.show();
    window.activateWindow();
    // Key presses need a focused window, so the callers assert on the result at once instead of
    // failing later with a puzzling focus error.
    return QTest::qWaitForWindowActive(&window) ? card : nullptr;
  }

  // Declared before current on purpose: members are destroyed in reverse order, so the environment
  // that refers to the recorder is taken down while the recorder still exists.
  Recorder recorder;
  app::shell::ScopedCurrent current{recordingEnvironment(recorder)};
};

QString screenshotPath(const QString& name) {
  // mkpath also succeeds when the folder is already there, so each picture can call this without
  // checking.
  QDir().mkpath(QStringLiteral(CORVANE_SCREENSHOTS_DIR));
  return QDir(QStringLiteral(CORVANE_SCREENSHOTS_DIR)).filePath(name + QStringLiteral(".png"));
}

// Saves the picture and checks that the text font resolved to the packaged face and that the
// picture is not one flat colour.
void saveScreenshot(QWidget& widget, const QString& name) {
  // Layout requests post further layout requests (a scroll area's document): let them settle.
  for (int i = 0; i < 3; ++i) QApplication::processEvents();
  const QImage picture = widget.grab().toImage();
  // A fatal failure leaves only this helper; the test that called it goes on with its next step.
  ASSERT_FALSE(picture.isNull()) << name.toStdString();
  EXPECT_EQ(QFontInfo(shared::ui::font(QStringLiteral("Overpass"), 15)).family(), QStringLiteral("Open Sans"));
  std::set<QRgb> colours;
  // Every third pixel in both directions is enough to tell a drawn screen from an empty one: a
  // picture of 420 by 560 gives 140 by 187 samples.
  for (int y = 0; y < picture.height(); y += 3) {
    for (int x = 0; x < picture.width(); x += 3) colours.insert(picture.pixel(x, y));
  }
  // More than two colours are asked for, so a background with a single solid shape on it still
  // counts as blank.
  EXPECT_GT(colours.size(), 2u) << name.toStdString() << " is blank";
  EXPECT_TRUE(picture.save(screenshotPath(name))) << name.toStdString();
}

std::string decodeQR(const QImage& code) {
  // The 40 pixels added on each side give the code the white margin a QR reader needs to find it;
  // a code of 144 pixels becomes a picture of 224. Grayscale8 stores one brightness byte per
  // pixel, which matches the Lum format named below.
  QImage padded(code.width() + 80, code.height() + 80, QImage::Format_Grayscale8);
  padded.fill(Qt::white);
  // The painter is a temporary and ends with this statement, so the drawing is finished before the
  // pixels are read.
  QPainter(&padded).drawImage(40, 40, code.convertToFormat(QImage::Format_Grayscale8));
  // The view does not copy the pixels, so padded has to live until the read is over. The row
  // length is passed explicitly because QImage pads its rows to a multiple of four bytes, which
  // can be more than the width.
  const ZXing::ImageView view(padded.constBits(), padded.width(), padded.height(), ZXing::ImageFormat::Lum,
                              static_cast<int>(padded.bytesPerLine()));
  ZXing::DecodeHints hints;
  hints.setFormats(ZXing::BarcodeFormat::QRCode);
  const ZXing::Result result = ZXing::ReadBarcode(view, hints);
  // Returns the raw bytes of the code. The marker text for a failed read cannot be mistaken for a
  // code with empty content, and it shows up plainly in the failure message.
  return result.isValid() ? std::string(result.bytes().begin(), result.bytes().end()) : "<unreadable>";
}

template <class T>
std::vector<T*> directChildren(QWidget& parent) {
  return parent.findChildren<T*>(Qt::FindDirectChildrenOnly);
}

// The texts of every label under `widget`, in creation order.
std::vector<std::string> labelTexts(QWidget& widget) {
  std::vector<std::string> out;
  // The search goes through all levels below the widget, so labels nested inside rows or buttons
  // are included.
  for (auto* label : widget.findChildren<shared::ui::Label*>()) out.push_back(label->text().toStdString());
  return out;
}

// ---- Card view ----

TEST_F(CardViewTest, LoginButtonShowsOnlyForHttpAndHttpsAddresses) {
  struct Example {
    std::optional<std::string> loginURI;
    bool shown;
  };
  const Example cases[] = {
      {"https://login.northwind.example/start", true},
      {"http://intranet.example:8080/sso?x=1", true},
      {"HTTPS://LOGIN.EXAMPLE/", true},
      {std::nullopt, false},
      {"", false},
      {"file:///etc/passwd", false},
      {"corvane://open", false},
      {"javascript:alert(1)", false},
      {"https://", false},
      {"not a url at all", false},
      {"/relative/path", false},
  };
  // Each address gets its own store and view, so neither the recorded actions nor the button's
  // state carry over from the case before.
  for (const auto& c : cases) {
    auto profile = sampleProfile();
    profile.loginURI = c.loginURI;
    Harness harness(CardState::with(profile));
    CardView view(harness.store);
    view.resize(view.sizeHint());
    const std::string label = c.loginURI.value_or("<none>");
    // isHidden is asked rather than isVisible, because the view itself is never shown here and
    // isVisible would be false for every child.
    EXPECT_EQ(!view.loginButton().isHidden(), c.shown) << label;
    // The space reserved above is the button's height plus 32, and the card starts half way down
    // it when the button shows. A button 40 high would give 72: a constraint of 36 with the button
    // and 72 without it.
    const int h = view.loginButton().sizeHint().height() + 32;
    EXPECT_EQ(view.topConstraint(), c.shown ? h / 2 : h) << label;
    // The click is made for hidden buttons too. It proves that a refused address cannot be opened
    // even when the button's handler is reached from code.
    view.loginButton().click();
    if (c.shown) {
      EXPECT_EQ(view.loginButton().label().text(), "Sign in to Northwind Traders") << label;
      // Fatal, because the next line reads the first recorded action and would have nothing to
      // read from an empty list.
      ASSERT_EQ(harness.names(), std::vector<std::string>{"openURL"}) << label;
      EXPECT_EQ(sentURL(harness.sent->front()), QUrl(QString::fromStdString(*c.loginURI)));
    } else {
      EXPECT_TRUE(harness.names().empty()) << label;
    }
  }
}

TEST_F(CardViewTest, LoginButtonTitleFollowsTheNameAndAnInvalidAddressLaterHidesIt) {
  Harness harness(CardState::with(sampleProfile()));
  CardView view(harness.store);
  auto renamed = harness.state();
  renamed.profile.name = "Contoso";
  harness.replace(renamed);
  EXPECT_EQ(view.loginButton().label().text(), "Sign in to Contoso");
  // The same local state is changed again, so the name Contoso stays and only the address differs
  // from the previous step.
  renamed.profile.loginURI = "file:///home/user/.ssh/id_ed25519";
  harness.replace(renamed);
  EXPECT_TRUE(view.loginButton().isHidden());
}

TEST_F(CardViewTest, EachScreenShowsAloneAndTheExportScreenMakesTheLoginButtonTransparent) {
  Harness harness(CardState::with(sampleProfile()));
  CardView view(harness.store);
  struct Example {
    CardState::Screen screen;
    bool info, halvex, exporting;
  };
  // The info screen comes last, after the export screen, so the last case also proves that the
  // button's opacity returns from 0 to 1.
  const Example cases[] = {
      {CardState::Screen::halvex(CardState::HalvexState::loading()), false, true, false},
      {CardState::Screen::exportInfo(CardState::ExportState::loading()), false, false, true},
      {CardState::Screen::profileInfo(), true, false, false},
  };
  for (const auto& c : cases) {
    auto state = harness.state();
    state.screen = c.screen;
    harness.replace(state);
    EXPECT_EQ(!view.profileInfoView().isHidden(), c.info);
    EXPECT_EQ(!view.halvexView().isHidden(), c.halvex);
    EXPECT_EQ(!view.exportInfoView().isHidden(), c.exporting);
    auto* effect = qobject_cast<QGraphicsOpacityEffect*>(view.loginButton().graphicsEffect());
    ASSERT_NE(effect, nullptr);
    EXPECT_EQ(effect->opacity(), c.exporting ? 0.0 : 1.0);
    EXPECT_FALSE(view.loginButton().isHidden());  // keeps its place
  }
}

TEST_F(CardViewTest, DeleteAlertShowsOnceClearsTheFlagAndOnlyOkConfirms) {
  Harness harness(CardState::with(sampleProfile()));
  CardView view(harness.store);
  auto state = harness.state();
  state.shouldShowDeleteAlert = true;
  harness.replace(state);
  // Counts the alerts asked for, not windows on screen; this test sets no main window for one to
  // open on.
  ASSERT_EQ(recorder.alerts.size(), 1u);
  // The flag is cleared as soon as the alert is asked for, before any button is pressed, so a
  // later state update does not ask again.
  EXPECT_EQ(harness.names(), std::vector<std::string>{"unsetShouldShowDeleteAlert"});
  EXPECT_FALSE(harness.state().shouldShowDeleteAlert);
  // Refers into the recorder's vector, which may move its elements when it grows. It is used up
  // before the replacement at the end of the test.
  const auto& info = recorder.alerts.front();
  EXPECT_EQ(info.title, "Delete this profile?");
  ASSERT_EQ(info.actions.size(), 2u);
  EXPECT_EQ(info.actions[0].title, "OK");
  EXPECT_EQ(info.actions[1].title, "Cancel");
  // Cancel carries no action at all, so OK is the only button of the two that can send the
  // confirmation.
  EXPECT_EQ(info.actions[1].action, nullptr);
  info.actions[0].action();
  EXPECT_EQ(harness.names(), (std::vector<std::string>{"unsetShouldShowDeleteAlert", "onProfileDeletionConfirmation"}));
  harness.replace(harness.state());  // an unrelated state: no second alert
  EXPECT_EQ(recorder.alerts.size(), 1u);
}

// The delete confirmation as the card asks for it, built by the app's alert maker: it opens on
// the main window with Cancel as its default, OK first and Cancel second. Escape, Return and Enter
// from where it opens cancel; OK deletes by a click, or by Tab to it and Space.
TEST_F(CardViewTest, TheDeleteAlertCancelsByEveryKeyAndDeletesByAClickOrTabAndSpace) {
  Harness harness(CardState::with(sampleProfile()));
  QWidget window;
  CardView* card = showInActiveWindow(harness, window);
  ASSERT_NE(card, nullptr);
  // The alert opens on the main window, so this has to be set before the first replacement raises
  // the flag.
  app::ui::Alert::setMainWindow(&window);
  struct Case {
    const char* name;
    std::vector<Qt::Key> keys;  // typed into the alert; none: a click on OK
    bool deletes;
  };
  // All five cases run on one card, so each also shows that the alert can be opened again after
  // the previous one was closed.
  const Case cases[] = {{"Escape", {Qt::Key_Escape}, false},
                        {"Return", {Qt::Key_Return}, false},
                        {"Enter", {Qt::Key_Enter}, false},
                        {"a click on OK", {}, true},
                        {"Tab, then Space", {Qt::Key_Tab, Qt::Key_Space}, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    harness.sent->clear();
    auto state = harness.state();
    state.shouldShowDeleteAlert = true;
    harness.replace(state);
    app::ui::Alert* alert = card->deleteAlert();
    ASSERT_NE(alert, nullptr);
    ASSERT_TRUE(alert->isVisible());
    EXPECT_EQ(alert->parentWidget(), &window);
    EXPECT_EQ(alert->windowModality(), Qt::WindowModal);
    EXPECT_GE(alert->width(), app::ui::Alert::kMinimumTextWidth);
    // Fatal, because the two buttons are taken by index right after.
    ASSERT_EQ(alert->buttons().size(), 2u);
    QPushButton* ok = alert->buttons()[0];
    QPushButton* cancel = alert->buttons()[1];
    EXPECT_EQ(ok->text(), "OK");
    EXPECT_EQ(cancel->text(), "Cancel");
    // Both positions are mapped to the alert first; the buttons' own x values would be comparable
    // only if they shared a parent.
    EXPECT_LT(ok->mapTo(alert, QPoint(0, 0)).x(), cancel->mapTo(alert, QPoint(0, 0)).x());
    EXPECT_TRUE(cancel->isDefault());
    EXPECT_FALSE(ok->isDefault());
    if (c.keys.empty()) {
      QTest::mouseClick(ok, Qt::LeftButton);
    } else {
      // Keys go to the alert's window and not to a chosen button, so the focus and the default
      // button decide who receives them, as with a real keyboard.
      for (const Qt::Key key : c.keys) QTest::keyClick(alert->windowHandle(), key);
    }
    QApplication::processEvents();
    EXPECT_FALSE(alert->isVisible());
    const auto names = harness.names();
    // Counts one name instead of comparing the whole list, since showing the alert has already
    // recorded unsetShouldShowDeleteAlert.
    EXPECT_EQ(std::ranges::count(names, "onProfileDeletionConfirmation"), c.deletes ? 1 : 0);
  }
  // The main window is kept in a static setting while this window is a local, so the setting is
  // cleared before the window goes away.
  app::ui::Alert::setMainWindow(nullptr);
}

// The export and posture screens by keys alone: Tab reaches their Close button through visible
// controls only, and Space on it goes back as a click would.
TEST_F(CardViewTest, TheExportAndPostureScreensByKeyboard) {
  Harness harness(CardState::with(sampleProfile()));
  QWidget window;
  auto* card = showInActiveWindow(harness, window);
  ASSERT_NE(card, nullptr);
  struct Example {
    std::string name;
    CardState::Screen screen;
    QWidget* close;
    std::string sent;
  };
  const std::vector<Example> cases = {
      {"export", CardState::Screen::exportInfo(CardState::ExportState::exportResult(ExportResult::token("ABCDEFGHI"))),
       &card->exportInfoView().closeButton(), "cancelExport"},
      {"posture", CardState::Screen::halvex(CardState::HalvexState::loading()), &card->halvexView().closeButton(),
       "goToScreen"},
  };
  for (const auto& c : cases) {
    auto state = harness.state();
    state.screen = c.screen;
    harness.replace(state);
    // Lets the queued layout and visibility work finish, so that Tab walks the controls of the new
    // screen.
    QApplication::processEvents();
    // Puts the focus back on the window itself, so that each case starts its Tab round from the
    // same place.
    window.setFocus();
    harness.sent->clear();
    bool reached = false;
    // The limit of ten stops ends the loop when Close is not in the Tab order; the assertion after
    // it then reports the failure.
    for (int stop = 0; stop < 10 && !reached; ++stop) {
      QTest::keyClick(&window, Qt::Key_Tab);
      QWidget* focus = QApplication::focusWidget();
      ASSERT_NE(focus, nullptr) << c.name;
      EXPECT_TRUE(focus->isVisible()) << c.name << ": Tab reached a hidden control";
      reached = focus == c.close;
    }
    ASSERT_TRUE(reached) << c.name << ": Tab never reached Close";
    // Moving through the controls must send nothing by itself, so the single action found after
    // Space comes from that key press.
    EXPECT_TRUE(harness.names().empty()) << c.name;
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
    EXPECT_EQ(harness.names(), std::vector<std::string>{c.sent}) << c.name;
  }
}

// The login button is drawn at alpha 0 on the export screen but keeps its place: there it takes
// no input at all, neither Tab, nor Space after any number of Tabs, nor a click at its place. On
// the other screens it takes Tab and a click again.
TEST_F(CardViewTest, TheLoginButtonTakesInputOnlyWhereItShows) {
  Harness harness(CardState::with(sampleProfile()));
  QWidget window;
  auto* card = showInActiveWindow(harness, window);
  ASSERT_NE(card, nullptr);
  QWidget* login = &card->loginButton();
  struct Example {
    std::string name;
    CardState::Screen screen;
    bool takesInput;
  };
  // Export screens alternate with the others, so the button has to lose its input, regain it, lose
  // it and regain it within one card's life.
  const std::vector<Example> cases = {
      {"export", CardState::Screen::exportInfo(CardState::ExportState::exportResult(ExportResult::token("ABCDEFGHI"))),
       false},
      {"info", CardState::Screen::profileInfo(), true},
      {"export, loading", CardState::Screen::exportInfo(CardState::ExportState::loading()), false},
      {"posture", CardState::Screen::halvex(CardState::HalvexState::loading()), true},
  };
  // Counts only openURL, because a Space press may rightly work another control on the screen and
  // record its action.
  const auto opened = [&] {
    const auto names = harness.names();
    return std::count(names.begin(), names.end(), "openURL");
  };
  for (const auto& c : cases) {
    auto state = harness.state();
    state.screen = c.screen;
    harness.replace(state);
    QApplication::processEvents();
    harness.sent->clear();
    // Every Tab stop of one round through the window's controls.
    bool tabbedTo = false;
    window.setFocus();
    // Goes through all twelve stops without ending early, since proving that the button is not in
    // the round needs the whole round.
    for (int stop = 0; stop < 12; ++stop) {
      QTest::keyClick(&window, Qt::Key_Tab);
      QWidget* focus = QApplication::focusWidget();
      ASSERT_NE(focus, nullptr) << c.name;
      EXPECT_TRUE(focus->isVisible()) << c.name << ": Tab reached a hidden control";
      tabbedTo = tabbedTo || focus == login;
    }
    EXPECT_EQ(tabbedTo, c.takesInput) << c.name;
    if (!c.takesInput) {
      // Space after one Tab, two, ... : whatever has the keys then, the button is not pressed.
      for (int tabs = 1; tabs <= 6; ++tabs) {
        // Starting again from the window makes the number of Tabs decide which control gets Space.
        // If that is Close, cancelExport is recorded but the reducer does not leave the screen, so
        // the following rounds still test the export screen.
        window.setFocus();
        for (int i = 0; i < tabs; ++i) QTest::keyClick(&window, Qt::Key_Tab);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
        QApplication::processEvents();
      }
      EXPECT_EQ(opened(), 0) << c.name << ": " << ::testing::PrintToString(harness.names());
    }
    // A click where the button lies, through the window as a person's click comes.
    harness.sent->clear();
    // The click goes to the window at the button's centre, so Qt decides which widget lies there.
    // Sending it straight to the button would skip that step and test less.
    QTest::mouseClick(window.windowHandle(), Qt::LeftButton, {}, login->mapTo(&window, login->rect().center()));
    QApplication::processEvents();
    EXPECT_EQ(opened(), c.takesInput ? 1 : 0) << c.name << ": " << ::testing::PrintToString(harness.names());
  }
}

TEST_F(CardViewTest, AppearanceSwitchRecoloursTheSurfaceButKeepsBorderWidthAndCorners) {
  Harness harness(CardState::with(sampleProfile()));
  CardView view(harness.store);
  const auto* layer = shared::ui::layerOf(view.cardContainer());
  ASSERT_NE(layer, nullptr);
  EXPECT_EQ(layer->backgroundColor, QColor(255, 255, 255));
  EXPECT_EQ(layer->borderColor, QColor(239, 239, 239));
  EXPECT_TRUE(layer->shadowColor.has_value());
  EXPECT_EQ(layer->borderWidth, 0.15);
  EXPECT_EQ(layer->cornerRadius, 4);

  setDarkPalette(true);
  QApplication::processEvents();
  // Fetched again after the switch, so the test does not depend on the old layer object surviving
  // it.
  layer = shared::ui::layerOf(view.cardContainer());
  EXPECT_EQ(layer->backgroundColor, QColor(30, 30, 30));
  EXPECT_EQ(layer->borderColor, QColor(51, 51, 51));
  // Either form of "no shadow" passes: no shadow colour at all, or a colour with zero opacity.
  EXPECT_FALSE(layer->shadowColor.has_value() && layer->shadowOpacity > 0);
  EXPECT_EQ(layer->borderWidth, 0.15);
  EXPECT_EQ(layer->cornerRadius, 4);
}

TEST_F(CardViewTest, LoginPopoverWaitsForAWindowAndClearsItsFlagWhenShown) {
  auto state = CardState::with(sampleProfile());
  state.shouldShowLoginButtonPopover = true;
  Harness harness(state);
  CardView view(harness.store);
  // Not in a window yet: nothing, and the flag stays.
  EXPECT_TRUE(harness.names().empty());
  EXPECT_TRUE(harness.state().shouldShowLoginButtonPopover);

  view.show();
  auto again = harness.state();
  // The flag is lowered first so that the next replacement gives the shown view a fresh change
  // from false to true.
  again.shouldShowLoginButtonPopover = false;
  harness.replace(again);
  again.shouldShowLoginButtonPopover = true;
  harness.replace(again);
  // Exactly one action: neither the earlier refusal without a window nor the replacement that
  // lowered the flag has sent anything.
  EXPECT_EQ(harness.names(), std::vector<std::string>{"unsetShouldShowLoginButtonPopover"});
  EXPECT_TRUE(view.loginButtonPopover().popover().isVisible());
  EXPECT_EQ(view.loginButtonPopover().body, "Sign in to Northwind Traders from here.");
  // Closes this hint before the second half, so that the last check of the test cannot be looking
  // at the popover opened here.
  view.loginButtonPopover().dismiss();

  // On the export screen the button is out of use: the flag is cleared and no hint points at it.
  again.shouldShowLoginButtonPopover = false;
  again.screen = CardState::Screen::exportInfo(CardState::ExportState::loading());
  harness.replace(again);
  again.shouldShowLoginButtonPopover = true;
  harness.replace(again);
  EXPECT_FALSE(harness.state().shouldShowLoginButtonPopover);
  EXPECT_FALSE(view.loginButtonPopover().popover().isVisible());
}

TEST_F(CardViewTest, ErrorReportAndRetirementWindowsArePresentedWhenTheyAppear) {
  Harness harness(CardState::with(sampleProfile()));
  CardView view(harness.store);
  EXPECT_TRUE(recorder.presented.empty());
  auto state = harness.state();
  state.errorReport = app::services::ErrorReportState::with(app::services::ErrorReportState::Mode::feedback());
  harness.replace(state);
  harness.replace(state);  // same mode again: not presented twice
  state.versionRetirement = app::services::VersionRetirementState{};
  harness.replace(state);
  // The calls are compared in order after all the replacements, so a second presentation for the
  // repeated mode would show up as an extra entry.
  EXPECT_EQ(recorder.presented, (std::vector<std::string>{"present", "openApp", "presentBlocking"}));
  // Without a top view controller the error report is not shown.
  recorder.hasTop = false;
  // The report is removed and then set again so that it counts as newly appearing. Otherwise the
  // unchanged mode alone could explain why nothing was presented.
  state.errorReport.reset();
  harness.replace(state);
  state.errorReport = app::services::ErrorReportState::with(app::services::ErrorReportState::Mode::feedback());
  harness.replace(state);
  EXPECT_EQ(recorder.presented.size(), 3u);
}

// ---- Profile info screen ----

TEST_F(CardViewTest, InfoScreenShowsProfileDataAsPlainTextAndSendsItsThreeActions) {
  auto profile = sampleProfile();
  profile.name = "<img src=x><b>Bold</b>";
  profile.logoURL = "not a url";
  Harness harness(CardState::with(profile));
  ProfileInfoView view(harness.store);
  view.resize(344, 344);
  // value(0) gives a null pointer for an empty list, which the assertion below turns into a
  // readable failure.
  auto* name = view.stackView().findChildren<shared::ui::Label*>().value(0);
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(name->text(), "<img src=x><b>Bold</b>");
  // The text reads the same under any format, so this is the check that shows the markup is not
  // rendered.
  EXPECT_EQ(name->textFormat(), Qt::PlainText);
  // The logo keeps the placeholder.
  auto* logo = dynamic_cast<shared::ui::ImageView*>(view.stackView().arrangedSubviews().front());
  ASSERT_NE(logo, nullptr);
  EXPECT_FALSE(logo->image().isNull());

  shared::ui::TextButton* about = nullptr;
  for (auto* button : view.stackView().findChildren<QAbstractButton*>()) {
    if (auto* text = dynamic_cast<shared::ui::TextButton*>(button)) about = text;
  }
  ASSERT_NE(about, nullptr);
  EXPECT_EQ(about->label().text(), "About this profile");
  EXPECT_EQ(about->label().textColor(), QColor(29, 136, 236));
  about->click();
  // The click before this one has already moved the store to the posture screen. The view stands
  // alone here, with no card around it to hide it, so its other buttons can still be clicked.
  view.setUpOtherDevicesButton().click();
  view.removeButton().click();
  EXPECT_EQ(harness.names(), (std::vector<std::string>{"goToScreen", "goToScreen", "askToDeleteProfile"}));
  // Both screen changes carry the same action name, so their targets are told apart by position in
  // the recorded list.
  EXPECT_EQ(sentScreen((*harness.sent)[0]),
            CardState::Screen::halvex(CardState::HalvexState::loading()));
  EXPECT_EQ(sentScreen((*harness.sent)[1]),
            CardState::Screen::exportInfo(CardState::ExportState::loading()));
}

TEST_F(CardViewTest, InfoScreenKeepsItsContentForTheSameProfileAndRebuildsItForANewNameOrLogo) {
  Harness harness(CardState::with(sampleProfile()));
  ProfileInfoView view(harness.store);
  view.resize(344, 344);
  const auto nameShown = [&] {
    auto* name = view.stackView().findChildren<shared::ui::Label*>().value(0);
    return name != nullptr ? name->text() : QString();
  };
  // A QPointer turns null when its widget is destroyed, which shows a rebuild for certain; a plain
  // address could be reused by the new widget.
  const auto logoShown = [&] { return QPointer<QWidget>(view.stackView().arrangedSubviews().front()); };
  ASSERT_EQ(view.stackView().arrangedSubviews().size(), 2u);
  const QPointer<QWidget> first = logoShown();
  // Another action of the app with the same profile (here a change of screen) keeps the views.
  auto state = harness.state();
  state.screen = CardState::Screen::exportInfo(CardState::ExportState::loading());
  harness.replace(state);
  EXPECT_FALSE(first.isNull());
  EXPECT_EQ(logoShown(), first);

  // A new name or a new logo rebuilds the content, and it shows the new profile.
  state.profile.name = "Contoso";
  harness.replace(state);
  // Checked without running the event loop, so the old views have to be destroyed during the
  // update itself. A deletion left to deleteLater would still be waiting here.
  EXPECT_TRUE(first.isNull());
  EXPECT_EQ(nameShown(), "Contoso");
  const QPointer<QWidget> renamed = logoShown();
  state.profile.logoURL = "https://logo.contoso.example/l.png";
  harness.replace(state);
  EXPECT_TRUE(renamed.isNull());
  EXPECT_EQ(nameShown(), "Contoso");
  EXPECT_EQ(view.stackView().arrangedSubviews().size(), 2u);
}

TEST_F(CardViewTest, InfoScreenReportsItsSetUpButtonOncePerShowingFromTheQueue) {
  Harness harness(CardState::with(sampleProfile()));
  auto count = [&] {
    const auto names = harness.names();
    return std::count(names.begin(), names.end(), "setUpOtherDevicesButtonDidDisplay");
  };
  // Held by a unique_ptr so that the test can destroy the view while its queued action is still
  // waiting.
  auto view = std::make_unique<ProfileInfoView>(harness.store);
  view->resize(344, 344);
  view->show();
  EXPECT_EQ(count(), 0);  // queued, not sent from inside the show
  QApplication::processEvents();
  EXPECT_EQ(count(), 1);
  // Rebuilding and repainting do not send again.
  harness.replace(harness.state());
  view->repaint();
  QApplication::processEvents();
  EXPECT_EQ(count(), 1);
  view->hide();
  view->show();
  QApplication::processEvents();
  EXPECT_EQ(count(), 2);
  // A view gone before the queue runs still has its action delivered.
  view->hide();
  view->show();
  // Qt drops calls queued for an object once that object is destroyed, so the action must be
  // queued in a way that does not depend on the view.
  view.reset();
  QApplication::processEvents();
  EXPECT_EQ(count(), 3);
}

// ---- Export screen ----

TEST_F(CardViewTest, ExportScreenShowsSpinnerThenTheGroupedCodeWithARawQRCode) {
  auto state = CardState::with(sampleProfile());
  Harness harness(state);
  ExportInfoView view(harness.store);
  view.resize(344, 344);
  EXPECT_FALSE(view.activityIndicator().isAnimating());  // not its screen: nothing

  state.screen = CardState::Screen::exportInfo(CardState::ExportState::loading());
  harness.replace(state);
  EXPECT_TRUE(view.activityIndicator().isAnimating());
  EXPECT_TRUE(view.stackView().arrangedSubviews().empty());

  struct Example {
    std::string token;
    std::string shown;
  };
  // The code is cut into groups of three joined by hyphens, and a short last group stays short:
  // seven characters give ABC-DEF-G. An empty code adds no hyphen, which leaves the two spaces of
  // the sentence side by side.
  for (const auto& c : std::vector<Example>{{"ABCDEFGHI", "Enter the code ABC-DEF-GHI on your other device."},
                                         {"ABCDEFG", "Enter the code ABC-DEF-G on your other device."},
                                         {"", "Enter the code  on your other device."}}) {
    state.screen = CardState::Screen::exportInfo(CardState::ExportState::exportResult(ExportResult::token(c.token)));
    harness.replace(state);
    EXPECT_FALSE(view.activityIndicator().isAnimating());
    const auto& items = view.stackView().arrangedSubviews();
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(dynamic_cast<shared::ui::Label*>(items[0])->text(), "Export profile");
    // The size stays 144 by 144 whatever the length of the code, the empty one included.
    EXPECT_EQ(items[1]->size(), QSize(144, 144));
    EXPECT_EQ(dynamic_cast<shared::ui::Label*>(items[2])->text().toStdString(), c.shown);
  }

  // Round trip: the grabbed screen decodes to the raw nine characters.
  state.screen = CardState::Screen::exportInfo(CardState::ExportState::exportResult(ExportResult::token("ABCDEFGHI")));
  harness.replace(state);
  view.show();
  QApplication::processEvents();
  auto* qr = dynamic_cast<app::ui::QRCodeView*>(view.stackView().arrangedSubviews()[1]);
  ASSERT_NE(qr, nullptr);
  // The picture holds the code without the hyphens shown in the text. The next line reads it again
  // from the whole screen, with the title and the sentence around it.
  EXPECT_EQ(decodeQR(qr->grab().toImage()), "ABCDEFGHI");
  EXPECT_EQ(decodeQR(view.grab().toImage()), "ABCDEFGHI");

  // Another screen leaves the content; done empties it.
  state.screen = CardState::Screen::profileInfo();
  harness.replace(state);
  EXPECT_EQ(view.stackView().arrangedSubviews().size(), 3u);
  state.screen = CardState::Screen::exportInfo(CardState::ExportState::exportResult(ExportResult::done()));
  harness.replace(state);
  EXPECT_TRUE(view.stackView().arrangedSubviews().empty());
  EXPECT_FALSE(view.activityIndicator().isAnimating());

  view.closeButton().click();
  // The only action of the whole test, so showing the spinner, the code and the finished state
  // sends nothing.
  EXPECT_EQ(harness.names(), std::vector<std::string>{"cancelExport"});
}

// ---- Posture screen ----

Qv_Halvex sampleHalvex() {
  // Every level of the message carries its own answer with a type, and a reader has to look at
  // each one. The sample mixes values, errors and an unknown, so that the rows below cover each
  // kind.
  Qv_Halvex message;
  message.mutable_answer()->set_type(device::VALUE);
  message.mutable_app_version()->mutable_answer()->set_type(device::VALUE);
  message.mutable_app_version()->set_value("4.2.0");
  auto* os = message.mutable_os_version();
  os->mutable_answer()->set_type(device::VALUE);
  os->mutable_major()->mutable_answer()->set_type(device::VALUE);
  os->mutable_major()->set_value(12);
  os->mutable_build()->mutable_answer()->set_type(device::VALUE);
  os->mutable_build()->set_value("bookworm");
  message.mutable_authentication()->mutable_answer()->set_type(device::VALUE);
  message.mutable_authentication()->mutable_is_password_set()->mutable_answer()->set_type(device::VALUE);
  message.mutable_authentication()->mutable_is_password_set()->set_value(true);
  // The same kind of answer is worded differently by row: an error here becomes "Error: no
  // fingerprint reader", while the one on the device type becomes "Not available: DMI table
  // unreadable".
  message.mutable_authentication()->mutable_is_biometrics_set()->mutable_answer()->set_type(device::ERROR);
  message.mutable_authentication()->mutable_is_biometrics_set()->mutable_answer()->set_error("no fingerprint reader");
  message.mutable_device_type()->mutable_answer()->set_type(device::ERROR);
  message.mutable_device_type()->mutable_answer()->set_error("DMI table unreadable");
  auto* volumes = message.mutable_volumes();
  volumes->mutable_answer()->set_type(device::VALUE);
  volumes->mutable_filevault()->mutable_answer()->set_type(device::UNKNOWN);
  return message;
}

// (title, content) of every row of the column; headers give an empty content.
std::vector<std::pair<std::string, std::string>> columnRows(HalvexView& view) {
  std::vector<std::pair<std::string, std::string>> out;
  for (QWidget* row : view.stackView().arrangedSubviews()) {
    const auto texts = labelTexts(*row);
    // at(0) throws for a row without any label, so a broken row stops the test instead of reading
    // past the end.
    out.emplace_back(texts.at(0), texts.size() > 1 ? texts[1] : "");
  }
  return out;
}

TEST_F(CardViewTest, PostureScreenShowsCredentialThenPostureRowsAndCopiesTheWholeFingerprint) {
  auto state = CardState::with(sampleProfile());
  Harness harness(state);
  HalvexView view(harness.store);
  view.resize(344, 500);
  state.screen = CardState::Screen::halvex(CardState::HalvexState::loading());
  harness.replace(state);
  EXPECT_TRUE(view.activityIndicator().isAnimating());
  EXPECT_TRUE(view.stackView().arrangedSubviews().empty());

  auto profile = sampleProfile();
  // Text that is not a timestamp has to reach the row unchanged.
  profile.created = "sometime last spring";
  state.screen = CardState::Screen::halvex(CardState::HalvexState::result(profile, sampleHalvex()));
  harness.replace(state);
  EXPECT_FALSE(view.activityIndicator().isAnimating());
  // Eleven rows in fixed order: four from the profile, its header included, then seven from the
  // posture message with theirs.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"About this profile", ""},
      {"Created", "sometime last spring"},
      {"Root fingerprint", "9f86d081..."},
      {"Chain length", "2"},
      {"Device posture", ""},
      {"App version", "4.2.0"},
      {"Device type", "Not available: DMI table unreadable"},
      {"Password", "true"},
      {"Biometrics", "Error: no fingerprint reader"},
      {"OS version", "12 Build (bookworm)"},
      {"Volumes", "FileVault System Drive Status Unkown"},
  };
  EXPECT_EQ(columnRows(view), expected);

  // Index 2 is the fingerprint row, counted with the header at 0.
  auto buttons = view.stackView().arrangedSubviews()[2]->findChildren<shared::ui::Button*>();
  ASSERT_EQ(buttons.size(), 1u);
  buttons.front()->click();
  // The row shows only "9f86d081...", so this proves that the copy takes the full value from the
  // profile and not the text on screen.
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "9f86d081884c7d659a2feaa0c55ad015");
  EXPECT_EQ(recorder.toasts,
            std::vector<std::string>{"Copied 9f86d081884c7d659a2feaa0c55ad015 to the clipboard. @bottom"});
  for (int i : {0, 1, 3, 4, 5}) {
    EXPECT_TRUE(view.stackView().arrangedSubviews()[static_cast<std::size_t>(i)]->findChildren<shared::ui::Button*>().empty());
  }

  // Another screen changes nothing; a message without an answer keeps only the credential part.
  state.screen = CardState::Screen::profileInfo();
  harness.replace(state);
  EXPECT_EQ(columnRows(view).size(), expected.size());
  state.screen = CardState::Screen::halvex(CardState::HalvexState::result(profile, Qv_Halvex()));
  harness.replace(state);
  // The four rows left are the credential header, the creation time, the fingerprint and the chain
  // length; the posture header is gone with its rows.
  EXPECT_EQ(columnRows(view).size(), 4u);
  // One line in all: the earlier full message and the change of screen log nothing.
  EXPECT_EQ(recorder.logs, std::vector<std::string>{"ui: Halvex answer not set"});

  view.closeButton().click();
  ASSERT_EQ(harness.names(), std::vector<std::string>{"goToScreen"});
  EXPECT_EQ(sentScreen(harness.sent->front()), CardState::Screen::profileInfo());
}

// ---- Pictures ----

TEST_F(CardViewTest, ScreenshotsInLightAndDark) {
  for (bool dark : {false, true}) {
    setDarkPalette(dark);
    const QString suffix = dark ? QStringLiteral("-dark") : QStringLiteral("-light");
    auto state = CardState::with(sampleProfile());
    Harness harness(state);
    QWidget window;
    shared::ui::layerBackgroundColor(shared::ui::palette::windowBackground(shared::ui::appearanceFor(dark)))(window);
    window.resize(420, 560);
    auto* card = new CardView(harness.store, &window);
    card->setGeometry(38, 24, 344, card->heightForWidth(344));
    window.show();
    saveScreenshot(window, "card-info" + suffix);

    // Raised only after the window is shown, because the popover waits until the card is in a
    // window.
    state.shouldShowLoginButtonPopover = true;
    harness.replace(state);
    QApplication::processEvents();
    QWidget& popover = card->loginButtonPopover().popover();
    EXPECT_TRUE(popover.isVisible());
    saveScreenshot(popover, "card-login-popover" + suffix);
    card->loginButtonPopover().dismiss();

    // This local state does not see the clears the reducer made in the store. Without lowering the
    // flag here, the next replacement would bring the popover up again.
    state.shouldShowLoginButtonPopover = false;
    state.shouldShowDeleteAlert = true;
    // The alert opens as a sheet of the main window, as in the app; without one it is not shown.
    app::ui::Alert::setMainWindow(&window);
    harness.replace(state);
    ASSERT_NE(card->deleteAlert(), nullptr);
    EXPECT_TRUE(card->deleteAlert()->isVisible());
    card->deleteAlert()->adjustSize();
    saveScreenshot(*card->deleteAlert(), "card-delete-alert" + suffix);
    // Closed before the main window setting is cleared and the next screen is drawn, so that the
    // sheet does not stay over the window.
    card->deleteAlert()->close();
    app::ui::Alert::setMainWindow(nullptr);
    // Lowered by hand for the same reason as the popover flag: the replacements below send this
    // whole state again and would reopen the alert.
    state.shouldShowDeleteAlert = false;

    state.screen = CardState::Screen::exportInfo(CardState::ExportState::loading());
    harness.replace(state);
    saveScreenshot(window, "card-export-loading" + suffix);
    state.screen = CardState::Screen::exportInfo(CardState::ExportState::exportResult(ExportResult::token("ABCDEFGHI")));
    harness.replace(state);
    saveScreenshot(window, "card-export-code" + suffix);

    state.screen = CardState::Screen::halvex(CardState::HalvexState::result(sampleProfile(), sampleHalvex()));
    harness.replace(state);
    saveScreenshot(window, "card-posture" + suffix);
  }
}

}  // namespace
