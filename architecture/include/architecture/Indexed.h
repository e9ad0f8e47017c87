#pragma once

#include <cstdint>
#include <string>

#include "architecture/DisplayName.h"
#include "architecture/ValueText.h"

namespace architecture {

// One element's value (in practice an element's action) with the element's position in its
// list, so one reducer can serve every element of a list.
template <class Value>
struct Indexed {
  std::int64_t index = 0;
  Value value;

  // Indices first: different indices are unequal whatever the values.
  friend bool operator==(const Indexed&, const Indexed&) = default;

  void describe(TextWriter& out) const { out.record("Indexed").field("index", index).field("value", value); }
};

template <class Value>
struct DisplayName<Indexed<Value>> {
  static std::string name() { return detail::genericName<Value>("Indexed"); }
};

}  // namespace architecture
