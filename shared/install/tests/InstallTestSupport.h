// A log that keeps what the install pieces write, for comparing whole sequences; and a snapshot
// of a folder tree, for telling that an install left it exactly as it was.
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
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

// Everything below `root`, by relative path: each folder's owner and mode, each file's owner,
// mode and bytes, each link's target. Two snapshots are equal only when nothing was added,
// removed, replaced or changed (hidden files included).
inline std::map<std::string, std::string> snapshot(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> tree;
  auto describe = [](const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::string("missing");
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    const std::string owner = std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) + " " + mode;
    if (S_ISLNK(st.st_mode)) return "link -> " + fs::read_symlink(path).string();
    if (S_ISDIR(st.st_mode)) return "folder " + owner;
    if (!S_ISREG(st.st_mode)) return "special " + owner;  // a FIFO is never opened: that would wait for a writer
    std::ifstream in(path, std::ios::binary);
    return "file " + owner + " " + std::string(std::istreambuf_iterator<char>(in), {});
  };
  tree["."] = describe(root);
  std::error_code error;
  for (fs::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
    tree[fs::relative(it->path(), root).string()] = describe(it->path());
  }
  return tree;
}

}  // namespace installtest
