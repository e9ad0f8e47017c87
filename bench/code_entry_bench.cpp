// Pasting into the code entry: the reducer's `set` segments the text into grapheme clusters with
// ICU; the plain alternative keeps ASCII letters and digits byte by byte. Both read a 64 KiB text
// whose nine valid characters come last, so neither can stop early.
#include <benchmark/benchmark.h>

#include <string>

#include "app/profiles/add/CodeReducer.h"

namespace {

std::string pastedText() {
  std::string text;
  const std::string noise[] = {"-", " ", "\xC3\xA9", "\xCC\x81", "\xF0\x9F\x98\x80", "\r\n", "\xEF\xBC\x91"};
  for (std::size_t i = 0; text.size() < 64 * 1024 - 9; ++i) text += noise[i % std::size(noise)];
  return text + "k7q2m9x4p";
}

void BM_CodeReducerSet(benchmark::State& state) {
  using app::profiles::add::CodeAction;
  const auto environment = app::profiles::add::liveCodeEnvironment();
  const CodeAction action = CodeAction::set(pastedText());
  for (auto _ : state) {
    app::profiles::add::Code code;
    auto effect = app::profiles::add::codeReducer().reduce(code, action, environment);
    benchmark::DoNotOptimize(code);
    benchmark::DoNotOptimize(effect);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 64 * 1024);
}
BENCHMARK(BM_CodeReducerSet);

void BM_PlainByteLoop(benchmark::State& state) {
  const std::string text = pastedText();
  for (auto _ : state) {
    std::string code;
    for (const char c : text) {
      if (code.size() == 9) break;
      if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) code += c;
      else if (c >= 'a' && c <= 'z') code += static_cast<char>(c - 'a' + 'A');
    }
    benchmark::DoNotOptimize(code);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 64 * 1024);
}
BENCHMARK(BM_PlainByteLoop);

}  // namespace

BENCHMARK_MAIN();
