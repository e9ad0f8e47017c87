// Installing an app bundle into a folder, replacing an earlier copy.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "shared/install/CodeSignature.h"

namespace shared {

struct CopyAppBundleOptions {
  // The identifier the bundle's signature must carry; any identifier when absent.
  std::optional<std::string> expectedIdentifier;
  InstallLog log;
  // The key signatures must verify with; the build's embedded key when absent.
  std::optional<std::string> trustedPublicKeyPem;
  // What the install needs besides the copy (its desktop entry), run with the installed bundle's
  // path once the new copy is in place and while the earlier copy is still kept. False fails the
  // install and undoes it: the earlier copy comes back, or the new one and the folders made for it
  // go.
  std::function<bool(const std::string& installedBundle)> finishInstall;

  // Seams for tests. None can make a check pass: they only change the source, fail a copy or take
  // the slower road a file system may impose.
  struct TestHooks {
    // Runs after the source has been checked in place, before anything is copied.
    std::function<void()> afterSourceCheck;
    // Runs before each entry is copied, with its path inside the bundle; false fails the copy there.
    std::function<bool(std::string_view relativePath)> beforeCopyEntry;
    // Replaces an earlier copy as on a file system that cannot exchange two names at once.
    bool withoutExchange = false;
  } testHooks;
};

// Copies the signed bundle `source` (a folder named "*.app") into `destinationFolder`, replacing
// an earlier copy of the same name. The source is checked in place, copied into a hidden staging
// folder beside the destination without following any link (never more entries or bytes than
// its checked manifest lists, whatever the source has become since), and the staged copy is
// checked again and cleared of its "user." extended attributes; only then does it trade places
// with the earlier copy, which is deleted last, once `finishInstall` (when given) has succeeded.
// Any failure leaves the folder as it was: the earlier copy in place, and no new copy nor any
// folder made for it. A destination that is not a folder is never removed. True when the new
// copy is in place.
bool copyAppBundle(const std::string& source, const std::string& destinationFolder,
                   const CopyAppBundleOptions& options = {});

}  // namespace shared
