// The feed parser and the archive unpacker on arbitrary bytes: no crash, an accepted feed entry
// has a 64-digit digest and an https address, and the unpacker writes nothing outside its folder.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/update/Update.h"

namespace {

// A parent folder holding the unpacker's folder and nothing else.
const std::filesystem::path& parentFolder() {
  static const std::filesystem::path parent = [] {
    char pattern[] = "/tmp/corvane-update-fuzz-XXXXXX";
    return std::filesystem::path(::mkdtemp(pattern));
  }();
  return parent;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (size > 0 && data[0] == '{') {
    if (auto entry = platform::update::parseFeed(bytes)) {
      if (entry->sha256.size() != 64 || !entry->url.starts_with("https://") || entry->size == 0) std::abort();
    }
    return 0;
  }
  const std::filesystem::path into = parentFolder() / "in";
  std::error_code ignored;
  std::filesystem::remove_all(into, ignored);
  std::filesystem::create_directory(into);
  (void)platform::update::unpackArchive(bytes, into);
  // Only the unpacker's own folder may exist beside it.
  for (const auto& entry : std::filesystem::directory_iterator(parentFolder())) {
    if (entry.path() != into) std::abort();
  }
  return 0;
}
