/*
 * Replaces a file's content in one step: the bytes go to a temporary file beside the target, which
 * is then renamed over it. Whoever opens the name finds the old content or the new, not a mixture.
 * A failure up to the rename removes the temporary file and returns the failed step with its
 * errno.
 */
#include "platform/foundation/AtomicFile.h"
#include "platform/foundation/UniqueFd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace platform::foundation {

std::string AtomicWriteError::text() const { return step + ": " + std::strerror(error); }

std::expected<void, AtomicWriteError> writeFileAtomically(const std::filesystem::path& file, std::string_view bytes,
                                                          mode_t mode, Durability durability) {
  const bool synced = durability == Durability::synced;
  // A bare name such as a.json has an empty parent and gives ./.a.json.tmp-XXXXXX; rename works
  // only within one file system.
  const std::filesystem::path folder = file.parent_path().empty() ? "." : file.parent_path();
  std::string temporary = (folder / ("." + file.filename().string() + ".tmp-XXXXXX")).string();
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);  // created 0600
  if (fd < 0) return std::unexpected(AtomicWriteError{"create", errno});

  const auto fail = [&](const char* step) {
    // Saved first, since unlink may overwrite errno.
    const int error = errno;
    ::unlink(temporary.c_str());
    return std::unexpected(AtomicWriteError{step, error});
  };
  if (::fchmod(fd, mode) != 0 || !writeAll(fd, bytes) || (synced && ::fsync(fd) != 0)) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return fail("write");
  }
  if (::close(fd) != 0) return fail("write");
  if (::rename(temporary.c_str(), file.c_str()) != 0) return fail("rename");

  if (!synced) return {};
  // The rename itself reaches the disk with the folder.
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace platform::foundation
