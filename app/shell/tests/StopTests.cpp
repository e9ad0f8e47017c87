// The whole app stopped by SIGTERM, as a desktop session stops its programs at logout, while a
// profile's export runs and a sign-in comes over it. Each start shows the first card's export
// (the test hooks click its button and write down the code it shows); then, in most starts, a
// sign-in handed over by a second start brings the consent prompt over the export, where it is
// left up or declined (by the hooks, as a click on Decline); in some starts the export then ends,
// taken through the spool by another data folder of this machine (nexalctl import) unless the app
// has ended it already. The SIGTERM comes at one of these points, after a pause that differs from
// start to start: the export showing, the prompt up, just after the decline, just after the
// export ended (under the prompt, or after the decline). Each app runs from a folder of its own (the
// program linked in, its own Info.plist with a bundle identifier of its own, its own XDG folders)
// on the test's session bus, on a virtual X server with a real window manager (openbox).
//
// Every start must end by SIGTERM (the app writes out its log and lets the signal's default end
// it), with no sanitizer report, no heap check of the C library and no crash marker. The apps
// start in parallel batches.
//
// A second test quits each start as its main window shows (the test hooks post the quit), while
// its retirement check waits on a server that holds it: every start must end by itself with exit
// status 0 (CORVANE_QUIT_STARTS and CORVANE_QUIT_BATCH set the hunt by hand).
//
// By hand, for a longer hunt: CORVANE_STOP_STARTS (default 20) and CORVANE_STOP_BATCH (default 5)
// set the number of starts and how many run at once, CORVANE_STOP_APP runs another build of the
// program (a release or ThreadSanitizer build with the test hooks), and CORVANE_STOP_KEEP keeps
// every app's folder; the test's environment (MALLOC_CHECK_, TSAN_OPTIONS, ...) reaches the apps.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "WholeApp.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace app::shell::testing;

const fs::path kProgram = programOr("CORVANE_STOP_APP", CORVANE_APP_PROGRAM);

bool keepFolders() { return std::getenv("CORVANE_STOP_KEEP") != nullptr; }

// Where a start is stopped.
enum class Stop { exportShown, promptUp, declined, endedUnderPrompt, endedAfterDecline };

// The X server's windows of process `pid` that the window manager lists and that are viewable.
std::vector<xcb_window_t> viewableWindowsOf(xcb_connection_t* x, pid_t pid) {
  const auto atom = [x](const char* name) {
    auto* reply = xcb_intern_atom_reply(x, xcb_intern_atom(x, 0, std::strlen(name), name), nullptr);
    const xcb_atom_t value = reply != nullptr ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return value;
  };
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(x)).data->root;
  std::vector<xcb_window_t> windows;
  for (const std::uint32_t window : propertyNumbers(x, root, atom("_NET_CLIENT_LIST"))) {
    const auto owner = propertyNumbers(x, window, atom("_NET_WM_PID"));
    if (owner.size() != 1 || static_cast<pid_t>(owner[0]) != pid) continue;
    auto* attributes = xcb_get_window_attributes_reply(x, xcb_get_window_attributes(x, window), nullptr);
    if (attributes != nullptr && attributes->map_state == XCB_MAP_STATE_VIEWABLE) windows.push_back(window);
    std::free(attributes);
  }
  return windows;
}

const char* describe(Stop stop) {
  switch (stop) {
    case Stop::exportShown: return "the export showing";
    case Stop::promptUp: return "the prompt up over the export";
    case Stop::declined: return "just after the decline";
    case Stop::endedUnderPrompt: return "just after the export ended under the prompt";
    case Stop::endedAfterDecline: return "just after the export ended after the decline";
  }
  return "?";
}

// One app in a folder of its own, its data folder a copy of the seeded one.
class App : public Process {
 public:
  App(const fs::path& root, const fs::path& seededData, const std::string& name, bool declines) : root_(root / name) {
    const std::string plist = layOutAppFolder(root_, kProgram, name, environment_);
    catalog_ = plistValue(plist, "XCCONFIG_CATALOG_FOLDER_NAME_MACOS");
    scheme_ = plistValue(plist, "XCCONFIG_URL_SCHEME");
    copied_ = runToEnd("cp", {"-a", (seededData / ".").string(), (root_ / "data").string()}, {}, root_ / "cp.out") ==
              "exit 0";
    environment_["HOME"] = root_.string();
    environment_["QT_QPA_PLATFORM"] = "xcb";
    environment_["CORVANE_TEST_SCRIPT"] = std::string(declines ? "prompt=deny," : "") +
                                          "pam=accept,card=export,codes=" + (root_ / "codes").string();
  }
  ~App() {
    kill();
    if (!keepFolders()) fs::remove_all(root_);
  }

  bool start() { return copied_ && Process::start((root_ / "Corvane").string(), {}, environment_, root_ / "app.out"); }
  // Hands a request to the running app by a second start, again until the app has taken one: it
  // takes them once it observes them, a moment after it owns its name, and refuses (and logs)
  // what comes before.
  bool handOver(const std::vector<std::string>& arguments) {
    const auto taken = [&] { return log().find("handleURLFromDistributedNotification") != std::string::npos; };
    for (int attempt = 0; attempt < 20 && !taken() && !ended(); ++attempt) {
      runToEnd((root_ / "Corvane").string(), arguments, environment_, root_ / "second.out");
      waitFor(taken, 2s);
    }
    return taken();
  }
  // Another data folder of this machine takes the export through the spool, in the app's
  // runtime folder, as the person would type the code on the other side.
  std::string importExport(const std::string& code) {
    auto changes = environment_;
    for (const char* folder : {"other/data", "other/home"}) fs::create_directories(root_ / folder);
    fs::permissions(root_ / "other" / "data", fs::perms::owner_all, fs::perm_options::replace);
    changes["XDG_DATA_HOME"] = (root_ / "other" / "data").string();
    changes["HOME"] = (root_ / "other" / "home").string();
    changes.erase("CORVANE_TEST_SCRIPT");
    const fs::path store = root_ / "other" / "data" / catalog_ / (catalog_ + "-rust.db");
    return runToEnd(NEXALCTL, {"--store", store.string(), "--timeout-ms", "30000", "import", code}, changes,
                    root_ / "import.out");
  }

  std::string signIn(const std::string& handle) const {
    return scheme_ + "://self-issue?nonce=n0nce&handle=" + handle + "&redirect_uri=https%3A%2F%2Fsite.example%2Fdone";
  }
  // The first code the export screen showed; empty until then.
  std::string code() const {
    const std::string codes = readFile(root_ / "codes");
    return codes.substr(0, codes.find('\n'));
  }
  std::string log() const { return readFile(root_ / "state" / catalog_ / "log" / "app.log"); }
  std::string output() const { return readFile(root_ / "app.out"); }
  std::string importOutput() const { return readFile(root_ / "import.out"); }
  fs::path crashMarker() const { return root_ / "state" / catalog_ / "reports" / "crash.marker"; }

 private:
  fs::path root_;
  std::map<std::string, std::string> environment_;
  std::string catalog_, scheme_;
  bool copied_ = false;
};

class StopTest : public WholeAppSuite {
 protected:
  static void SetUpTestSuite() {
    startDesktop(fs::path(CORVANE_STOP_WORK) / std::to_string(::getpid()));
    if (skipped_.empty()) seedProfiles();
  }
  static void TearDownTestSuite() { stopDesktop(keepFolders()); }
  void SetUp() override {
    WholeAppSuite::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(seedFailure_, "");
  }

  // One data folder with two profiles, registered by nexalctl, copied into every app's.
  static void seedProfiles() {
    const std::string plist = readFile(kProgram.parent_path() / "Contents" / "Info.plist");
    const std::string catalog = plistValue(plist, "XCCONFIG_CATALOG_FOLDER_NAME_MACOS");
    const std::string scheme = plistValue(plist, "XCCONFIG_URL_SCHEME");
    const fs::path data = work_ / "seeded";
    fs::create_directories(data);
    fs::permissions(data, fs::perms::owner_all, fs::perm_options::replace);
    const fs::path store = data / catalog / (catalog + "-rust.db");
    for (const char* link : {"register?token=t1&handle=ada&name=Ada&login_uri=https://login.example.com/ada",
                             "register?token=t2&handle=bob&name=Bob&login_uri=https://login.example.com/bob"}) {
      const std::string ended =
          runToEnd(NEXALCTL, {"--store", store.string(), "--yes", "register", scheme + "://" + link},
                   {{"XDG_DATA_HOME", data.string()}, {"HOME", work_.string()}}, work_ / "seed.out");
      if (ended != "exit 0") seedFailure_ += link + std::string(": ") + ended + "\n" + readFile(work_ / "seed.out");
    }
  }

  // Runs one start up to its stop and stops it: what is wrong, one line each; empty when all is
  // well.
  static std::string startAndStop(int start, Stop stop) {
    const bool declines = stop == Stop::declined || stop == Stop::endedAfterDecline;
    // The exported profile's own sign-in in some starts, another profile's in the others.
    const std::string handle = start % 2 == 0 ? "ada" : "bob";
    App app(work_, work_ / "seeded", "start" + std::to_string(start), declines);
    if (!app.start()) return "the app did not start\n";
    std::string faults;
    const auto waitForLog = [&](const std::vector<std::string>& lines, const char* what) {
      const bool seen = waitFor(
          [&] {
            const std::string log = app.log();
            return app.ended() || std::ranges::any_of(lines, [&](const std::string& line) {
                     return log.find(line) != std::string::npos;
                   });
          },
          90s);
      if (!seen || app.ended()) faults += std::string("not seen: ") + what + "\n";
      return seen && !app.ended();
    };
    const bool shown = waitFor([&] { return !app.code().empty() || app.ended(); }, 90s) && !app.code().empty();
    if (!shown) faults += "no export code shown\n";
    bool ready = shown;
    if (ready && stop != Stop::exportShown) {
      const auto before = viewableWindowsOf(x_, app.pid());
      ready = app.handOver({"url", app.signIn(handle), "scheme"});
      if (!ready) faults += "the sign-in was not taken\n";
      if (ready && declines) ready = waitForLog({"sign-in declined for " + handle}, "the decline");
      // The prompt is up once a window of the app's comes that was not there before the sign-in.
      if (ready && !declines) {
        const auto promptUp = [&] {
          return std::ranges::any_of(viewableWindowsOf(x_, app.pid()), [&](xcb_window_t window) {
            return std::ranges::find(before, window) == before.end();
          });
        };
        ready = waitFor([&] { return app.ended() || promptUp(); }, 90s) && !app.ended();
        if (!ready) faults += "no prompt came\n";
      }
    }
    if (ready && (stop == Stop::endedUnderPrompt || stop == Stop::endedAfterDecline)) {
      // The import ends either way: with the profile, or at once when the app has already ended
      // the export (as it does when it cannot keep it across the refresh of the list after a
      // sign-in).
      const std::string imported = app.importExport(app.code());
      ready = waitForLog({"onExportDone", "onDidCancelExport", "onExportFailed"}, "the export's end");
      if (!ready) faults += "the import: " + imported + "\n" + app.importOutput();
    }
    // The stop comes a little after its point, by a pause that differs from start to start (0 to
    // 199 ms): it lands before, during or after what the point sets off.
    std::this_thread::sleep_for(std::chrono::milliseconds(start * 53 % 200));
    const auto status = app.endBy(SIGTERM, 30s);
    const std::string output = app.output();
    faults += faultsAtEnd(status, SIGTERM, app.crashMarker(), output);
    if (faults.empty()) return faults;
    return "stopped at " + std::string(describe(stop)) + ":\n" + faults + "log:\n" + app.log() + "output:\n" + output;
  }

  static inline std::string seedFailure_;
};

TEST_F(StopTest, SigtermDuringAnExportWithASignInOverItEndsCleanly) {
  const int starts = setting("CORVANE_STOP_STARTS", 20);
  const int batch = setting("CORVANE_STOP_BATCH", 5);
  constexpr Stop kStops[] = {Stop::exportShown, Stop::promptUp, Stop::declined, Stop::endedUnderPrompt,
                             Stop::endedAfterDecline};
  int clean = 0;
  for (int first = 0; first < starts; first += batch) {
    const int count = std::min(batch, starts - first);
    std::vector<std::string> faults(static_cast<std::size_t>(count));
    std::vector<std::thread> runs;
    for (int i = 0; i < count; ++i) {
      runs.emplace_back([&faults, i, start = first + i, &kStops] {
        faults[static_cast<std::size_t>(i)] = startAndStop(start, kStops[start % std::size(kStops)]);
      });
    }
    for (auto& run : runs) run.join();
    for (const std::string& fault : faults) {
      EXPECT_EQ(fault, "");
      if (fault.empty()) ++clean;
    }
  }
  std::printf("%d of %d stops clean\n", clean, starts);
}

// A stand-in for the retirement switch that takes every connection and never answers: the app's
// first HTTPS request (the start's retirement check) waits in its TLS set-up for as long as the
// app lets it.
class HoldingServer {
 public:
  HoldingServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 64) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0 || ::pipe2(stop_, O_CLOEXEC) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      std::array<pollfd, 2> ready{pollfd{listener_, POLLIN, 0}, pollfd{stop_[0], POLLIN, 0}};
      while (::poll(ready.data(), ready.size(), -1) >= 0 && ready[1].revents == 0) {
        const int taken = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (taken < 0) continue;
        std::lock_guard lock(mutex_);
        held_.push_back(taken);
      }
    });
  }
  ~HoldingServer() {
    if (thread_.joinable()) {
      (void)!::write(stop_[1], "x", 1);
      thread_.join();
    }
    for (const int fd : {listener_, stop_[0], stop_[1]}) {
      if (fd >= 0) ::close(fd);
    }
    for (const int fd : held_) ::close(fd);
  }
  HoldingServer(const HoldingServer&) = delete;
  HoldingServer& operator=(const HoldingServer&) = delete;

  int port() const { return port_; }
  std::size_t held() {
    std::lock_guard lock(mutex_);
    return held_.size();
  }

 private:
  int listener_ = -1;
  int stop_[2] = {-1, -1};
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<int> held_;
};

// A quit that comes as the main window shows (as Ctrl+Q held down at the start brings it), while
// the start's retirement check is being set up or waits in flight on a server that holds it: the
// app ends the work still running before its exit handlers, and each start ends with status 0
// (no crash, no sanitizer report) in a few seconds. The quit comes 0 to 149 ms after the show.
TEST_F(StopTest, AQuitAsTheWindowShowsEndsWithZeroWhileARequestIsInFlight) {
  HoldingServer server;
  ASSERT_GT(server.port(), 0);
  const int starts = setting("CORVANE_QUIT_STARTS", 12);
  const int batch = setting("CORVANE_QUIT_BATCH", 4);
  std::atomic<int> clean = 0;
  const auto startAndQuit = [&](int start) -> std::string {
    const std::string name = "quit" + std::to_string(start);
    const fs::path root = work_ / name;
    std::map<std::string, std::string> environment;
    std::string plist = layOutAppFolder(root, kProgram, name, environment);
    // The retirement check goes to the holding server.
    const std::string key = "<key>XCCONFIG_RETIREMENT_SWITCH_ADDR</key>";
    const auto at = plist.find("<string>", plist.find(key)) + 8;
    plist.replace(at, plist.find("</string>", at) - at, "127.0.0.1:" + std::to_string(server.port()));
    std::ofstream(root / "Contents" / "Info.plist") << plist;
    environment["HOME"] = root.string();
    environment["QT_QPA_PLATFORM"] = "xcb";
    environment["CORVANE_TEST_SCRIPT"] = "quit=" + std::to_string(start * 37 % 150);
    Process app;
    if (!app.start((root / "Corvane").string(), {}, environment, root / "app.out")) return "the app did not start\n";
    const auto status = waitStatus(app.pid(), 60s);
    app.kill();
    const std::string catalog = plistValue(plist, "XCCONFIG_CATALOG_FOLDER_NAME_MACOS");
    const std::string output = readFile(root / "app.out");
    const std::string faults =
        faultsAtExit(status, root / "state" / catalog / "reports" / "crash.marker", output);
    if (faults.empty()) {
      ++clean;
      if (!keepFolders()) fs::remove_all(root);
      return faults;
    }
    return name + ", quit " + environment["CORVANE_TEST_SCRIPT"] + ":\n" + faults + "log:\n" +
           readFile(root / "state" / catalog / "log" / "app.log") + "output:\n" + output;
  };
  for (int first = 0; first < starts; first += batch) {
    const int count = std::min(batch, starts - first);
    std::vector<std::string> faults(static_cast<std::size_t>(count));
    std::vector<std::thread> runs;
    for (int i = 0; i < count; ++i) {
      runs.emplace_back([&, i] { faults[static_cast<std::size_t>(i)] = startAndQuit(first + i); });
    }
    for (auto& run : runs) run.join();
    for (const std::string& fault : faults) EXPECT_EQ(fault, "");
  }
  // Requests reached the server: quits met them in flight, not only before they began.
  EXPECT_GT(server.held(), 0u);
  std::printf("%d of %d quits clean; %zu requests held\n", clean.load(), starts, server.held());
}

}  // namespace
