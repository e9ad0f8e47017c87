// How an installed app is found and started on a Linux desktop: its desktop entry (the
// applications menu), its icon in the hicolor theme and its D-Bus activation file (so the session
// bus, not the program that asks for it, starts the app in a scope of its own).
//
// One data folder holds all three: `~/.local/share` (or $XDG_DATA_HOME) for the current user,
// `/usr/local/share` for all users. Each file is named after the app's bundle identifier, which is
// also the bus name the app owns.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/install/CodeSignature.h"

namespace shared {

// The app as installed.
struct InstalledApp {
  std::string identifier;  // bundle identifier and bus name, e.g. "com.corvane.Corvane"
  std::string bundlePath;  // the installed "*.app" folder, absolute
  // The name shown in menus and the program inside the bundle: the bundle's name without ".app".
  std::string name() const;
  std::string programPath() const;
};

struct DesktopIntegrationPaths {
  std::string entry;       // <data>/applications/<identifier>.desktop
  std::string icon;        // <data>/icons/hicolor/scalable/apps/<identifier>.svg
  std::string activation;  // <data>/dbus-1/services/<identifier>.service
};
DesktopIntegrationPaths desktopIntegrationPaths(const std::string& dataFolder, std::string_view identifier);

// The icon the app bundle carries for the theme.
inline constexpr std::string_view kBundleIconPath = "/Contents/Resources/AppIcon.svg";

// The current user's data folder: $XDG_DATA_HOME when it is an absolute path, else
// $HOME/.local/share. Empty when neither can be told.
std::string userDataFolder();

// The texts of the two files, or why the app cannot have them: an identifier that is not a bus
// name, or a bundle path that is not absolute, not UTF-8 or holds a control character. Any other
// character is carried, escaped as each format asks (quotes, `$`, `\`, backquotes and `%`
// included), so that the program a launcher or the bus daemon starts is exactly this one.
std::expected<std::string, std::string> desktopEntryText(const InstalledApp& app);
std::expected<std::string, std::string> activationFileText(const InstalledApp& app);

// Seams for tests; none changes what is written or checked.
struct DesktopIntegrationHooks {
  // Runs where a cache tool is started (whether or not the tool is installed), with its path.
  std::function<void(const std::string& program)> beforeTool;
};

// Writes the entry, the icon (copied from the bundle) and the activation file into `dataFolder`
// (making the folders, mode 0755; files 0644, all three written whole beside their names before
// any is moved in place, the entry last), then refreshes the menu and icon caches where their
// tools exist. `dataFolder` and every folder below it on the way to the three files must belong
// to the writer (the effective user: root for the helper) and be writable by no group and no
// other user; below `dataFolder` no link is followed. A folder that fails this, or a file of the
// same name that is a link or not a regular file, is refused (logged) and left alone. True when
// all three are in place; on any failure the data folder is left as it was: the files replaced
// are put back and the files and folders made are removed. With `sweepLeftovers`, it first
// removes what an interrupted install left beside the three files: hidden files
// ".<file>.partial-XXXXXX" of exactly that form that are the writer's own regular files (those of
// the earlier versions' form ".<file>.XXXXXX" stay: a person's own copy can have it). An install
// asks for that only while it holds the lock copyAppBundle takes in the app's folder, so that no
// other install is writing them.
bool installDesktopIntegration(const InstalledApp& app, const std::string& dataFolder, const InstallLog& log = {},
                               const DesktopIntegrationHooks& hooks = {}, bool sweepLeftovers = false);

// Removes the three files of `identifier` from `dataFolder` (each only when it is a regular file,
// and never through a linked folder) and refreshes the caches. True when none of them is left.
bool removeDesktopIntegration(std::string_view identifier, const std::string& dataFolder, const InstallLog& log = {});

// The folders a session bus reads activation files from, in its order of preference:
// $XDG_RUNTIME_DIR/dbus-1/services, then dbus-1/services under the user's data folder and under
// each of $XDG_DATA_DIRS (by default /usr/local/share and /usr/share).
std::vector<std::string> sessionServiceFolders();

// True when the first activation file named after `identifier` in those folders starts exactly
// `program`, hidden: asking the bus to start the name then starts this program, not another copy
// of the app.
bool activationStartsProgram(std::string_view identifier, const std::string& program);

}  // namespace shared
