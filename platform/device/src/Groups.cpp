/*
 * Splits a text of group names into a list, with blanks, tabs and line breaks all acting as
 * separators.
 */
#include "platform/device/Groups.h"

#include "TextFields.h"

namespace platform::device {

std::vector<std::string> splitGroupNames(std::string_view output) {
  std::vector<std::string> names;
  for (const std::string_view piece : detail::split(output, " \t\r\n")) names.emplace_back(piece);
  return names;
}

}  // namespace platform::device
