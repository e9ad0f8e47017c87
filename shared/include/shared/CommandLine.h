#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "architecture/DisplayName.h"
#include "architecture/Enum.h"
#include "architecture/ValueText.h"
#include "shared/FlowType.h"

namespace shared {

// The app's launch request: a URL with how it reached the system, or a start without the main
// window. As process arguments: "url", the URL, the flow type's raw value; or "hidden".
struct CommandLineArgument
    : std::variant<architecture::Case<"url", std::tuple<std::string, FlowType>>, architecture::Case<"hidden">> {
  using variant::variant;

  static CommandLineArgument url(std::string text, FlowType flowType) {
    return CommandLineArgument(
        architecture::Case<"url", std::tuple<std::string, FlowType>>{{std::move(text), flowType}});
  }
  static CommandLineArgument hidden() { return CommandLineArgument(architecture::Case<"hidden">{}); }

  // The URL form's text and flow type; nothing for `hidden`.
  const std::tuple<std::string, FlowType>* urlPayload() const;
  bool isHidden() const { return index() == 1; }

  // Reads the process arguments (the program path first). The first "url" followed by two more
  // arguments wins, wherever "hidden" stands; an unknown flow type reads as `unknown`. Else any
  // "hidden" gives `hidden`; else nothing. Whole, exact arguments only.
  static std::optional<CommandLineArgument> parse(const std::vector<std::string>& arguments);
};

}  // namespace shared

ARCHITECTURE_DISPLAY_NAME("CommandLineArgument", shared::CommandLineArgument);
