/*
 * Shows a file in the desktop's file manager. It first asks over the user's D-Bus session for the
 * file to be selected; when any step of that fails, it opens the containing folder through
 * xdg-open instead. The D-Bus request waits for its reply, while the fallback returns once the
 * child process has been spawned and reports no failure.
 */
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <thread>

#include <fmt/format.h>
#include <systemd/sd-bus.h>

#include "app/shell/LoggingEnvironment.h"

extern char** environ;

namespace app::shell {

namespace {

std::string fileURI(const std::filesystem::path& file) {
  std::string uri = "file://";
  for (unsigned char c : file.string()) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 std::string_view("-._~/").find(static_cast<char>(c)) != std::string_view::npos;
    uri += plain ? std::string(1, static_cast<char>(c)) : fmt::format("%{:02X}", c);
  }
  return uri;
}

// Asks the desktop's file manager to show the file selected; false when no file manager answers.
bool showItems(const std::filesystem::path& file) {
  sd_bus* bus = nullptr;
  if (sd_bus_open_user(&bus) < 0) return false;
  sd_bus_message* call = nullptr;
  sd_bus_message* reply = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  std::string uri = fileURI(file);
  bool shown = sd_bus_message_new_method_call(bus, &call, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                              "org.freedesktop.FileManager1", "ShowItems") >= 0 &&
               sd_bus_message_append(call, "ass", 1, uri.c_str(), "") >= 0 &&
               sd_bus_call(bus, call, 5'000'000, &error, &reply) >= 0;
  sd_bus_error_free(&error);
  // Still null when an earlier step failed; the unref calls accept null, so one clean-up path
  // serves every outcome.
  sd_bus_message_unref(reply);
  sd_bus_message_unref(call);
  sd_bus_flush_close_unref(bus);
  return shown;
}

// Opens the folder with the desktop's default handler, without waiting for it.
void openFolder(const std::filesystem::path& folder) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::string path = folder.string();
  char* argv[] = {const_cast<char*>("xdg-open"), path.data(), nullptr};
  pid_t child = 0;
  int status = ::posix_spawnp(&child, "xdg-open", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself, and without a child there is nothing to reap.
  if (status != 0) return;
  // Reaped aside, so the caller does not wait for the desktop.
  std::thread([child] { ::waitpid(child, nullptr, 0); }).detach();
}

}  // namespace

void revealInFileManager(const std::filesystem::path& file) {
  if (!showItems(file)) openFolder(file.parent_path());
}

}  // namespace app::shell
