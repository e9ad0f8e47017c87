// The whole app as the program builds it (root store, binding, menu, application delegate and its
// main window) over the recording dependency record, offscreen: the screens that come over the
// main window, reached and left with keys and clicks as a person does.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QDir>
#include <QMenu>
#include <QTest>

#include <cxxabi.h>

#include <chrono>
#include <cstdlib>
#include <typeinfo>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "QtTestApp.h"
#include "RootFixture.h"
#include "app/credentials/core/LiveCore.h"
#include "app/credentials/url/PasswordDialog.h"
#include "app/credentials/url/URLResult.h"
#include "app/profiles/add/AddProfileScreens.h"
#include "app/profiles/add/AddProfileViewController.h"
#include "app/profiles/card/CardView.h"
#include "app/profiles/card/HalvexView.h"
#include "app/profiles/card/ProfileInfoView.h"
#include "app/profiles/home/HomeViewController.h"
#include "app/profiles/registration/FailureView.h"
#include "app/profiles/registration/RegisterProfileViewController.h"
#include "app/root/AppReducer.h"
#include "app/root/RootBinding.h"
#include "app/services/ErrorReportView.h"
#include "app/shell/AppDelegate.h"
#include "app/shell/Application.h"
#include "app/ui/Alert.h"
#include "app/ui/LocalizedString.h"
#include "app/ui/Toast.h"

namespace app::root::testing {
namespace {

using platform::nexal::Profile;
using shared::RuntimeError;
using CoreEnvironment = credentials::core::CoreEnvironment;
template <class T>
using Result = std::expected<T, RuntimeError>;

QString qs(const ui::LocalizedString& text) { return QString::fromStdString(text.text()); }

QAction* menuItem(QMenu* menu, const QString& title) {
  for (QAction* action : menu->actions()) {
    if (action->text() == title) return action;
  }
  ADD_FAILURE() << "no menu item " << title.toStdString();
  return nullptr;
}

// The app as `main` makes it, started without arguments (its window shows), over the recording
// record with a scripted core: the given profiles, registration links that fail, an export that
// asks for the password with the app's own dialog, and the app's own error toast.
class WholeApp {
 public:
  explicit WholeApp(std::vector<Profile> profiles) {
    shell::LegacyEnvironment& e = fakes.environment();
    // The remote configuration starts without a data file: the flags are ready at once, and the
    // core and the launch work start.
    e.remoteConfig.createClient = [](const services::RemoteConfigSdkKey&, const services::DownloadInterval&) {
      return std::function<architecture::Effect<services::RemoteConfigClient>(architecture::Unit)>(
          [](architecture::Unit) { return architecture::Effect<services::RemoteConfigClient>::value({}); });
    };
    e.remoteConfig.dataFileURL = architecture::Effect<Result<std::filesystem::path>>::value(
        std::unexpected(RuntimeError::description("No data file here.")));
    e.showErrorToast = shell::ownOperations(shell::testing::fakeServices(toastFakes)).showErrorToast;
    e.core.getProfiles = CoreEnvironment::Effect<Result<std::vector<Profile>>>::named(
        {}, "getProfiles(_:)", [profiles](const auto& callback) { callback(profiles); });
    e.core.getUrlResultType = [](const std::string&, shared::FlowType) {
      return CoreEnvironment::Effect<Result<credentials::url::URLResultType>>::value(
          credentials::url::URLResultType::register_);
    };
    e.core.handleURL = [](const std::string&, platform::nexal::TrustedSource) {
      return CoreEnvironment::Effect<Result<credentials::url::URLResult>>::value(
          std::unexpected(RuntimeError::description("The link has expired.")));
    };
    e.core.exportProfiles = [](const std::vector<Profile>&) {
      return CoreEnvironment::Effect<Result<credentials::core::ExportResult>>([](const auto& callback) {
        credentials::url::askForPassword("export your profiles", false, [callback](auto password) {
          if (password) return callback(credentials::core::ExportResult::token("ABCDEFGHJ"));
          callback(std::unexpected(RuntimeError::description(std::string(credentials::core::kUserCanceledErrorText))));
        });
      });
    };
    e.core.deleteProfile = [](const Profile&) { return CoreEnvironment::Effect<Result<void>>::value(Result<void>()); };
    delegate = shell::AppDelegate::make(appRootBinding(appReducer(), e), {"/opt/Corvane/Corvane"},
                                        std::make_unique<shell::StatusItem>(false));
    fakes.delegate = delegate.get();
    delegate->applicationWillFinishLaunching();
    delegate->applicationDidFinishLaunching();
    settle();
  }
  ~WholeApp() { delegate.reset(); }

  // Runs what the app has queued: its main queue (virtual time, nothing delayed) and Qt's events.
  void settle() {
    for (int i = 0; i < 4; ++i) {
      fakes.loop->runUntilIdle();
      QApplication::processEvents();
    }
  }

  QWidget& window() const { return *delegate->windowController()->window(); }
  QWidget* focus() const { return window().focusWidget(); }
  profiles::home::HomeViewController& home() const {
    return dynamic_cast<profiles::home::HomeViewController&>(*delegate->windowController()->contentViewController());
  }
  std::shared_ptr<shell::ViewController> top() const { return shell::Current().ui.topViewController(); }
  template <class Controller>
  Controller* topAs() const {
    return dynamic_cast<Controller*>(top().get());
  }
  std::size_t presentedCount() const {
    std::size_t count = 0;
    for (auto c = delegate->windowController()->contentViewController(); !c->presentedViewControllers().empty();
         c = c->presentedViewControllers().back()) {
      count += c->presentedViewControllers().size();
    }
    return count;
  }
  profiles::card::CardView& card() const {
    // The view classes declare no meta-object: found by their C++ type.
    for (QWidget* widget : home().view()->findChildren<QWidget*>()) {
      if (auto* card = dynamic_cast<profiles::card::CardView*>(widget)) return *card;
    }
    throw std::logic_error("the main view shows no card");
  }

  // A person's ways in.
  void click(QWidget& control) {
    QTest::mouseClick(&control, Qt::LeftButton, {}, control.rect().center());
    settle();
  }
  void press(QWidget& control, Qt::Key key = Qt::Key_Space) {
    control.setFocus(Qt::TabFocusReason);
    QTest::keyClick(&control, key);
    settle();
  }
  void key(Qt::Key key, Qt::KeyboardModifiers modifiers = {}) {
    QTest::keyClick(focus() != nullptr ? focus() : &window(), key, modifiers);
    settle();
  }
  void choose(QMenu* menu, const QString& title) {
    if (QAction* action = menuItem(menu, title)) action->trigger();
    settle();
  }
  void openFeedback() { choose(delegate->appMenu()->help.menu, qs(ui::LocalizedString::menuItemSubmitFeedback())); }
  // A failure toast from the developer menu, then its report button.
  void openErrorReport() {
    ASSERT_TRUE(delegate->appMenu()->developer);
    choose(delegate->appMenu()->developer->menu, QStringLiteral("Show Failure Toast..."));
    ui::ToastView* toast = ui::Toast::shared().toastView();
    ASSERT_NE(toast, nullptr);
    ASSERT_TRUE(toast->showsReportErrorButton());
    click(toast->reportErrorButton());
  }
  // A registration link (each a new one: a link is taken once) whose registration fails.
  void openRegistration() {
    delegate->handleURLFromDistributedNotification(
        {"corvane://register?token=expired-" + std::to_string(++links), shared::FlowType::scheme});
    settle();
  }
  void openAddProfile() { click(home().emptyProfileView().callToAction()); }

  RootFakes fakes;
  shell::testing::Fakes toastFakes;
  std::shared_ptr<shell::AppDelegate> delegate;
  int links = 0;
};

Profile cardProfile() {
  Profile profile("handle-1", "Ada");
  profile.loginURI = "https://login.example.com/ada";
  return profile;
}

bool inside(const QWidget* widget, const QWidget& area) {
  return widget != nullptr && (widget == &area || area.isAncestorOf(widget));
}

// The controls the focus lands on as Tab (or Shift+Tab) is pressed `count` times.
std::vector<QWidget*> walk(WholeApp& app, Qt::KeyboardModifiers modifiers, int count) {
  std::vector<QWidget*> stops;
  for (int i = 0; i < count; ++i) {
    app.key(Qt::Key_Tab, modifiers);
    stops.push_back(app.focus());
  }
  return stops;
}

// A widget as a failure message names it: its type, in the types of its parents.
std::string nameOf(const QWidget* widget) {
  if (widget == nullptr) return "nothing";
  std::string name;
  for (const QWidget* w = widget; w != nullptr && !w->isWindow(); w = w->parentWidget()) {
    int status = 0;
    char* type = abi::__cxa_demangle(typeid(*w).name(), nullptr, nullptr, &status);
    name += (name.empty() ? "" : " in ") + std::string(status == 0 ? type : typeid(*w).name());
    std::free(type);
  }
  return name;
}

// ---- Screens over the main view ----

struct Covering {
  const char* name;
  bool withCard;  // the main view shows a profile's card (else the empty view)
  std::function<void(WholeApp&)> open;
  std::function<bool(WholeApp&)> isShown;
};

void PrintTo(const Covering& covering, std::ostream* out) { *out << covering.name; }

const std::vector<Covering>& coverings() {
  static const std::vector<Covering> table{
      {"add a profile", false, [](WholeApp& app) { app.openAddProfile(); },
       [](WholeApp& app) {
         auto* flow = app.topAs<profiles::add::AddProfileViewController>();
         return flow != nullptr && flow->addProfileView().isVisible();
       }},
      {"import choice", true,
       [](WholeApp& app) {
         app.home().tableHeaderView().addProfileButton().click();
         app.settle();
         auto* flow = app.topAs<profiles::add::AddProfileViewController>();
         ASSERT_NE(flow, nullptr);
         app.click(flow->addProfileView().importButton());
       },
       [](WholeApp& app) {
         auto* flow = app.topAs<profiles::add::AddProfileViewController>();
         return flow != nullptr && flow->importChoiceView().isVisible();
       }},
      {"registration failure", true, [](WholeApp& app) { app.openRegistration(); },
       [](WholeApp& app) {
         auto* registration = app.topAs<profiles::registration::RegisterProfileViewController>();
         return registration != nullptr && registration->failureView().isVisible();
       }},
      {"feedback form", true, [](WholeApp& app) { app.openFeedback(); },
       [](WholeApp& app) { return app.topAs<services::ErrorReportViewController>() != nullptr; }},
      {"error report", false, [](WholeApp& app) { app.openErrorReport(); },
       [](WholeApp& app) { return app.topAs<services::ErrorReportViewController>() != nullptr; }},
      {"feedback form over the add flow", false,
       [](WholeApp& app) {
         app.openAddProfile();
         auto* flow = app.topAs<profiles::add::AddProfileViewController>();
         ASSERT_NE(flow, nullptr);
         app.click(flow->addProfileView().importButton());
         app.click(flow->importChoiceView().keyboardDisplayButton());  // the code screen, with its key monitor
         app.openFeedback();
       },
       [](WholeApp& app) { return app.topAs<services::ErrorReportViewController>() != nullptr; }},
  };
  return table;
}

class CoveredMainView : public ::testing::TestWithParam<Covering> {};

// While a screen covers the main view, Tab from every stop lands on a control of that screen, and
// Space on any control of what lies under it does nothing at all.
TEST_P(CoveredMainView, OnlyTheTopScreenTakesKeys) {
  const Covering& covering = GetParam();
  WholeApp app(covering.withCard ? std::vector<Profile>{cardProfile()} : std::vector<Profile>{});
  covering.open(app);
  ASSERT_TRUE(covering.isShown(app)) << covering.name;
  QWidget& screen = *app.top()->view();

  const int chain = static_cast<int>(app.window().findChildren<QWidget*>().size()) + 1;
  for (const auto modifiers : {Qt::KeyboardModifiers(), Qt::KeyboardModifiers(Qt::ShiftModifier)}) {
    const auto stops = walk(app, modifiers, chain);
    std::set<std::string> outside;
    int controls = 0;
    for (QWidget* stop : stops) {
      if (!inside(stop, screen)) outside.insert(nameOf(stop));
      controls += stop != &screen && stop != nullptr && stop->focusPolicy() != Qt::NoFocus;
    }
    for (const std::string& stop : outside) ADD_FAILURE() << covering.name << ": Tab reached " << stop;
    EXPECT_GT(controls, 0) << covering.name << ": Tab reaches no control of the screen";
  }

  // Every control under the screen: Space on it (as if it had the keys) changes nothing.
  std::vector<QWidget*> covered;
  for (QWidget* widget : app.home().view()->findChildren<QWidget*>()) {
    if (!inside(widget, screen) && (widget->focusPolicy() & Qt::TabFocus) && widget->isVisibleTo(&app.window())) {
      covered.push_back(widget);
    }
  }
  ASSERT_FALSE(covered.empty());
  const auto logs = app.fakes.logs;
  const auto calls = app.fakes.calls;
  const auto top = app.top();
  for (QWidget* widget : covered) {
    EXPECT_FALSE(widget->isEnabled()) << covering.name << ": " << nameOf(widget) << " is live under the screen";
    QTest::keyClick(widget, Qt::Key_Space);
    app.settle();
  }
  EXPECT_EQ(app.fakes.logs, logs) << covering.name;
  EXPECT_EQ(app.fakes.calls, calls) << covering.name;
  EXPECT_EQ(app.top(), top) << covering.name;

  if (qEnvironmentVariableIsSet("CORVANE_SCREENSHOT_DIR")) {
    const QString stem = kitScreenshotDir() + QStringLiteral("/covering-") + QString::fromStdString(caseNameOf(covering.name));
    app.window().grab().save(stem + QStringLiteral("-light.png"));
    setDarkPalette(true);
    app.settle();
    app.window().grab().save(stem + QStringLiteral("-dark.png"));
    setDarkPalette(false);
    app.settle();
  }
}

INSTANTIATE_TEST_SUITE_P(Screens, CoveredMainView, ::testing::ValuesIn(coverings()),
                         [](const auto& info) { return caseNameOf(info.param.name); });

// ---- Forms that close themselves from their own cancel ----

struct Cancelling {
  const char* name;
  std::function<void(WholeApp&)> open;
  std::function<QAbstractButton*(WholeApp&)> cancel;  // the form's own way out
};

void PrintTo(const Cancelling& form, std::ostream* out) { *out << form.name; }

const std::vector<Cancelling>& cancellings() {
  static const auto reportCancel = [](WholeApp& app) -> QAbstractButton* {
    auto* form = app.topAs<services::ErrorReportViewController>();
    return form != nullptr ? &form->errorReportView().cancelButton() : nullptr;
  };
  static const std::vector<Cancelling> table{
      {"feedback form", [](WholeApp& app) { app.openFeedback(); }, reportCancel},
      {"error report", [](WholeApp& app) { app.openErrorReport(); }, reportCancel},
      {"registration failure", [](WholeApp& app) { app.openRegistration(); },
       [](WholeApp& app) -> QAbstractButton* {
         auto* registration = app.topAs<profiles::registration::RegisterProfileViewController>();
         return registration != nullptr ? dynamic_cast<profiles::registration::FailureView&>(registration->failureView()).homeButton()
                                        : nullptr;
       }},
  };
  return table;
}

enum class Way { escape, keyboard, click };

void PrintTo(Way way, std::ostream* out) {
  *out << (way == Way::escape ? "Escape" : way == Way::keyboard ? "Space on Cancel" : "a click on Cancel");
}

class CancelledForm : public ::testing::TestWithParam<std::tuple<Cancelling, Way>> {};

// The form drops itself, its store and the stores it was scoped from inside the send its cancel
// made; the app goes on, and the same form opens and closes again.
TEST_P(CancelledForm, ClosesAndTheAppGoesOn) {
  const auto& [form, way] = GetParam();
  WholeApp app({cardProfile()});
  // The keys are on the card's login button when the form opens (from the menu, a toast's report
  // button or a registration link: none of them takes the keys).
  QWidget* opener = &app.card().loginButton();
  for (int round = 0; round < 2; ++round) {
    opener->setFocus(Qt::TabFocusReason);
    form.open(app);
    QAbstractButton* cancel = form.cancel(app);
    ASSERT_NE(cancel, nullptr) << form.name;
    ASSERT_EQ(app.presentedCount(), 1u);
    switch (way) {
      case Way::escape: app.key(Qt::Key_Escape); break;
      case Way::keyboard: app.press(*cancel); break;
      case Way::click: app.click(*cancel); break;
    }
    EXPECT_EQ(app.presentedCount(), 0u) << form.name << " round " << round;
    EXPECT_EQ(app.focus(), opener) << form.name << ": the keys are on " << nameOf(app.focus());
  }
}

std::string cancelCaseName(const ::testing::TestParamInfo<std::tuple<Cancelling, Way>>& info) {
  static const char* const ways[] = {"Escape", "CancelByKeyboard", "CancelByClick"};
  return caseNameOf(std::get<0>(info.param).name) + ways[static_cast<int>(std::get<1>(info.param))];
}

INSTANTIATE_TEST_SUITE_P(Forms, CancelledForm,
                         ::testing::Combine(::testing::ValuesIn(cancellings()),
                                            ::testing::Values(Way::escape, Way::keyboard, Way::click)),
                         cancelCaseName);

// ---- The add flow ----

// Asked for twice (the empty view's button, then the list's + button), the flow comes once; its
// Back and Close then work, and the keys go back to the button that opened it.
TEST(AddFlow, OpensOnceAndItsButtonsWork) {
  WholeApp app({});
  QWidget& opener = app.home().emptyProfileView().callToAction();
  app.press(opener);
  ASSERT_NE(app.topAs<profiles::add::AddProfileViewController>(), nullptr);
  app.home().tableHeaderView().onDidClickAddProfileButton();
  app.settle();
  ASSERT_EQ(app.presentedCount(), 1u);

  auto* flow = app.topAs<profiles::add::AddProfileViewController>();
  app.click(flow->addProfileView().registerButton());
  ASSERT_TRUE(flow->registerNewProfileView().isVisible());
  app.click(flow->navigationControlView().leftButton());  // Back
  EXPECT_TRUE(flow->addProfileView().isVisible());
  app.click(flow->addProfileView().registerButton());
  app.click(flow->navigationControlView().rightButton());  // Close
  EXPECT_EQ(app.presentedCount(), 0u);
  EXPECT_EQ(app.focus(), &opener) << "the keys are on " << nameOf(app.focus());
}

// The code screen's key monitor hears every key of the app: with the feedback form over it, what
// is typed goes into the form.
TEST(AddFlow, KeysTypedInAFormOverTheCodeScreenGoToTheForm) {
  WholeApp app({});
  app.openAddProfile();
  auto* flow = app.topAs<profiles::add::AddProfileViewController>();
  ASSERT_NE(flow, nullptr);
  app.click(flow->addProfileView().importButton());
  app.click(flow->importChoiceView().keyboardDisplayButton());
  ASSERT_TRUE(flow->codeEntryView().isVisible());
  app.openFeedback();
  auto* form = app.topAs<services::ErrorReportViewController>();
  ASSERT_NE(form, nullptr);
  QTest::keyClicks(app.focus(), QStringLiteral("hi"));
  app.settle();
  EXPECT_EQ(form->errorReportView().commentsTextInput().textInput().toPlainText(), QStringLiteral("hi"));
}

// ---- Focus back on the control that opened a screen ----

TEST(FocusReturn, ToTheOpenerWhenItsScreenGoes) {
  WholeApp app({cardProfile()});
  profiles::card::ProfileInfoView& info = app.card().profileInfoView();
  QAbstractButton* posture = nullptr;
  for (QAbstractButton* button : info.findChildren<QAbstractButton*>()) {
    if (button != &info.setUpOtherDevicesButton() && button != &info.removeButton()) posture = button;
  }
  ASSERT_NE(posture, nullptr);

  // The posture screen, closed by keyboard.
  app.press(*posture);
  ASSERT_TRUE(app.card().halvexView().isVisible());
  app.press(app.card().halvexView().closeButton());
  EXPECT_EQ(app.focus(), posture) << "after the posture screen: " << nameOf(app.focus());

  // The export's password dialog, cancelled with Escape.
  QWidget& exportButton = info.setUpOtherDevicesButton();
  app.press(exportButton);
  auto* dialog = dynamic_cast<credentials::url::PasswordDialog*>(QApplication::activeModalWidget());
  ASSERT_NE(dialog, nullptr);
  QTest::keyClick(&dialog->field(), Qt::Key_Escape);
  app.settle();
  ASSERT_TRUE(info.isVisible());
  EXPECT_EQ(app.focus(), &exportButton) << "after the password dialog: " << nameOf(app.focus());

  // The delete confirmation, cancelled.
  QWidget& remove = info.removeButton();
  app.press(remove);
  ui::Alert* alert = app.card().deleteAlert();
  ASSERT_NE(alert, nullptr);
  ASSERT_TRUE(alert->isVisible());
  QTest::keyClick(alert, Qt::Key_Escape);
  app.settle();
  EXPECT_FALSE(alert->isVisible());
  EXPECT_EQ(app.focus(), &remove) << "after the delete confirmation: " << nameOf(app.focus());

  // The add flow, left with its Cancel by keyboard.
  QWidget& add = app.home().tableHeaderView().addProfileButton();
  app.press(add);
  auto* flow = app.topAs<profiles::add::AddProfileViewController>();
  ASSERT_NE(flow, nullptr);
  app.press(flow->navigationControlView().rightButton());
  EXPECT_EQ(app.presentedCount(), 0u);
  EXPECT_EQ(app.focus(), &add) << "after the add flow: " << nameOf(app.focus());
}

// The failure screen renders itself again on every change of its state (the report opening and
// closing are such changes): the keys stay on its report button throughout, and come back to it
// when the report goes.
TEST(FocusReturn, ToTheFailureScreensReportButtonAfterTheReport) {
  WholeApp app({cardProfile()});
  app.openRegistration();
  auto* registration = app.topAs<profiles::registration::RegisterProfileViewController>();
  ASSERT_NE(registration, nullptr);
  auto& failure = dynamic_cast<profiles::registration::FailureView&>(registration->failureView());
  ASSERT_NE(failure.submitErrorButton(), nullptr);
  for (const bool byEscape : {true, false}) {
    SCOPED_TRACE(byEscape ? "Escape" : "Space on Cancel");
    app.press(*failure.submitErrorButton());
    auto* form = app.topAs<services::ErrorReportViewController>();
    ASSERT_NE(form, nullptr);
    if (byEscape) {
      app.key(Qt::Key_Escape);
    } else {
      app.press(form->errorReportView().cancelButton());
    }
    ASSERT_EQ(app.topAs<profiles::registration::RegisterProfileViewController>(), registration);
    EXPECT_EQ(app.focus(), failure.submitErrorButton()) << "the keys are on " << nameOf(app.focus());
  }
}

}  // namespace
}  // namespace app::root::testing
