// The log of the root programs (corvane-bless, the helper, the remover): each line goes to the
// system log under the program's subsystem, category "default", and to standard error (one line
// each, line breaks in it escaped as "\n" and "\r").
#pragma once

#include <string>

#include "shared/install/CodeSignature.h"

namespace shared {

// Root programs read no configuration: their file log (where no journal runs) lives in
// $XDG_STATE_HOME (else ~/.local/state) / "com.corvane.InstallerHelper" / "log" / `fileName`.
inline constexpr std::string_view kRootLogCatalog = "com.corvane.InstallerHelper";

InstallLog makeRootLog(std::string subsystem, std::string fileName);

}  // namespace shared
