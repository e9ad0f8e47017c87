/*
 * Drives the root binding from the delegate's side over the recording fakes and checks what its
 * watches report. A test subscribes watches, sends DelegateAction values, and compares the list of
 * values each watch delivered. The first test puts probes in place of the child features; the
 * second swaps in the real error-report reducer and catches the store handed to its window. Each
 * expected list starts with the value held before the first change, so a single entry means that
 * nothing changed.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "../src/Cases.h"
#include "AppLevelHarness.h"
#include "Probes.h"
#include "app/root/RootBinding.h"
#include "app/services/ErrorReportReducer.h"
#include "app/ui/AppMenu.h"

namespace app::root::testing {
namespace {

using ::testing::ElementsAre;
using shell::DelegateAction;

class BindingTest : public ::testing::Test {
 protected:
  // While this variable is set, `onInitialized` does not send `remoteConfig(start)`, so
  // `Initialize` here does not begin the feature-flag launch chain.
  void SetUp() override { ::setenv("XCTestConfigurationFilePath", "", 1); }
  void TearDown() override { ::unsetenv("XCTestConfigurationFilePath"); }

  RootFakes fakes;
  Trace trace = std::make_shared<std::vector<std::string>>();
  // Built from `trace` and `fakes`, so it must stay declared after them: members are initialized
  // in declaration order.
  shell::RootBinding binding = appRootBinding(makeAppReducer(probeChildren(trace)), fakes.environment());
};

TEST_F(BindingTest, DelegateActionsDriveTheRootAndItsWatches) {
  std::vector<bool> open;
  std::vector<std::optional<std::string>> registrations;
  auto openWatch = binding.shouldOpenApp([&open](const bool& value) { open.push_back(value); });
  auto registrationWatch =
      binding.registration([&registrations](const std::optional<std::string>& url) { registrations.push_back(url); });
  bool updater = false;
  auto updaterWatch = binding.autoUpdater([&updater](const bool& value) { updater = value; });

  binding.send(DelegateAction(DelegateAction::Initialize{}));
  EXPECT_TRUE(updater);  // the running state made its updater
  binding.send(DelegateAction(DelegateAction::OpenApp{}));
  // `openApp` is a pulse: the value goes to true and back to false within one send, after the
  // starting false.
  EXPECT_THAT(open, ElementsAre(false, true, false));
  EXPECT_THAT(registrations, ElementsAre(std::nullopt));
  EXPECT_THAT(fakes.logs, ::testing::Contains("Info other: onInitialized(openApp)"));
}

// The real binding over the real error-report feature: the delegate's watch shows one report
// screen per new mode. Loading the stored name and e-mail, the flags of a submission and a
// cancellation change the report but not its mode, and must not bring up another screen.
TEST_F(BindingTest, ErrorReportWatchFollowsTheModeOnly) {
  ChildReducers children = probeChildren(trace);
  children.errorReport = services::errorReportReducer();
  ui::ErrorReportStore* reportStore = nullptr;
  std::optional<ui::ErrorReportStore> scoped;
  // The factory receives the store by value; `scoped` keeps it alive after the factory returns,
  // and `reportStore` lets the test act as the screen. The null controller is enough because no
  // view is shown.
  WindowFactories windows{{}, [&](ui::ErrorReportStore store) {
                            scoped.emplace(std::move(store));
                            reportStore = &*scoped;
                            return std::shared_ptr<shell::ViewController>();
                          },
                          {}, {}};
  fakes.defaults = {{"userFeedbackName", "Ann"}, {"userFeedbackEmail", "ann@example.com"}};
  // A failed request: its toast's report button is tapped at once.
  fakes.isValid = [](const std::string&) -> std::expected<bool, RuntimeError> {
    return std::unexpected(RuntimeError::description("bad request"));
  };
  fakes.environment().showErrorToast = [](const std::string&, shell::StartingPosition,
                                          const std::optional<RuntimeError>& error, bool) {
    return Effect<shell::ToastEvent>::named({}, "showErrorToast(_:_:_:_:)", [error](const auto& callback) {
      if (error) callback(shell::ToastEvent::onTap(*error));
    });
  };
  shell::RootBinding real = appRootBinding(makeAppReducer(children), fakes.environment(), windows);

  std::vector<bool> shown;
  auto watch = real.errorReport([&shown](const bool& present) { shown.push_back(present); });
  real.send(DelegateAction(DelegateAction::Initialize{}));
  // One call goes the whole way: the notification's URL fails validation, the error toast is
  // shown, its tap comes back at once, and the report opens with that error.
  auto failedRequest = [&real](const std::string& url) {
    real.send(DelegateAction(DelegateAction::HandleURLFromDistributedNotification{
        credentials::url::HandleURLRequestNotification{url, shared::FlowType::localhost}}));
  };
  failedRequest("https://one.example/sign-in");
  fakes.loop->runUntilIdle();
  ASSERT_THAT(shown, ElementsAre(false, true));

  // Asking for the controller is what runs the factory above; until then `reportStore` is null.
  real.errorReportViewController();
  ASSERT_NE(reportStore, nullptr);
  using services::ErrorReportAction;
  reportStore->send(ErrorReportAction(architecture::Case<"viewDidLoad">{}));  // loads the stored name and e-mail
  reportStore->send(ErrorReportAction(architecture::Case<"submitErrorReport", services::ErrorReportState::UserInfo>{
      {"Ann", "ann@example.com", "it broke"}}));
  fakes.loop->runUntilIdle();
  EXPECT_THAT(shown, ElementsAre(false, true));
  reportStore->send(ErrorReportAction::didDismissViewController());
  EXPECT_THAT(shown, ElementsAre(false, true, false));

  // A second failure opens a second screen.
  failedRequest("https://two.example/sign-in");
  fakes.loop->runUntilIdle();
  // Sent through the store caught for the first screen, since no second controller is asked for.
  // It adds no entry, unlike `didDismissViewController` above, which reported false.
  reportStore->send(ErrorReportAction(architecture::Case<"dismissViewController">{}));
  EXPECT_THAT(shown, ElementsAre(false, true, false, true));
}

}  // namespace
}  // namespace app::root::testing
