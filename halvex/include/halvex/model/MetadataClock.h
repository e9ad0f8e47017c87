#pragma once

#include <functional>

#include "halvex/model/LooseValue.h"

namespace halvex {

// The clock that a fresh `Halvex_v2::Metadata` reads its time from. It is the system clock unless
// a test sets another one, so that written documents can be compared byte for byte.
struct MetadataClock {
  static Date now();
  static void set(std::function<Date()> clock);
  static void reset();
};

}  // namespace halvex
