#pragma once

// Files and waits for tests that run the programs from a bundle copy: reading a file whole,
// writing an Info.plist of string values, and polling for a condition.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <variant>

#include "platform/foundation/PropertyList.h"

namespace agent::testing {

inline std::string readText(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline std::string xmlEscaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out += c;
  }
  return out;
}

// The dictionary's string values as a property list (other values are left out).
inline void writePlist(const std::filesystem::path& file, const platform::foundation::PlistDictionary& dictionary) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file);
  out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n";
  for (const auto& [key, value] : dictionary) {
    if (const auto* text = std::get_if<std::string>(&value)) {
      out << "\t<key>" << xmlEscaped(key) << "</key>\n\t<string>" << xmlEscaped(*text) << "</string>\n";
    }
  }
  out << "</dict>\n</plist>\n";
}

// Polls every 5 ms until the condition holds or the limit passes; the condition's last answer.
inline bool waitFor(const std::function<bool()>& condition,
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

}  // namespace agent::testing
