#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform::device {

// The group names in the output of "id -Gn": split at spaces, tabs and line breaks.
std::vector<std::string> splitGroupNames(std::string_view output);

}  // namespace platform::device
