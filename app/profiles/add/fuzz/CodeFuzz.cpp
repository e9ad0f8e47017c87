// Pastes arbitrary bytes into the code entry: the kept code must be at most nine capitals and
// digits, and the reducer must emit at most one output.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/profiles/add/CodeReducer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using app::profiles::add::Code;
  using app::profiles::add::CodeAction;
  static const auto environment = app::profiles::add::liveCodeEnvironment();
  Code code("ABC");
  const std::string text(reinterpret_cast<const char*>(data), size);
  int outputs = 0;
  app::profiles::add::codeReducer().reduce(code, CodeAction::set(text), environment).run([&](const CodeAction&) {
    ++outputs;
  });
  if (code.rawValue.size() > 9 || outputs > 1) std::abort();
  for (const char c : code.rawValue) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) std::abort();
  }
  return 0;
}
