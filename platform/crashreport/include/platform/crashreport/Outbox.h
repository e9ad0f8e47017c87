// Files of an outbox folder, written whole or not at all and private to the user. Shared by the
// crash-report and analytics outboxes.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/AtomicFile.h"

namespace platform::crashreport::outbox {

// Creates the folder and any missing parents, each new one 0700, and sets the folder itself to
// 0700. Returns an error text on failure.
std::optional<std::string> makePrivateDirectory(const std::filesystem::path& directory);

// Writes `content` to `directory/name` (0600): a temporary file in the same folder, synced, then
// renamed over the name, and the folder synced (see platform::foundation::writeFileAtomically for
// `unsynced`). Returns an error text on failure.
std::optional<std::string> writeAtomically(
    const std::filesystem::path& directory, std::string_view name, std::string_view content,
    platform::foundation::Durability durability = platform::foundation::Durability::synced);

// The largest file an outbox reads back: far more than any report or event it writes.
inline constexpr std::size_t kMaxFileSize = 16u << 20;

enum class ReadFailure {
  missing,   // gone (sent or dropped meanwhile)
  unusable,  // not a regular file, larger than the bound, a link, or unreadable
};

// The bytes of `directory/name`, when it is a regular file of at most `limit` bytes. Something
// else put in its place (a FIFO, a link, an endless file) is never waited on nor read whole.
std::expected<std::string, ReadFailure> readWhole(const std::filesystem::path& path, std::size_t limit = kMaxFileSize);

// The names in `directory` that end in one of the suffixes, sorted (oldest first, since names
// begin with the time they were made).
std::vector<std::string> listBySuffix(const std::filesystem::path& directory,
                                      std::initializer_list<std::string_view> suffixes);

// A file name that sorts in the order names were made: the time in nanoseconds, strictly
// increasing within the process, then `id`.
std::string orderedName(std::string_view id);

// 32 lower-case hexadecimal digits of fresh randomness, shaped as a version 4 UUID.
std::string newEventId();

// `$XDG_STATE_HOME` when set to an absolute path, else `$HOME/.local/state`.
std::filesystem::path stateHome();

}  // namespace platform::crashreport::outbox
