/*
 * Pins down equality of the registration state, which covers url, flow type, screen, dismissal
 * flag and error report, with the payloads inside screen and report, and the values a newly made
 * state starts with.
 */
#include "app/profiles/registration/RegisterProfileState.h"

#include <gtest/gtest.h>

#include <functional>

#include "architecture/ValueText.h"

namespace app::profiles::registration {
namespace {

using credentials::core::TeskError;
using credentials::url::URLResult;
using FailureMode = RegisterProfileState::FailureMode;
using Screen = RegisterProfileState::Screen;

// Domain and message are fixed, so two errors made here can differ in name alone.
TeskError teskError(std::string name) { return TeskError{"Registration", std::move(name), "failed", std::nullopt}; }

// An absent handledExternally is distinct from false, which the payload comparison of two
// successes relies on.
URLResult result(std::optional<bool> handledExternally = std::nullopt) {
  return URLResult{"register", platform::nexal::Profile("h1", "Work"), std::nullopt, handledExternally};
}

TEST(RegisterProfileStateTest, EqualityComparesEveryFieldAndPayload) {
  const RegisterProfileState base = RegisterProfileState::loading("https://x/register", shared::FlowType::scheme);
  struct Case {
    const char* name;
    std::function<void(RegisterProfileState&)> change;
  };
  // Each entry moves one field away from its value in base, so a field left out of the comparison
  // is reported by name.
  const Case differing[] = {
      {"url", [](auto& s) { s.url = "https://y/register"; }},
      {"flowType", [](auto& s) { s.flowType = shared::FlowType::copy; }},
      {"screen", [](auto& s) { s.screen = Screen::success(result()); }},
      {"dismiss", [](auto& s) { s.shouldDismissViewController = true; }},
      {"errorReport", [](auto& s) { s.errorReport = services::ErrorReportState{}; }},
  };
  EXPECT_EQ(base, RegisterProfileState::loading("https://x/register", shared::FlowType::scheme));
  for (const auto& c : differing) {
    // A new copy per entry keeps an earlier edit from hiding a field that isn't compared.
    auto changed = base;
    c.change(changed);
    EXPECT_NE(base, changed) << c.name;
  }
  auto withReport = base;
  withReport.errorReport = services::ErrorReportState{};
  auto otherReport = withReport;
  EXPECT_EQ(withReport, otherReport);
  // Both reports are present here, so the difference has to come from inside them.
  otherReport.errorReport->isLoading = true;
  EXPECT_NE(withReport, otherReport);
}

TEST(RegisterProfileStateTest, ScreensAndFailureModesCompareByCaseAndPayload) {
  EXPECT_EQ(Screen::loading(), Screen::loading());
  // The error is the same on both sides, so the failure mode alone must tell them apart.
  EXPECT_NE(FailureMode::linkInvalid(teskError("invalidLink")), FailureMode::generalError(teskError("invalidLink")));
  EXPECT_NE(FailureMode::generalError(teskError("a")), FailureMode::generalError(teskError("b")));
  EXPECT_EQ(Screen::failure(FailureMode::generalError(teskError("a"))),
            Screen::failure(FailureMode::generalError(teskError("a"))));
  EXPECT_NE(Screen::success(result()), Screen::success(result(false)));
  EXPECT_NE(Screen::success(result()), Screen::loading());
}

TEST(RegisterProfileStateTest, ANewStateIsLoadingWithoutReport) {
  const auto state = RegisterProfileState::loading("u", shared::FlowType::localhost);
  EXPECT_EQ(state.screen, Screen::loading());
  EXPECT_FALSE(state.shouldDismissViewController);
  EXPECT_FALSE(state.errorReport);
}

}  // namespace
}  // namespace app::profiles::registration
