#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "halvex/probes/OperatingSystem.h"
#include "halvex/probes/Process.h"

// Tool output and the system's version text are outside input: cutting them into lines and
// finding the build must hold for any bytes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto cut = halvex::lines(text);
  if (cut.empty()) __builtin_trap();
  std::size_t total = 0;
  for (const std::string& line : cut) total += line.size();
  if (total > text.size()) __builtin_trap();
  (void)halvex::firstLine(text);
  (void)halvex::lastLine(text);
  if (const auto build = halvex::buildFromVersionString(text)) {
    if (build->empty() || build->find(' ') != std::string::npos) __builtin_trap();
  }
  return 0;
}
