// Installing an app bundle into a folder, replacing an earlier copy.
#pragma once

#include <chrono>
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
  // path once the new copy is in place, while the earlier copy is still kept and the folder's lock
  // is held; `locked` is false where the file system could not lock, so that no other install of
  // the writer's is known to be idle there. False fails the install and undoes it: the earlier
  // copy comes back, or the new one and the folders made for it go.
  std::function<bool(const std::string& installedBundle, bool locked)> finishInstall;

  // Seams for tests. None can make a check pass: they only change the source, fail a copy or a
  // deletion, or take the slower road a file system may impose.
  struct TestHooks {
    // Runs after the source has been checked in place, before anything is copied.
    std::function<void()> afterSourceCheck;
    // Runs before each entry is copied, with its path inside the bundle; false fails the copy there.
    std::function<bool(std::string_view relativePath)> beforeCopyEntry;
    // Runs before each entry the install deletes (in the earlier copy, the staging folder or what
    // an interrupted install left) is deleted, with its path; false fails that deletion.
    std::function<bool(std::string_view path)> beforeRemoveEntry;
    // Replaces an earlier copy as on a file system that cannot exchange two names at once.
    bool withoutExchange = false;
    // How long the install waits for another install into the folder; minutes when absent.
    std::optional<std::chrono::milliseconds> lockWait;
  } testHooks;
};

// Copies the signed bundle `source` (a folder named "*.app") into `destinationFolder`, replacing
// an earlier copy of the same name.
//
// The destination folder is made when missing (links on the way to it followed), opened, and
// must then be the writer's own (the effective user's) and writable by no group and no other
// user; else nothing is written (logged). From there on everything happens through the open
// folder. The install locks (flock) a hidden file of its own there, ".<bundle name>.lock" (made
// when missing, mode 0600, and kept), until the install is over: a second install into the same
// folder by the same user waits for the first, for a few minutes at most, then fails ("another
// install into … has not ended") having changed nothing. Only the writer can open that file, so
// no other user can hold an install up; a lock file that is a link, not a regular file, another
// user's, open to others or linked twice fails the install, which leaves it alone. Under the lock
// the install first removes what an interrupted one left there: hidden folders
// ".<bundle name>.partial-XXXXXX" of the writer's own, and those of the earlier versions' form
// ".<bundle name>.XXXXXX" that hold nothing but a staging folder's entries. On a file system that
// cannot lock, the install goes on unlocked and removes no leftovers.
//
// The source is checked in place, copied into such a hidden staging folder beside the
// destination without following any link (never more entries or bytes than its checked manifest
// lists, whatever the source has become since) and without "user." extended attributes, and the
// staged copy is checked again; only then does it trade places with the earlier copy, which is
// deleted last, once `finishInstall` (when given) has succeeded. Any failure before that leaves
// the folder as it was: the earlier copy in place, and no new copy nor any folder made for it. A
// destination that is not a folder is never removed. True when the new copy is in place and
// `finishInstall` succeeded: an earlier copy that cannot then be deleted is logged with the hidden
// folder it stays in (the next install removes it) and does not fail the install.
bool copyAppBundle(const std::string& source, const std::string& destinationFolder,
                   const CopyAppBundleOptions& options = {});

}  // namespace shared
