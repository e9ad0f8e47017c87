#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/FlowType.h"

namespace app::root {

// The value of the first query item named exactly `name` in the URL text `url`, read the way a
// URL's components are: the query runs from the first "?" to the first "#", items are separated
// by "&", an item's name ends at its first "=", and names and values are percent-decoded.
// Absent when the text is no well-formed URL (a control byte, a blank, a byte outside ASCII, a
// character a URL never holds, a broken percent escape), when it has no query, when no item has
// that name, or when the item has no "=" at all. An item "name=" has the empty value.
std::optional<std::string> firstQueryValue(std::string_view url, std::string_view name);

// How a bare URL text names its flow: the flow type whose raw value is the value of its first
// "flow_type" query item, exactly; `scheme` in every other case.
shared::FlowType schemeURLFlowType(std::string_view url);

// What a log line may show of a URL text: everything before its query and fragment. Sign-in and
// registration URLs carry their secrets there.
std::string urlForLog(std::string_view url);

// The process arguments as the log shows them: each in double quotes (quotes, backslashes and
// line breaks escaped), separated by ", ", the whole in square brackets. With `redacted`, every argument that holds a URL ("://") shows
// only what `urlForLog` keeps.
std::string printedArguments(const std::vector<std::string>& arguments, bool redacted);

}  // namespace app::root
