// The profile list: a fetch of 1,000 profiles through the home reducer beside std::sort of the
// same list with the same order, and rendering 1,000 profiles in the main window beside filling a
// plain QListWidget with 1,000 items (text and icon).
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QListWidget>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "app/profiles/home/HomeReducer.h"
#include "app/profiles/home/HomeViewController.h"
#include "app/shell/LegacyEnvironment.h"
#include "architecture/Store.h"
#include "shared/ui/Images.h"

namespace {

using app::profiles::home::HomeAction;
using app::profiles::home::HomeState;
using platform::nexal::Profile;

QApplication& app() {
  static int argc = 1;
  static char name[] = "profile_list_bench";
  static char* argv[] = {name, nullptr};
  static QApplication* made = [] {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    return new QApplication(argc, argv);
  }();
  return *made;
}

// 1,000 profiles in random order, with names in mixed case and a few outside ASCII.
std::vector<Profile> profiles(std::size_t count = 1000) {
  std::mt19937 random(7);
  const std::vector<std::string> words = {"acme", "Bank", "Ébène", "corp", "Zeta", "ßtrasse", "north", "Omega"};
  std::vector<Profile> out;
  for (std::size_t i = 0; i < count; ++i) {
    std::string name = words[random() % words.size()] + " " + words[random() % words.size()] + " " + std::to_string(random() % 100);
    out.emplace_back("user" + std::to_string(random() % 100000) + "@example.com", std::move(name));
  }
  return out;
}

void BM_OnDidGetProfiles(benchmark::State& state) {
  const auto list = profiles();
  const auto& reducer = app::profiles::home::homeReducer();
  const auto& current = app::shell::Current();
  const HomeAction action = HomeAction::make<"onDidGetProfiles">(std::expected<std::vector<Profile>, shared::RuntimeError>(list));
  for (auto _ : state) {
    app::profiles::home::HomeReducerState home;
    benchmark::DoNotOptimize(reducer.reduce(home, action, current));
    benchmark::DoNotOptimize(home.one.cards.data());
  }
}
BENCHMARK(BM_OnDidGetProfiles)->Unit(benchmark::kMicrosecond);

void BM_StdSortSameOrder(benchmark::State& state) {
  const auto list = profiles();
  for (auto _ : state) {
    auto copy = list;
    std::sort(copy.begin(), copy.end(), app::profiles::home::profileSortOrder);
    benchmark::DoNotOptimize(copy.data());
  }
}
BENCHMARK(BM_StdSortSameOrder)->Unit(benchmark::kMicrosecond);

// The main window shown offscreen; each iteration switches the default profile, which renders
// the list again (collection, rows in view, header, a new card).
void BM_RenderHomeViewController(benchmark::State& state) {
  app();
  auto list = profiles();
  app::profiles::home::sortProfiles(list);
  HomeState initial;
  initial.profileDetail.profiles = list;
  for (const auto& profile : list) initial.cards.push_back(app::profiles::home::newCard(profile, false));
  initial.profileDetail.defaultProfile = list.front();
  // Only the switch changes the state: no effects reach the world.
  app::profiles::home::HomeStore store(
      initial,
      architecture::Reducer<HomeState, HomeAction, architecture::Unit>(
          [](HomeState& home, const HomeAction& action, const architecture::Unit&) {
            if (const auto* switched = std::get_if<app::profiles::home::HC<"profileSwitched", Profile>>(&action)) {
              home.profileDetail.defaultProfile = switched->value;
            }
            return architecture::Effect<HomeAction>::none();
          }),
      architecture::Unit{});
  auto controller = std::make_shared<app::profiles::home::HomeViewController>(store);
  controller->view()->show();
  QApplication::processEvents();
  std::size_t next = 1;
  for (auto _ : state) {
    store.send(HomeAction::make<"profileSwitched">(list[next]));
    next = next == 1 ? 0 : 1;
  }
}
BENCHMARK(BM_RenderHomeViewController)->Unit(benchmark::kMicrosecond);

void BM_QListWidgetFill(benchmark::State& state) {
  app();
  auto list = profiles();
  const QIcon icon(QPixmap::fromImage(shared::ui::fallbackProfileIcon()));
  QListWidget widget;
  widget.resize(304, 550);
  widget.show();
  QApplication::processEvents();
  for (auto _ : state) {
    widget.clear();
    for (const auto& profile : list) {
      widget.addItem(new QListWidgetItem(icon, QString::fromStdString(profile.name + "\n" + profile.handle)));
    }
  }
}
BENCHMARK(BM_QListWidgetFill)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
