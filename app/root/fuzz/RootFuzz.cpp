// The first byte picks the reader: 0 the flow type of a bare URL's query, 1 the log forms of a
// URL text and of an argument list.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/root/URLText.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] % 2 == 0) {
    const auto flowType = app::root::schemeURLFlowType(input);
    // Only an exact, well-formed item can name a flow type other than `scheme`.
    if (flowType != shared::FlowType::scheme && input.find("flow") == std::string_view::npos &&
        input.find('%') == std::string_view::npos) {
      __builtin_trap();
    }
  } else {
    const std::string shown = app::root::urlForLog(input);
    if (shown.find_first_of("?#") != std::string::npos) __builtin_trap();
    std::vector<std::string> arguments;
    std::size_t start = 0;
    while (start <= input.size()) {
      const auto end = input.find('\0', start);
      arguments.emplace_back(input.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
    const std::string printed = app::root::printedArguments(arguments, true);
    if (printed.empty()) __builtin_trap();
    // Each URL argument prints without its query. (Checked one argument at a time: the list's own
    // separators between neighbours can spell out any argument's text.)
    for (const auto& argument : arguments) {
      const auto query = argument.find('?');
      if (argument.find("://") == std::string::npos || query == std::string::npos) continue;
      if (app::root::printedArguments({argument}, true).find(argument.substr(query)) != std::string::npos) {
        __builtin_trap();
      }
    }
  }
  return 0;
}
