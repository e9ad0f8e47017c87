// The catalogue's text conversion beside a plain map lookup with a copy, and a composed style
// beside the same property changes made directly.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <string>
#include <unordered_map>

#include "app/ui/LocalizedString.h"
#include "shared/ui/Fonts.h"
#include "shared/ui/Style.h"
#include "shared/ui/TextControls.h"

namespace {

// Builds the application on the first call and returns the same one afterwards; it is never
// deleted, so it lasts until the process ends.
QApplication& app() {
  // Static because QApplication keeps a reference to argc and uses argv for its whole life.
  static int argc = 1;
  static char name[] = "ui_bench";
  static char* argv[] = {name, nullptr};
  static QApplication* made = [] {
    // Must come before the constructor, which picks the platform plugin; offscreen needs no
    // display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    return new QApplication(argc, argv);
  }();
  return *made;
}

void BM_LocalizedStringText(benchmark::State& state) {
  const auto text = app::ui::LocalizedString::menuItemCloseWindow();
  (void)text.text();  // load the table outside the loop
  for (auto _ : state) benchmark::DoNotOptimize(text.text());
}
BENCHMARK(BM_LocalizedStringText);

void BM_LocalizedStringTextWithArgument(benchmark::State& state) {
  const auto text = app::ui::LocalizedString::popoverLoginButtonBody("Acme App");
  (void)text.text();
  for (auto _ : state) benchmark::DoNotOptimize(text.text());
}
BENCHMARK(BM_LocalizedStringTextWithArgument);

void BM_UnorderedMapLookupAndCopy(benchmark::State& state) {
  std::unordered_map<std::string, std::string> table;
  // The cast needs the cases to be numbered from 0 to caseCount - 1 without gaps.
  for (std::size_t i = 0; i < app::ui::LocalizedString::caseCount; ++i) {
    const auto key = app::ui::LocalizedString::keyOf(static_cast<app::ui::LocalizedString::Case>(i));
    // A key without a string gets an empty one, so it still has an entry.
    table.emplace(std::string(key), app::ui::lookupString(key).value_or(""));
  }
  const std::string key = "menuItemCloseWindow";
  for (auto _ : state) {
    // Held by value, not by reference, so the string's copy is timed along with the lookup.
    std::string copy = table.find(key)->second;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_UnorderedMapLookupAndCopy);

void BM_ComposedStyle(benchmark::State& state) {
  app();
  namespace L = shared::ui::LabelStyle;
  // Composed once before the loop, so only applying the finished style to the label is timed.
  const auto style = shared::ui::composedStyle(L::font(shared::ui::bodyFont()), L::textColor(Qt::red),
                                               L::centered(), L::text("Hello"), L::wrapping());
  shared::ui::Label label;
  for (auto _ : state) style(label);
}
BENCHMARK(BM_ComposedStyle);

void BM_DirectPropertySets(benchmark::State& state) {
  app();
  shared::ui::Label label;
  // Fetched before the loop, as the composed style's font is, so neither benchmark times
  // bodyFont().
  const QFont font = shared::ui::bodyFont();
  for (auto _ : state) {
    label.setFrameShape(QFrame::NoFrame);
    label.setAutoFillBackground(false);
    label.setTextInteractionFlags(Qt::NoTextInteraction);
    label.setFont(font);
    label.setTextColor(Qt::red);
    label.setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    label.setText("Hello");
    label.setLineBreakMode(shared::ui::Label::LineBreakMode::wordWrapping);
    label.setWraps(true);
  }
}
BENCHMARK(BM_DirectPropertySets);

}  // namespace

BENCHMARK_MAIN();
