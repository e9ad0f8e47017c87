/*
 * Lays out a private copy of an app and its agent in a temporary folder, runs them as real
 * processes and loads demo pages in headless Chromium to see whether the page gets its answer. The
 * Road constructor writes the configuration and sets this process's environment first, because the
 * programs started later inherit both. serveDemoPage gives a URL, and load takes it through
 * loadPage, which waits for the page's report or works out from the agent's new log records where
 * things stopped. The destructor ends page servers and programs before it removes the folder they
 * use.
 */
#include "Road.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <QImage>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "BundleFiles.h"
#include "Listening.h"
#include "Ports.h"
#include "platform/foundation/PropertyList.h"

extern char** environ;

namespace e2e::testing {

namespace {

using namespace std::chrono_literals;

void writePlist(const fs::path& file, const std::map<std::string, std::string>& values) {
  agent::testing::writePlist(file, platform::foundation::PlistDictionary(values.begin(), values.end()));
}

// Copies this process's environment without the names in `changes`, then appends those with their
// new values, so a changed name appears once in the result. With A=1 and B=2 in place and B=3
// asked for, the result is A=1, B=3.
std::vector<std::string> environmentWith(const std::map<std::string, std::string>& changes) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const std::string name = text.substr(0, text.find('='));
    if (!changes.contains(name)) entries.push_back(text);
  }
  for (const auto& [name, value] : changes) entries.push_back(name + "=" + value);
  return entries;
}

// Spawns a program in a process group of its own, standard output to `output` when given.
pid_t spawn(const fs::path& program, const std::vector<std::string>& arguments,
            const std::map<std::string, std::string>& environment, const fs::path& output = {}) {
  std::vector<std::string> args{program.string()};
  args.insert(args.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // These pointers look into the strings of `args`, so that vector must not grow or change until
  // the spawn call has returned; the same holds for `entries` and `envp` below.
  for (auto& argument : args) argv.push_back(argument.data());
  argv.push_back(nullptr);
  auto entries = environmentWith(environment);
  std::vector<char*> envp;
  for (auto& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!output.empty()) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // concat adds the suffix without a path separator: run-0.out gets run-0.out.stderr beside it.
    // With no output path, both streams stay those of the test process.
    const fs::path errors = fs::path(output).concat(".stderr");
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  // Group 0 makes the child the leader of a new group whose id is its own pid, which is what lets
  // endGroup signal a browser and its helpers through one number.
  posix_spawnattr_setpgroup(&attributes, 0);
  pid_t pid = -1;
  // A program name without a slash, such as chromium, is looked up in PATH. The call returns an
  // error number instead of setting errno, and a failure becomes pid -1 for the callers to test.
  const int failed = ::posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  return failed == 0 ? pid : -1;
}

// Polls without blocking until the child ends, and reaps it. The result is the exit code for a
// normal exit, and -1 both for a timeout and for a death by signal; callers that need to tell
// these apart ask with kill(pid, 0) afterwards.
int waitStatus(pid_t pid, std::chrono::milliseconds limit) {
  int status = 0;
  if (!waitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit)) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

std::string readFile(const fs::path& file) { return agent::testing::readText(file); }

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  return agent::testing::waitFor(condition, limit);
}

namespace {

// Headless Chromium with a profile folder of its own, without a session bus (without one it
// starts no accessibility bus on ours), standard output to `output`, in a process group of its own
// (the browser's helpers too): its pid, which is the group's id.
pid_t startChromium(std::vector<std::string> extraArguments, const fs::path& profileFolder, const fs::path& output) {
  fs::create_directories(profileFolder);
  std::vector<std::string> arguments = {"--headless",
                                        "--no-sandbox",
                                        "--disable-dev-shm-usage",
                                        "--disable-gpu",
                                        "--no-first-run",
                                        "--disable-extensions",
                                        "--disable-background-networking",
                                        "--disable-component-update",
                                        "--window-size=800,600",
                                        "--user-data-dir=" + profileFolder.string()};
  arguments.insert(arguments.end(), extraArguments.begin(), extraArguments.end());
  const pid_t pid = spawn("chromium", arguments, {{"DBUS_SESSION_BUS_ADDRESS", "disabled:"}}, output);
  if (pid < 0) throw std::runtime_error("cannot start chromium (is it installed? scripts/setup installs it)");
  return pid;
}

// Whether any process of the browser's group runs; its first process is reaped once it ends.
bool groupRuns(pid_t group) {
  ::waitpid(group, nullptr, WNOHANG);
  // Signal 0 delivers nothing and just tests whether the group exists. An ended but unreaped
  // leader would still count as a member, which is why the waitpid call comes first.
  return ::kill(-group, 0) == 0;
}

// Ends the browser's whole group: SIGTERM, a short wait, then SIGKILL; nothing of it is left.
void endGroup(pid_t group) {
  ::kill(-group, SIGTERM);
  if (!waitFor([&] { return !groupRuns(group); }, 2s)) {
    ::kill(-group, SIGKILL);
    waitFor([&] { return !groupRuns(group); }, 10s);
  }
  ::waitpid(group, nullptr, WNOHANG);
}

// A PNG written whole: the signature first and the IEND chunk last.
bool pngComplete(const fs::path& png) {
  const std::string bytes = readFile(png);
  static const std::string signature = "\x89PNG\r\n\x1a\n";
  // The length is given because the chunk starts with four zero bytes, at which a plain C string
  // would end: 4 bytes of length, 4 of name and 4 of checksum make 12.
  static const std::string end("\0\0\0\0IEND\xae\x42\x60\x82", 12);
  return bytes.size() > signature.size() + end.size() && bytes.starts_with(signature) && bytes.ends_with(end);
}

// The page as it showed, saved as a PNG by a browser run of its own, which is ended once the
// picture is whole (or after 30 s): false, and no partial picture, when it could not be taken.
bool takeScreenshot(const std::string& url, const fs::path& profileFolder, const fs::path& png) {
  std::error_code ignored;
  // An older picture under this name would satisfy pngComplete at once and pass for the new one,
  // so it goes before the browser starts.
  fs::remove(png, ignored);
  const pid_t group =
      startChromium({"--screenshot=" + png.string(), url}, profileFolder, profileFolder.string() + ".out");
  // The wait also ends when the browser quits early, so a failed run does not use up the 30 s. The
  // picture is checked again after the group has ended, and that second check decides the result.
  waitFor([&] { return pngComplete(png) || !groupRuns(group); }, 30s);
  endGroup(group);
  if (pngComplete(png)) return true;
  fs::remove(png, ignored);
  return false;
}

// "scheme://host:port" of a URL.
std::string originOf(const std::string& url) {
  const std::size_t host = url.find("://");
  return url.substr(0, host == std::string::npos ? 0 : url.find('/', host + 3));
}

}  // namespace

std::string PageResult::summary() const {
  if (!reported) return "the page reported nothing: " + failure;
  return "the page showed: " + outcome + " " + detail + " (nonce " + nonce + ")";
}

// Names the first step that did not happen, testing in the order of the request's path: browser,
// page, agent, app, answer. Records holding just " handed over." pass the third test and stop at
// "the agent got no answer from the app". The texts searched for must match the agent's log
// wording exactly.
std::string whereTheAnswerStopped(bool browserEnded, bool pageFetched, const std::string& agentRecords) {
  const auto recorded = [&](const std::string& text) { return agentRecords.find(text) != std::string::npos; };
  if (browserEnded) return "the browser ended before the page reported";
  if (!pageFetched) return "the browser never fetched the page";
  if (!recorded(" handed over.")) return "the agent never got the page's request";
  if (recorded(": the page closed its connection before the answer came.")) {
    return "the page left before the agent answered";
  }
  if (!recorded(": its answer was written whole.") && !recorded(": its answer could not be written")) {
    return "the agent got no answer from the app";
  }
  if (recorded(": its answer could not be written")) return "the agent could not write its answer";
  return "the agent wrote its answer and the page never reported it";
}

PageResult loadPage(const DemoPageServer& server, const std::string& url, const fs::path& profileFolder,
                    const fs::path& screenshot, const std::function<std::string()>& agentLog,
                    std::chrono::milliseconds limit) {
  PageResult result;
  // Taken before the browser starts, so that its page becomes this number: after 2 pages served,
  // this load is number 3, and the report and the /shown/ address are asked for under 3.
  result.load = server.pagesServed() + 1;
  // Marks the end of the agent's log before this load, so records of earlier loads cannot explain
  // a failure of this one.
  const std::size_t recordsFrom = agentLog ? agentLog().size() : 0;
  const pid_t group = startChromium({url}, profileFolder, profileFolder / "browser.out");
  // The report is waited for, not the browser's end: a browser whose group has ended reports
  // nothing more.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::optional<PageReport> report;
  bool ended = false;
  while (!report && !ended && std::chrono::steady_clock::now() < deadline) {
    // Waiting in slices of 100 ms lets the loop notice between them that the browser has gone,
    // instead of sitting out the whole limit.
    report = server.waitForReport(result.load, 100ms);
    if (!report) ended = !groupRuns(group);
  }
  // A last look without waiting, for a report that came in just as the browser ended or the
  // deadline passed.
  if (!report) report = server.waitForReport(result.load, 0ms);
  endGroup(group);
  if (!report) {
    const std::string records = agentLog ? agentLog() : std::string();
    // The size check keeps substr from throwing when the log is now shorter than at the start; an
    // unchanged log gives empty records.
    result.failure = whereTheAnswerStopped(ended, server.pagesServed() >= result.load,
                                           records.size() > recordsFrom ? records.substr(recordsFrom) : std::string());
    return result;
  }
  result.reported = true;
  result.outcome = report->outcome;
  result.detail = report->detail;
  result.nonce = report->nonce;
  // A missing picture does not fail the load: the report already decides the result, so it just
  // leaves a note in the browser's output file.
  if (!screenshot.empty() &&
      !takeScreenshot(originOf(url) + "/shown/" + std::to_string(result.load), profileFolder / "screenshot", screenshot)) {
    std::ofstream(profileFolder / "browser.out", std::ios::app) << "no screenshot: the browser saved no whole picture\n";
  }
  return result;
}

// Tells a drawn page from a blank one by sampling every fourth pixel in both directions, at most
// 30000 samples for 800 by 600, and stopping at the third colour. One or two colours count as no
// content, and so does a file that does not load as a PNG.
bool pngHasContent(const fs::path& png) {
  QImage image;
  if (!image.load(QString::fromStdString(png.string()), "PNG") || image.isNull()) return false;
  std::set<QRgb> colours;
  for (int y = 0; y < image.height(); y += 4) {
    for (int x = 0; x < image.width(); x += 4) {
      colours.insert(image.pixel(x, y));
      if (colours.size() > 2) return true;
    }
  }
  return false;
}

// The folder name carries the pid, which keeps test processes apart. Two Road objects in one
// process would share the folder and the environment variables, and the second constructor would
// empty the first one's folder, so use one at a time.
Road::Road(const fs::path& appProgram, std::map<std::string, std::string> extraConfig)
    : root_(fs::temp_directory_path() / ("corvane-road-" + std::to_string(::getpid()))) {
  fs::remove_all(root_);
  const fs::path agentDir = agentProgram().parent_path();
  fs::create_directories(agentDir);
  fs::copy_file(CORVANE_AGENT_PROGRAM, agentDir / "corvane-agent");
  fs::copy_file(appProgram, this->appProgram());

  agentPort_ = agent::testing::freePort();
  // Holds the page's port from now on, since the configuration is written long before a page is
  // served; serveDemoPage lets it go right before its server takes it.
  heldPagePort_ = std::make_unique<agent::testing::HeldPort>();
  pagePort_ = heldPagePort_->port;
  const auto dictionary = platform::foundation::readPlistDictionary(fs::path(CORVANE_AGENT_PROGRAM).parent_path() /
                                                                    "Contents" / "Info.plist");
  // Later writes win: first the string values of the built agent's plist, then the road's own
  // values, then extraConfig. Values of other types are left out. logFolder and storePath read
  // config_, so they are right only once this is filled.
  for (const auto& [key, value] : dictionary) {
    if (const auto* text = std::get_if<std::string>(&value)) config_[key] = *text;
  }
  config_["XCCONFIG_PRODUCT_BUNDLE_IDENTIFIER_MACOS"] = "com.corvane.Corvane.road";
  config_["XCCONFIG_PRODUCT_BUNDLE_IDENTIFIER_MACOS_AGENT"] = "com.corvane.CorvaneAgent.road";
  config_["XCCONFIG_LOCAL_WEB_SERVER_PORTS"] = std::to_string(agentPort_);
  config_["XCCONFIG_APP_URL"] = pageOrigin();
  config_["XCCONFIG_URL_SCHEME"] = "corvaneroad";
  config_["XCCONFIG_SENTRY_DSN_MACOS"] = "";
  // Nothing of the road goes out to the network.
  config_["CORVANE_ANALYTICS_URL"] = "";
  config_["CORVANE_FEATURE_FLAGS_URL"] = "";
  for (auto& [key, value] : extraConfig) config_[key] = value;
  writePlist(agentDir / "Contents" / "Info.plist", config_);
  writePlist(root_ / "app" / "Contents" / "Info.plist", config_);

  for (const char* folder : {"data", "config", "state", "cache", "runtime"}) {
    fs::create_directories(root_ / folder);
    // Replacing the permissions gives exactly owner-only access whatever the umask; the XDG rules
    // demand this of the runtime folder.
    fs::permissions(root_ / folder, fs::perms::owner_all, fs::perm_options::replace);
  }
  ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
  ::setenv("XDG_STATE_HOME", (root_ / "state").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (root_ / "cache").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (root_ / "runtime").c_str(), 1);
  ::setenv("CORVANE_FAKE_APP_LOG", (logFolder() / "fake-app.log").c_str(), 1);
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  fs::create_directories(logFolder());
}

std::vector<pid_t> Road::programsRunning() const {
  std::vector<pid_t> found;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::ranges::all_of(name, [](char c) { return c >= '0' && c <= '9'; })) continue;
    std::error_code linkError;
    // The link cannot be read for a process that has just ended or belongs to another user, and
    // such entries are skipped.
    const fs::path exe = fs::read_symlink(entry.path() / "exe", linkError);
    if (!linkError && exe.string().starts_with(root_.string())) found.push_back(std::stoi(name));
  }
  return found;
}

void Road::stopPrograms() {
  // Walks a copy because stop erases each pid from running_.
  for (pid_t pid : std::vector<pid_t>(running_)) stop(pid);
  // An app the agent started is not our child: found by its program, and asked to end first.
  for (int signal : {SIGTERM, SIGKILL}) {
    // Scanned anew for each signal, so SIGKILL goes to what is still there after up to 5 s of
    // waiting.
    const std::vector<pid_t> found = programsRunning();
    for (pid_t pid : found) ::kill(pid, signal);
    if (signal == SIGTERM && !found.empty()) {
      waitFor([&] { return std::ranges::none_of(found, [](pid_t pid) { return ::kill(pid, 0) == 0; }); }, 5s);
    }
  }
}

Road::~Road() {
  pages_.clear();
  stopPrograms();
  // CORVANE_ROAD_KEEP leaves the folder (bundle copy, logs, browser output) for a look.
  if (std::getenv("CORVANE_ROAD_KEEP") == nullptr) fs::remove_all(root_);
}

fs::path Road::appProgram() const { return root_ / "app" / "Corvane"; }
fs::path Road::agentProgram() const {
  return root_ / "app" / "Contents" / "LoginItems" / "CorvaneAgent" / "corvane-agent";
}
fs::path Road::logFolder() const { return root_ / "state" / configValue("XCCONFIG_CATALOG_FOLDER_NAME_MACOS") / "log"; }
std::string Road::appLog() const { return readFile(logFolder() / "app.log"); }
std::string Road::agentLog() const { return readFile(logFolder() / "agent.log"); }
std::string Road::configValue(const std::string& key) const {
  auto found = config_.find(key);
  return found == config_.end() ? std::string() : found->second;
}
fs::path Road::storePath() const {
  const std::string catalog = configValue("XCCONFIG_CATALOG_FOLDER_NAME_MACOS");
  return root_ / "data" / catalog / (catalog + "-rust.db");
}

pid_t Road::start(const fs::path& program, std::vector<std::string> arguments,
                  const std::map<std::string, std::string>& environment) {
  const pid_t pid = spawn(program, arguments, environment);
  // A failed start must not be recorded: stop would pass -1 to kill, which signals every process
  // this user may signal.
  if (pid > 0) running_.push_back(pid);
  return pid;
}

int Road::wait(pid_t pid, std::chrono::milliseconds limit) {
  const int status = waitStatus(pid, limit);
  // A program that outlasted the limit stays listed, so the destructor still stops it. One that
  // died by a signal also gives -1, but it has been reaped, kill fails and it is dropped.
  if (status != -1 || ::kill(pid, 0) != 0) std::erase(running_, pid);
  return status;
}

void Road::stop(pid_t pid) {
  ::kill(pid, SIGTERM);
  // After a death by SIGTERM the status is -1 too, but the pid is gone, so SIGKILL and the
  // blocking wait are left for a program that ignored the request for 5 s.
  if (waitStatus(pid, 5s) == -1 && ::kill(pid, 0) == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  std::erase(running_, pid);
}

int Road::run(const fs::path& program, std::vector<std::string> arguments, std::string* output) {
  // Runs made while the same number of programs is running reuse one file name; each truncates the
  // file and reads it back before returning.
  const fs::path out = root_ / ("run-" + std::to_string(running_.size()) + ".out");
  const pid_t pid = spawn(program, arguments, {}, out);
  if (pid < 0) return -1;
  const int status = waitStatus(pid, 30s);
  if (status == -1) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  if (output) *output = readFile(out);
  return status;
}

void Road::startAgent() {
  if (start(agentProgram()) < 0) throw std::runtime_error("cannot start the agent");
  waitForAgent();
}

bool Road::ownAgentListens() const {
  // Any process running this road's agent program (started here or by the app) that listens on
  // the road's port.
  std::error_code error;
  const fs::path program = fs::weakly_canonical(agentProgram(), error);
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    std::error_code linkError;
    // The program is compared first, so stoi sees only names whose exe matched; entries such as
    // "self" lead to the test process and never get that far.
    if (fs::read_symlink(entry.path() / "exe", linkError) == program &&
        agent::testing::listensOn(static_cast<pid_t>(std::stoi(entry.path().filename().string())), agentPort_)) {
      return true;
    }
  }
  return false;
}

void Road::waitForAgent() {
  // The road's own agent, found by its process: another agent that answers on the port is not it.
  const bool listening = waitFor(
      [&] {
        if (!ownAgentListens()) return false;
        httplib::Client client("127.0.0.1", agentPort_);
        // Any HTTP response counts, whatever its status; only a failed connection or exchange
        // gives false and another try.
        return static_cast<bool>(client.Options("/", {{"Origin", pageOrigin()}}));
      },
      20s);
  if (!listening) throw std::runtime_error("the road's agent does not listen on its port");
}

void Road::startApp(const std::function<bool()>& ready, const std::map<std::string, std::string>& environment) {
  if (start(appProgram(), {}, environment) < 0) throw std::runtime_error("cannot start the app");
  if (!waitFor(ready, 30s)) throw std::runtime_error("the app did not get ready");
}

std::string Road::serveDemoPage(bool allowedOrigin, const std::string& handle, const std::string& redirectUri) {
  DemoPageOptions options{agentBase(), redirectUri, handle};
  // The held port must be free before the server can bind to it. Without an allowed origin the
  // server gets 0 instead, and its real port is read back for the URL.
  if (allowedOrigin) heldPagePort_.reset();
  auto server = DemoPageServer::start(options, allowedOrigin ? pagePort_ : 0);
  if (!server) throw std::runtime_error(server.error());
  const std::string url = "http://127.0.0.1:" + std::to_string((*server)->port()) + "/";
  pages_.push_back(std::move(*server));
  return url;
}

const DemoPageServer& Road::pageServer(const std::string& url) const {
  const std::string origin = originOf(url);
  const auto server = std::ranges::find_if(pages_, [&](const auto& page) {
    return origin == "http://127.0.0.1:" + std::to_string(page->port());
  });
  if (server == pages_.end()) throw std::runtime_error("no page of this road is served at " + url);
  return **server;
}

PageResult Road::load(const std::string& url, const fs::path& screenshot) {
  // The counter gives each load a fresh profile folder, browser-0, then browser-1, so no cookies
  // or cache carry over.
  return loadPage(pageServer(url), url, root_ / ("browser-" + std::to_string(loads_++)), screenshot,
                  [this] { return agentLog(); });
}

}  // namespace e2e::testing
