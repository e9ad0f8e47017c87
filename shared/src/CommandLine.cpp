/*
 * Turns the program's arguments into either a URL text with its flow type or the hidden case, with
 * a complete URL form taking precedence wherever the words stand.
 */
#include "shared/CommandLine.h"

#include <algorithm>

namespace shared {

const std::tuple<std::string, FlowType>* CommandLineArgument::urlPayload() const {
  const auto* urlCase = std::get_if<0>(this);
  return urlCase == nullptr ? nullptr : &urlCase->value;
}

std::optional<CommandLineArgument> CommandLineArgument::parse(const std::vector<std::string>& arguments) {
  const auto url = std::find(arguments.begin(), arguments.end(), "url");
  // The word itself and two more must remain: "url", "u" at the end leaves 2, so the search for
  // "hidden" goes on.
  if (url != arguments.end() && arguments.end() - url >= 3) {
    const std::string& text = *(url + 1);
    // An unrecognised flow type does not reject the URL.
    const FlowType flowType = flowTypeFromRawValue(*(url + 2)).value_or(FlowType::unknown);
    return CommandLineArgument::url(text, flowType);
  }
  if (std::find(arguments.begin(), arguments.end(), "hidden") != arguments.end()) {
    return CommandLineArgument::hidden();
  }
  return std::nullopt;
}

}  // namespace shared
