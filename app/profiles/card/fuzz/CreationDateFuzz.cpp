// Feeds arbitrary text to the creation-date reader: it must never crash, and every text it reads
// must land on an instant of a four-digit year (with at most a day of zone offset either side).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/profiles/card/CreationDate.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = app::profiles::card::parseCreationDate(text);
  if (parsed) {
    constexpr std::int64_t day = 86'400'000'000;
    constexpr std::int64_t earliest = -62'167'219'200'000'000 - day;  // 0000-01-01
    constexpr std::int64_t latest = 253'402'300'800'000'000 + day;    // 10000-01-01
    if (*parsed < earliest || *parsed >= latest) std::abort();
  }
  return 0;
}
