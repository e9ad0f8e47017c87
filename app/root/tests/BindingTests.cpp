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

namespace app::root::testing {
namespace {

using ::testing::ElementsAre;
using shell::DelegateAction;

class BindingTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("XCTestConfigurationFilePath", "", 1); }
  void TearDown() override { ::unsetenv("XCTestConfigurationFilePath"); }

  RootFakes fakes;
  Trace trace = std::make_shared<std::vector<std::string>>();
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
  EXPECT_THAT(open, ElementsAre(false, true, false));
  EXPECT_THAT(registrations, ElementsAre(std::nullopt));
  EXPECT_THAT(fakes.logs, ::testing::Contains("Info other: onInitialized(openApp)"));
}

}  // namespace
}  // namespace app::root::testing
