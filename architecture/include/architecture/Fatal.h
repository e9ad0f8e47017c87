#pragma once

#include <string_view>

namespace architecture {

// Stops the program at once with a message on standard error. Reserved for programming errors,
// such as reading the state of a scoped store whose child is absent.
[[noreturn]] void fatalError(std::string_view message);

}  // namespace architecture
