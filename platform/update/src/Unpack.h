// The unpacker as the download uses it: from the downloaded file into the download's own folder,
// both by descriptor.
#pragma once

#include <expected>

#include "platform/update/Update.h"

namespace platform::update::detail {

// Unpacks the tar archive in the file `archive` (read from its start) into the open folder
// `into`, with the rules of `unpackArchive`.
std::expected<void, UpdateError> unpackArchiveFile(int archive, int into);

}  // namespace platform::update::detail
