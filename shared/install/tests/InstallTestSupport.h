// A log that keeps what the install pieces write, for comparing whole sequences.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "shared/install/CodeSignature.h"

namespace installtest {

struct RecordedLog {
  std::vector<std::pair<shared::InstallLogType, std::string>> lines;

  shared::InstallLog sink() {
    return [this](shared::InstallLogType type, const std::string& text) { lines.emplace_back(type, text); };
  }
  std::vector<std::string> errors() const {
    std::vector<std::string> out;
    for (const auto& [type, text] : lines) {
      if (type == shared::InstallLogType::error) out.push_back(text);
    }
    return out;
  }
  bool contains(shared::InstallLogType type, const std::string& text) const {
    for (const auto& line : lines) {
      if (line.first == type && line.second == text) return true;
    }
    return false;
  }
};

}  // namespace installtest
