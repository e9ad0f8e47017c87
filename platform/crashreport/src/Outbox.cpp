/*
 * Supplies the file, naming and folder helpers for an outbox kept as plain files in a private
 * directory. Names from orderedName begin with a fixed-width time, so the sorted result of
 * listBySuffix gives them back oldest first. Failures come back as values: a message where
 * std::nullopt means success, or a ReadFailure that separates a missing file from an unusable one.
 * The only state kept between calls is the last number orderedName handed out.
 */
#include "platform/crashreport/Outbox.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "platform/foundation/AtomicFile.h"
#include "platform/foundation/BoundedFile.h"

namespace platform::crashreport::outbox {

namespace fs = std::filesystem;
namespace foundation = platform::foundation;

namespace {

// Reads errno while building the text, so call it directly after the failing system call.
std::string errnoText(std::string_view what, const fs::path& path) {
  return fmt::format("{} {}: {}", what, path.string(), std::strerror(errno));
}

}  // namespace

std::optional<std::string> makePrivateDirectory(const fs::path& directory) {
  // Create each missing level ourselves, so none is ever more open than 0700.
  fs::path current;
  for (const auto& part : directory) {
    current /= part;
    // An existing level is accepted and keeps its mode. EEXIST also covers a plain file of that
    // name, which is why the final path is checked with S_ISDIR below.
    if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST) return errnoText("Could not create", current);
  }
  struct stat info {};
  if (::stat(directory.c_str(), &info) != 0) return errnoText("Could not read", directory);
  if (!S_ISDIR(info.st_mode)) return fmt::format("Not a folder: {}", directory.string());
  // Only the last level is tightened when it already existed: 0755 becomes 0700, while its parents
  // stay as they were.
  if ((info.st_mode & 0777) != 0700 && ::chmod(directory.c_str(), 0700) != 0) {
    return errnoText("Could not restrict", directory);
  }
  return std::nullopt;
}

std::optional<std::string> writeAtomically(const fs::path& directory, std::string_view name,
                                           std::string_view content, foundation::Durability durability) {
  const fs::path target = directory / name;
  if (auto written = foundation::writeFileAtomically(target, content, 0600, durability); !written) {
    return fmt::format("Could not write {} ({})", target.string(), written.error().text());
  }
  return std::nullopt;
}

std::expected<std::string, ReadFailure> readWhole(const fs::path& path, std::size_t limit) {
  auto text = foundation::readRegularFile(path, limit);
  if (text) return std::move(*text);
  return std::unexpected(text.error().kind == foundation::BoundedFileError::Kind::missing ? ReadFailure::missing
                                                                                           : ReadFailure::unusable);
}

std::vector<std::string> listBySuffix(const fs::path& directory, std::initializer_list<std::string_view> suffixes) {
  std::vector<std::string> names;
  std::error_code error;
  // With the error code, a directory that can't be opened yields an empty list instead of an
  // exception.
  for (const auto& entry : fs::directory_iterator(directory, error)) {
    std::string name = entry.path().filename().string();
    if (name.starts_with('.')) continue;
    if (std::any_of(suffixes.begin(), suffixes.end(), [&](std::string_view s) { return name.ends_with(s); })) {
      names.push_back(std::move(name));
    }
  }
  // Directory iteration has no defined order, so the sort is what makes the result predictable.
  std::sort(names.begin(), names.end());
  return names;
}

std::string orderedName(std::string_view id) {
  static std::atomic<std::int64_t> last{0};
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  std::int64_t previous = last.load();
  // Stays strictly increasing within the process even if the clock stalls or steps back: with last
  // at 500 and now at 480, 501 is chosen. A failed exchange reloads previous, so the loop
  // recomputes from the other thread's value.
  std::int64_t chosen = std::max(now, previous + 1);
  while (!last.compare_exchange_weak(previous, chosen)) chosen = std::max(now, previous + 1);
  // Twenty digits hold any non-negative 64-bit value, so text order equals numeric order.
  return fmt::format("{:020d}-{}", chosen, id);
}

std::string newEventId() {
  std::array<unsigned char, 16> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    // getrandom may return fewer bytes than asked or be interrupted, hence the loop over the
    // unfilled rest.
    const ssize_t n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::abort();  // the kernel's random source is always there on the systems we run on
    }
    filled += static_cast<std::size_t>(n);
  }
  // Sets the version 4 and variant bits of a random UUID: 0xAB becomes 0x4B here, and 0xFF becomes
  // 0xBF in byte 8. The id is written as 32 hex digits without dashes.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  std::string id;
  id.reserve(32);
  for (unsigned char b : bytes) id += fmt::format("{:02x}", b);
  return id;
}

fs::path stateHome() {
  // A relative XDG_STATE_HOME is ignored, as it would depend on the working directory.
  if (const char* state = std::getenv("XDG_STATE_HOME"); state && *state == '/') return state;
  const char* home = std::getenv("HOME");
  if (!home || !*home) {
    if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir) home = entry->pw_dir;
  }
  return fs::path(home ? home : "/tmp") / ".local" / "state";
}

}  // namespace platform::crashreport::outbox
