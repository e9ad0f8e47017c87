/*
 * Keeps one process-wide dictionary behind an atomic pointer. The first lookup reads and parses
 * the file under a mutex and publishes the result; later lookups just load the pointer. A
 * dictionary installed before that first lookup is used instead, and the file is then not read. A
 * file that cannot be read or parsed aborts the process.
 */
#include "platform/foundation/InfoDictionary.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include "platform/device/Files.h"

namespace platform::foundation {
namespace {

// The dictionary in force. Readers only load the pointer, so a lookup costs no lock. Every
// dictionary ever put in force is kept until the program ends, so a reference handed out earlier
// never dangles when a test installs another.
std::atomic<const PlistDictionary*> current{nullptr};

std::mutex& installMutex() {
  static std::mutex mutex;
  return mutex;
}

// Allocated with new and never deleted, so the dictionaries outlive static destruction and stay
// readable by code that runs during exit.
std::vector<std::unique_ptr<const PlistDictionary>>& kept() {
  static auto* dictionaries = new std::vector<std::unique_ptr<const PlistDictionary>>();
  return *dictionaries;
}

// The caller must hold installMutex, which guards the vector. When the vector grows it moves the
// owning pointers, not the dictionaries, so addresses returned earlier stay good.
const PlistDictionary* keep(PlistDictionary dictionary) {
  kept().push_back(std::make_unique<const PlistDictionary>(std::move(dictionary)));
  return kept().back().get();
}

[[noreturn]] void stop(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace

PlistDictionary InfoDictionary::readOrStop(const std::filesystem::path& path) {
  const auto bytes = platform::device::readFile(path);
  if (!bytes) stop("Info dictionary missing or unreadable: " + path.string() + " (" + bytes.error().message + ")");
  auto dictionary = parsePlistDictionary(*bytes);
  if (!dictionary) stop("Info dictionary malformed (not a property-list dictionary): " + path.string());
  return std::move(*dictionary);
}

std::filesystem::path InfoDictionary::mainBundlePath() {
  std::error_code error;
  const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
  return executable.parent_path() / "Contents" / "Info.plist";
}

const PlistDictionary& InfoDictionary::main() {
  if (const PlistDictionary* dictionary = current.load(std::memory_order_acquire)) return *dictionary;
  std::lock_guard lock(installMutex());
  // Another thread may have loaded or installed a dictionary while this one waited for the lock.
  if (const PlistDictionary* dictionary = current.load(std::memory_order_acquire)) return *dictionary;
  const PlistDictionary* loaded = keep(readOrStop(mainBundlePath()));
  // The release store pairs with the acquire loads above: a thread that sees the pointer also sees
  // the finished map.
  current.store(loaded, std::memory_order_release);
  return *loaded;
}

const PlistValue* InfoDictionary::find(std::string_view key) {
  const PlistDictionary& dictionary = main();
  const auto found = dictionary.find(key);
  return found == dictionary.end() ? nullptr : &found->second;
}

void InfoDictionary::install(PlistDictionary dictionary) {
  std::lock_guard lock(installMutex());
  current.store(keep(std::move(dictionary)), std::memory_order_release);
}

}  // namespace platform::foundation
