/*
 * Turns floating-point numbers and strings into the text that labels and logs are made of. Float
 * and double share one template but keep their own type, since widening a float first would print
 * extra digits.
 */
#include "architecture/ValueText.h"

#include <fmt/format.h>

namespace architecture {

namespace {

template <class Floating>
std::string formatShortest(Floating value) {
  // fmt's default form is the shortest text that reads back as the same number.
  std::string text = fmt::format("{}", value);
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";  // "1" -> "1.0"; not inf/nan
  return text;
}

}  // namespace

std::string formatDouble(double value) { return formatShortest(value); }

std::string formatFloat(float value) { return formatShortest(value); }

// Escaping keeps different values apart: without it, a list holding the single text a", "b would
// print like a list of a and b.
TextWriter& TextWriter::string(std::string_view text) {
  if (!nested()) {
    out_.append(text);
    return *this;
  }
  out_.push_back('"');
  for (char c : text) {
    switch (c) {
      case '"': out_.append("\\\""); break;
      case '\\': out_.append("\\\\"); break;
      case '\n': out_.append("\\n"); break;
      case '\r': out_.append("\\r"); break;
      case '\t': out_.append("\\t"); break;
      default: out_.push_back(c);
    }
  }
  out_.push_back('"');
  return *this;
}

}  // namespace architecture
