#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/device/Files.h"

namespace platform::device {

// A file tree in memory: files with contents, and folders listed by the names of the entries
// found below them.
struct MemoryTree {
  std::map<std::string, std::string> files;

  FileReader reader() const {
    return [this](const std::string& path) -> std::expected<std::string, DeviceError> {
      const auto found = files.find(path);
      if (found == files.end()) return std::unexpected(DeviceError{"missing " + path});
      return found->second;
    };
  }
  DirectoryLister lister() const {
    return [this](const std::string& path) -> std::expected<std::vector<std::string>, DeviceError> {
      std::set<std::string> names;
      const std::string prefix = path + "/";
      for (const auto& [file, contents] : files) {
        if (!file.starts_with(prefix)) continue;
        const std::string rest = file.substr(prefix.size());
        names.insert(rest.substr(0, rest.find('/')));
      }
      if (names.empty()) return std::unexpected(DeviceError{"no folder " + path});
      return std::vector<std::string>(names.begin(), names.end());
    };
  }
};

}  // namespace platform::device
