// Making the folders of a path that are missing, and taking back exactly those when what they
// were made for fails.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

namespace shared {

class MadeFolders {
 public:
  // Makes `path` and every missing folder above it (0755, less the umask). False when one cannot
  // be made, with the system's reason in `why`; the folders made before that stay listed.
  bool make(const std::string& path, std::string& why) {
    for (std::size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
      const std::string folder = path.substr(0, end);
      if (!folder.empty() && folder.back() != '/') {
        if (::mkdir(folder.c_str(), 0755) == 0) {
          made_.push_back(folder);
        } else if (errno != EEXIST) {
          why = std::error_code(errno, std::generic_category()).message();
          return false;
        }
      }
      if (end == std::string::npos) break;
    }
    struct stat st {};
    const int error = ::stat(path.c_str(), &st) != 0 ? errno : S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    if (error != 0) why = std::error_code(error, std::generic_category()).message();
    return error == 0;
  }

  // Removes the folders made, deepest first, each only while it is empty.
  void takeBack() {
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) ::rmdir(it->c_str());
    made_.clear();
  }

  bool any() const { return !made_.empty(); }

 private:
  std::vector<std::string> made_;
};

}  // namespace shared
