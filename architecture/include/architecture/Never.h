#pragma once

#include <tuple>

#include "architecture/Fatal.h"

namespace architecture {

// The type with no values: the output of fire-and-forget effects (logging, tracking, clearing
// the clipboard). Nothing can construct one, so a callback taking a Never is never called.
struct Never {
  Never() = delete;
};

// The empty tuple, "()": the payload of actions that carry nothing but need a type, such as the
// start of a lifecycle.
using Unit = std::tuple<>;

// Turns an impossible Never into any type; reaching it is a programming error.
template <class T>
[[noreturn]] T absurd(const Never&) {
  fatalError("a value of type Never was used");
}

}  // namespace architecture
