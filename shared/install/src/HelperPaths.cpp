/*
 * Reads a pid from a file, and sorts the arguments of a program run as root.
 * parseRootProgramArguments hands the folder after --root-prefix to checkRootPrefix and keeps the
 * other arguments in their order. Nothing is shared between calls, and a refused prefix ends the
 * parsing with its message.
 */
#include "shared/install/HelperPaths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <filesystem>

#include "platform/foundation/BoundedFile.h"

namespace shared {

std::optional<pid_t> readPidFile(const std::string& path) {
  // Its first line; a pid has at most ten digits.
  const auto fd = platform::foundation::openRegularFile(path, platform::foundation::FinalLink::follow);
  if (!fd) return std::nullopt;
  auto read = platform::foundation::readAtMost(fd->get(), 64);
  if (!read || read->empty()) return std::nullopt;
  const std::string text = read->substr(0, read->find('\n'));
  pid_t pid = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
  // The number must fill the line: "123" gives 123, while "123 " and "12a" give nothing. Zero and
  // negative values name process groups to kill(), and 1 is init, so none of them passes.
  if (error != std::errc() || end != text.data() + text.size() || pid <= 1) return std::nullopt;
  return pid;
}

std::expected<std::string, std::string> checkRootPrefix(std::string_view given) {
  // A setuid program started by an ordinary user has effective uid 0 but a real uid that is not,
  // so both are compared.
  if (::getuid() != 0 || ::geteuid() != 0) return std::unexpected("--root-prefix needs a program started by root");
  // pkexec makes both uids 0; only the variable it sets tells that another user asked.
  if (std::getenv("PKEXEC_UID") != nullptr) return std::unexpected("--root-prefix is refused under pkexec");
  std::string prefix(given);
  while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
  if (prefix.empty() || prefix.front() != '/') return std::unexpected("--root-prefix must be an absolute folder");
  const std::filesystem::path path(prefix);
  // "/a/../b" normalizes to "/b" and so differs. Paths compare by component, which makes "/a//b"
  // equal to "/a/b", so doubled slashes are looked for in the text.
  if (path.lexically_normal() != path || prefix == "/" || prefix.find("//") != std::string::npos) {
    return std::unexpected("--root-prefix must be a plain folder other than /: " + prefix);
  }
  // Every component must be a real folder: a link could lead the prefix anywhere.
  std::error_code error;
  const auto canonical = std::filesystem::canonical(path, error);
  if (error || canonical != path) return std::unexpected("--root-prefix must be reached without links: " + prefix);
  struct stat st {};
  if (::lstat(prefix.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return std::unexpected("--root-prefix is not a folder: " + prefix);
  }
  if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return std::unexpected("--root-prefix must be owned by root and writable by root only: " + prefix);
  }
  return prefix;
}

std::expected<RootProgramArguments, std::string> parseRootProgramArguments(int argc, const char* const* argv) {
  RootProgramArguments arguments;
  bool prefixGiven = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "--root-prefix") {
      if (i + 1 >= argc) return std::unexpected("--root-prefix needs a folder");
      if (prefixGiven) return std::unexpected("--root-prefix given twice");
      auto prefix = checkRootPrefix(argv[++i]);
      if (!prefix) return std::unexpected(prefix.error());
      arguments.rootPrefix = *prefix;
      prefixGiven = true;
    } else {
      arguments.positional.emplace_back(argument);
    }
  }
  return arguments;
}

}  // namespace shared
