#pragma once

#include <filesystem>
#include <string_view>

#include "platform/foundation/PropertyList.h"

namespace platform::foundation {

// The running program's Info dictionary: the build's configuration values, written at build time
// into Contents/Info.plist beside the program's executable.
class InfoDictionary {
 public:
  // Where the program's dictionary lives: `<folder of /proc/self/exe>/Contents/Info.plist`.
  static std::filesystem::path mainBundlePath();

  // The program's dictionary, read from mainBundlePath() once, on first use. A missing, unreadable
  // or malformed file is a build fault: the program stops there, with the path on standard
  // error. Safe from any thread; the reference stays valid for the rest of the program.
  static const PlistDictionary& main();

  // Reads the dictionary at `path` the same way: stops the program, with the path on standard
  // error, when the file is missing, unreadable or not a property-list dictionary.
  static PlistDictionary readOrStop(const std::filesystem::path& path);

  // The value under `key` of the program's dictionary; nothing when the key is missing.
  static const PlistValue* find(std::string_view key);

  // Puts `dictionary` in place of the program's own from now on (tests install one before they
  // read configuration values; a program may be given its dictionary another way).
  static void install(PlistDictionary dictionary);
};

}  // namespace platform::foundation
