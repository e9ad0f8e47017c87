// One live posture call beside the bare cost of what it must do: start the same tools and read
// the same files directly, with nothing assembled or encoded.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "halvex/Halvex.h"

// Times the facade's serialized call against a baseline that starts system tools, reads files and
// stats paths with no further processing, so the gap between the two shows the cost of assembling
// and encoding. The baseline works out the device files once before its loop, then on each pass
// runs the tools one after another and goes through the lists. Entries absent from the machine
// stay in the lists: a missing tool fails to start and a missing file reads as empty. The lists
// have to follow what the facade does for the comparison to hold. The tools inherit this process's
// environment.
extern char** environ;

namespace {

// Starts a tool with its standard output and error on pipes, reads both to the end and reaps it.
void runTool(const std::vector<std::string>& command) {
  int out[2];
  // Close-on-exec keeps the original pipe ends out of the tool; the copies that dup2 makes at 1
  // and 2 do not carry the flag and survive.
  if (::pipe2(out, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  // Sharing one pipe lets a single loop drain both streams, so the tool cannot block on one while
  // the other is being read.
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  std::vector<char*> argv;
  for (const auto& part : command) argv.push_back(const_cast<char*>(part.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  char buffer[4096];
  // The end of the data shows only once all write ends are closed, hence the parent closes its own
  // first. Draining comes before waitpid because a tool with more output than the pipe holds would
  // otherwise never exit.
  while (::read(out[0], buffer, sizeof buffer) > 0) {
  }
  ::close(out[0]);
  // After a failed start pid is still -1, which waitpid would take to mean any child.
  if (spawned == 0) ::waitpid(pid, nullptr, 0);
}

// Reads to the end of the stream instead of asking for the size, as files under /proc report a
// size of 0.
std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

const std::vector<std::string> kFiles = {
    "/sys/class/dmi/id/product_uuid",
    "/sys/class/dmi/id/product_serial",
    "/sys/class/dmi/id/product_name",
    "/etc/os-release",
    "/etc/debian_version",
    "/System/Library/CoreServices/XProtect.bundle/Contents/Resources/XProtect.meta.plist",
    "/System/Library/CoreServices/MRT.app/Contents/Info.plist",
    "/Library/Apple/System/Library/CoreServices/MRT.app/Contents/Info.plist",
    "/Library/Preferences/com.apple.alf.plist",
    "/proc/self/mountinfo",
};

const std::vector<std::string> kPaths = {
    "/Applications/Falcon.app",
    "/Library/CS/falconctl",
    "/Library/CS/falcond",
    "/Library/LaunchDaemons/com.tenablesecurity.nessusagent.plist",
    "/Library/LaunchDaemons/com.jamf.management.daemon.plist",
    "/Library/LaunchDaemons/com.jamf.protect.daemon.plist",
    "/Library/LaunchAgents/com.mcafee.reporter.plist",
};

// The block devices under the mounted file systems: each one's sysfs and device-manager files.
std::vector<std::string> deviceFiles() {
  std::vector<std::string> files;
  std::istringstream table(readWhole("/proc/self/mountinfo"));
  for (std::string line; std::getline(table, line);) {
    // For "29 1 8:2 / / rw shared:1 - ext4 /dev/sda2 rw", number is 8:2 and root is "/", giving
    // paths such as /sys/dev/block/8:2/uevent and /run/udev/data/b8:2.
    std::istringstream fields(line);
    std::string id, parent, number, root, mountPoint;
    fields >> id >> parent >> number >> root >> mountPoint;
    // A root other than "/" means only part of a file system is mounted, as with a bind mount of a
    // folder. The separator is searched for because the number of optional fields before it
    // varies.
    if (line.find(" - ") == std::string::npos || root != "/") continue;
    const std::string source = line.substr(line.find(" - ") + 3);
    if (source.find(" /dev/") == std::string::npos) continue;
    files.push_back("/sys/dev/block/" + number + "/uevent");
    files.push_back("/sys/dev/block/" + number + "/dev");
    files.push_back("/sys/dev/block/" + number + "/removable");
    files.push_back("/sys/dev/block/" + number + "/dm/uuid");
    files.push_back("/run/udev/data/b" + number);
  }
  return files;
}

void BM_FacadeLiveCall(benchmark::State& state) {
  for (auto _ : state) {
    auto bytes = halvex::Halvex::serialized("bench", "1.0");
    benchmark::DoNotOptimize(bytes);
  }
}

void BM_BareToolsAndFiles(benchmark::State& state) {
  // Parsing the mount table stays outside the timing, though reading it is still counted through
  // kFiles.
  const std::vector<std::string> devices = deviceFiles();
  for (auto _ : state) {
    runTool({"/usr/bin/passwd", "-S"});
    // The fingerprint daemon is asked only where there is a system bus.
    struct stat socket;
    if (::stat("/run/dbus/system_bus_socket", &socket) == 0 || ::stat("/var/run/dbus/system_bus_socket", &socket) == 0) {
      runTool({"/usr/bin/gdbus", "call", "--system", "--timeout", "5", "--dest", "net.reactivated.Fprint",
               "--object-path", "/net/reactivated/Fprint/Manager", "--method",
               "net.reactivated.Fprint.Manager.GetDefaultDevice"});
    }
    runTool({"/usr/sbin/spctl", "--status"});
    for (const auto& file : kFiles) benchmark::DoNotOptimize(readWhole(file));
    for (const auto& file : devices) benchmark::DoNotOptimize(readWhole(file));
    struct stat info;
    for (const auto& path : kPaths) benchmark::DoNotOptimize(::stat(path.c_str(), &info));
  }
}

}  // namespace

// Wall time is needed here: waiting for child processes uses almost no CPU time in this one.
BENCHMARK(BM_FacadeLiveCall)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareToolsAndFiles)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
