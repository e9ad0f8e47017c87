// Whole-file replacement: a reader, or a crash, sees the old file or the new one, never a part.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace platform::foundation {

struct AtomicWriteError {
  std::string step;  // "create", "write" or "rename"
  int error = 0;     // errno of the failed step

  // "<step>: <system text>", e.g. "write: No space left on device".
  std::string text() const;
};

// Whether a replacement waits for the disk. `synced` survives a crash of the system once the call
// returns. `unsynced` leaves that to the kernel: a crash of the program still loses nothing and a
// reader still sees the old file or the new one, but a crash of the system may lose the newest
// files or leave one empty. Only for data whose loss costs nothing, such as product analytics.
enum class Durability { synced, unsynced };

// Replaces `file` with `bytes`, given `mode`: a hidden temporary file beside it (".<name>.tmp-…",
// so folder scans that skip dot files never see it half written) is written whole, synced and
// renamed over the name, then the folder is synced (neither sync when `unsynced`). The folder
// must exist; a failure removes the temporary file and leaves `file` as it was. Links at `file`
// are replaced, never followed.
std::expected<void, AtomicWriteError> writeFileAtomically(const std::filesystem::path& file, std::string_view bytes,
                                                          mode_t mode = 0600,
                                                          Durability durability = Durability::synced);

}  // namespace platform::foundation
