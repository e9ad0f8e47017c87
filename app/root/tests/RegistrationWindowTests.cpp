// A registration link through the whole app: the delegate, the root binding over the app's own
// reducer tree and windows, the live user-interface environment (offscreen), and a core whose
// answer the test gives. A failure that comes while the main window is closed or minimized
// brings the app forward (its window shown, raised and made active) with the failure screen on it;
// later requests wait behind it until the person dismisses it.
#include <gtest/gtest.h>

#include <QApplication>

#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "../../../shared/ui/tests/QtTestApp.h"
#include "RootFixture.h"
#include "app/credentials/url/HandleURLRequestNotification.h"
#include "app/profiles/registration/FailureView.h"
#include "app/profiles/registration/RegisterProfileViewController.h"
#include "app/root/AppReducer.h"
#include "app/root/RootBinding.h"
#include "app/shell/AppDelegate.h"
#include "app/shell/LegacyEnvironment.h"
#include "app/shell/WindowController.h"

namespace app::root::testing {
namespace {

using credentials::url::URLResult;
using credentials::url::URLResultType;
using Core = credentials::core::CoreEnvironment;

class RegistrationWindowTest : public ::testing::Test {
 protected:
  RegistrationWindowTest() {
    qtTestApp();
    ::setenv("XCTestConfigurationFilePath", "", 1);
    auto& core = fakes.environment().core;
    core.getUrlResultType = [](const std::string& url, shared::FlowType) {
      return Core::Effect<Core::Result<URLResultType>>::named({url}, "getUrlResultType(_:_:)", [url](const auto& callback) {
        callback(url.find("register") != std::string::npos ? URLResultType::register_ : URLResultType::selfIssue);
      });
    };
    // The live way the app comes forward (the window shown, raised and made the active one), counted.
    auto& ui = fakes.environment().ui;
    ui.openApp = [this, live = ui.openApp] {
      ++opened;
      live();
    };
    core.handleURL = [this](const std::string& url, platform::nexal::TrustedSource) {
      return Core::Effect<Core::Result<URLResult>>::named({url}, "handleURL(_:_:)", [this](const auto& callback) {
        ++coreCalls;
        answer = callback;
      });
    };
    delegate = shell::AppDelegate::make(appRootBinding(makeAppReducer(ChildReducers::live()), fakes.environment()),
                                        {"/opt/Corvane/Corvane", "hidden"}, std::make_unique<shell::StatusItem>(false));
    fakes.delegate = delegate.get();
    delegate->applicationWillFinishLaunching();
    delegate->applicationDidFinishLaunching();
    settle();
  }
  ~RegistrationWindowTest() override {
    delegate.reset();
    ::unsetenv("XCTestConfigurationFilePath");
  }

  void settle() {
    for (int i = 0; i < 5; ++i) {
      fakes.loop->runUntilIdle();
      QApplication::processEvents();
    }
  }
  void request(const std::string& url) {
    delegate->handleURLFromDistributedNotification({url, shared::FlowType::scheme});
    settle();
  }
  QWidget& window() { return *delegate->windowController()->window(); }
  std::shared_ptr<profiles::registration::RegisterProfileViewController> registration() {
    return std::dynamic_pointer_cast<profiles::registration::RegisterProfileViewController>(
        shell::Current().ui.topViewController());
  }

  RootFakes fakes;
  std::shared_ptr<shell::AppDelegate> delegate;
  std::function<void(Core::Result<URLResult>)> answer;
  int coreCalls = 0;
  int opened = 0;
};

TEST_F(RegistrationWindowTest, AFailureWhileTheWindowIsAwayBringsItBackRaised) {
  using profiles::registration::FailureView;
  const std::pair<const char*, std::function<void(QWidget&)>> aways[] = {
      {"closed", [](QWidget& w) { w.hide(); }},
      {"minimized", [](QWidget& w) { w.showMinimized(); }},
  };
  // A registration link brings the registration window up over the main window.
  request("corvanedevel://register?token=t0");
  int round = 0;
  for (const auto& [name, putAway] : aways) {
    SCOPED_TRACE(name);
    const auto screen = registration();
    ASSERT_NE(screen, nullptr);
    ASSERT_TRUE(answer);
    EXPECT_TRUE(window().isVisible());

    // The person puts the window away while the core works; another page's link comes in.
    putAway(window());
    QApplication::processEvents();
    ASSERT_TRUE(!window().isVisible() || window().isMinimized());
    const int before = coreCalls;
    const int openedBefore = opened;
    request("corvanedevel://register?token=t" + std::to_string(++round));
    EXPECT_EQ(coreCalls, before) << "a second request went to the core while the registration ran";

    std::exchange(answer, nullptr)(std::unexpected(shared::RuntimeError::description("timeout")));
    settle();
    EXPECT_TRUE(screen->failureView().isVisible());
    EXPECT_TRUE(window().isVisible());
    EXPECT_FALSE(window().isMinimized());
    EXPECT_EQ(opened, openedBefore + 1) << "the app did not come forward (show, raise, activate)";
    EXPECT_EQ(coreCalls, before) << "the waiting request went on while the failure screen was up";

    // Dismissed, the failure screen lets the waiting request through, in a registration window of its own.
    auto* home = static_cast<FailureView&>(screen->failureView()).homeButton();
    ASSERT_NE(home, nullptr);
    home->click();
    settle();
    EXPECT_EQ(coreCalls, before + 1);
    EXPECT_NE(registration(), screen);
  }
}

}  // namespace
}  // namespace app::root::testing
