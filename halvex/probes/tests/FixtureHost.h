#pragma once

// Test hosts over the fixture trees of this folder.

#include <filesystem>
#include <set>
#include <string>

#include "halvex/probes/Host.h"

namespace halvex::testing {

// The fixture tree of that name, e.g. fixture("debian12").
inline std::filesystem::path fixture(const std::string& name) {
  return std::filesystem::path(HALVEX_PROBES_FIXTURES) / name;
}

// A rooted host on which some paths cannot be read, as a file of mode 000 cannot be read by an
// ordinary user (the tests run as root too, which would read such a file anyway). The files
// still exist.
class UnreadableFilesHost : public RootedHost {
 public:
  UnreadableFilesHost(std::filesystem::path root, std::set<std::string> unreadable,
                      std::shared_ptr<const ToolRunner> runner = std::make_shared<FakeToolRunner>())
      : RootedHost(std::move(root), std::move(runner)), unreadable_(std::move(unreadable)) {}

  std::expected<std::string, HalvexError> readFile(const std::string& path) const override {
    if (unreadable_.contains(path)) {
      return std::unexpected(HalvexError::description("The file \"" + path + "\" couldn't be read: Permission denied"));
    }
    return RootedHost::readFile(path);
  }

 private:
  std::set<std::string> unreadable_;
};

}  // namespace halvex::testing
