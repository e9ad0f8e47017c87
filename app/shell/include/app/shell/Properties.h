#pragma once

#include <string>

#include "architecture/ValueText.h"
#include "halvex/model/LooseValue.h"

namespace app::shell {

// A dictionary of text keys to values of any kind: analytics properties, the posture dictionary.
using Properties = halvex::LooseDictionary;

// The JSON text of a dictionary, keys sorted, compact: how dictionaries print in labels and log
// lines. Byte data prints as Base64 text, dates as ISO 8601 UTC text, URLs as their text, a
// number that is not finite as null.
std::string jsonText(const Properties& properties);
std::string jsonText(const halvex::LooseValue& value);

}  // namespace app::shell

template <>
struct architecture::ValueText<app::shell::Properties> {
  static void write(TextWriter& out, const app::shell::Properties& value) { out.raw(app::shell::jsonText(value)); }
};
