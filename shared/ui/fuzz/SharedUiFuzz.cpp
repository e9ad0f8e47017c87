// One fuzz program for the small parsers of the shared look: the first byte picks the parser.
//   0: the catalogue formatter (format text, then arguments split at NUL bytes)
//   1: the hexadecimal colour parser
//   2: the string-table reader
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "shared/ui/Appearance.h"
#include "shared/ui/Strings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      std::vector<std::string> parts;
      std::size_t start = 0;
      while (true) {
        const std::size_t end = input.find('\0', start);
        parts.emplace_back(input.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
      }
      const std::string format = parts.front();
      parts.erase(parts.begin());
      const std::string out = shared::ui::formatString(format, parts);
      // Without any "%" the text passes through unchanged.
      if (format.find('%') == std::string::npos && out != format) __builtin_trap();
      break;
    }
    case 1: {
      const QColor color = shared::ui::colorFromHex(input);
      if (color.alpha() != 0 && color.alpha() != 255) __builtin_trap();
      break;
    }
    case 2: {
      auto table = shared::ui::StringTable::parse(input);
      if (table) (void)table->keys();
      break;
    }
  }
  return 0;
}
