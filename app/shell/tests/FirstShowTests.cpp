// The whole app's first show while the logos of its profiles are on their way. Each app starts
// with four profiles whose logos come from a server of the test's own on 127.0.0.1: a PNG and a
// JPEG (each answered after a pause that differs from one request to the next, so that they land
// before, during or after the window's first paint), data that is no image, and an address that
// answers 404. The app fetches all four at once on its global queue while its main window comes up
// on a virtual X server with a real window manager (openbox). Each app runs from a folder of its
// own (the program linked in, its own Info.plist with a bundle identifier of its own, its own XDG
// folders) on the test's session bus, and records through its test hooks each logo it paints.
// Every other app carries the bundles' typeface beside it, as an installed bundle does; the others
// draw with the fallback font, as the program in its build folder does.
//
// Every app must paint both images, keep the placeholder for the other two, stay up until the test
// ends it, and end by that signal with no sanitizer report, no heap check of the C library and no
// crash marker. The apps start in parallel batches.
//
// By hand, for a longer hunt: CORVANE_FIRST_SHOW_STARTS (default 20) and CORVANE_FIRST_SHOW_BATCH
// (default 10) set the number of starts and how many run at once, and CORVANE_FIRST_SHOW_APP runs
// another build of the program (a release or ThreadSanitizer build with the test hooks), and
// CORVANE_FIRST_SHOW_WRAPPER runs each app under a program given by its path, which then runs the
// app (e.g. a script that starts valgrind); the test's environment (MALLOC_CHECK_, TSAN_OPTIONS,
// ...) reaches the apps.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <QBuffer>
#include <QCoreApplication>
#include <QImage>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <httplib.h>

#include "WholeApp.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace app::shell::testing;

std::string percentEncoded(const std::string& text) {
  std::string out;
  for (const unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

std::string encodedImage(const char* format, int width, int height) {
  QImage image(width, height, QImage::Format_RGB32);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) image.setPixel(x, y, qRgb(40 + x * 2, 200 - y, 90));
  }
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, format);
  return bytes.toStdString();
}

constexpr const char* kLogos[] = {"good.png", "bad.png", "good.jpg", "missing.png"};

bool keepFolders() { return std::getenv("CORVANE_FIRST_SHOW_KEEP") != nullptr; }

const fs::path kProgram = programOr("CORVANE_FIRST_SHOW_APP", CORVANE_APP_PROGRAM);

// The logos' server on 127.0.0.1: the two images after a pause that changes with every request
// (0 to 690 ms), the other two at once. It counts the requests for each logo.
class LogoServer {
 public:
  LogoServer() : png_(encodedImage("PNG", 96, 64)), jpeg_(encodedImage("JPEG", 80, 120)) {
    // Every app asks for its four logos at once: enough threads that a pause never holds up
    // another answer.
    server_.new_task_queue = [] { return new httplib::ThreadPool(64); };
    int listening = -1;
    server_.set_socket_options([&listening](int socket) {
      int yes = 1;
      ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
      listening = socket;
    });
    serveImage("/logos/good.png", png_, "image/png");
    serveImage("/logos/good.jpg", jpeg_, "image/jpeg");
    server_.Get("/logos/bad.png", [this](const httplib::Request& request, httplib::Response& response) {
      count(request.path);
      response.set_content("this is no image, whatever its name says", "image/png");
    });
    server_.Get("/logos/missing.png", [this](const httplib::Request& request, httplib::Response& response) {
      count(request.path);
      response.status = 404;
      response.set_content("not found", "text/plain");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    // The library listens with a backlog of 5, and a batch of apps opens forty connections at
    // once: on a busy machine the others would wait for their SYN to be sent again.
    if (listening >= 0) ::listen(listening, SOMAXCONN);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~LogoServer() {
    server_.stop();
    thread_.join();
  }

  std::string url(const std::string& name) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/logos/" + name;
  }
  std::size_t requestsFor(const std::string& name) const {
    std::lock_guard lock(mutex_);
    const auto found = requests_.find("/logos/" + name);
    return found == requests_.end() ? 0 : found->second;
  }

 private:
  void count(const std::string& path) {
    std::lock_guard lock(mutex_);
    ++requests_[path];
  }
  void serveImage(const std::string& path, const std::string& body, const char* type) {
    server_.Get(path, [this, &body, type](const httplib::Request& request, httplib::Response& response) {
      count(request.path);
      const int turn = served_.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(turn * 97 % 700));
      response.set_content(body, type);
    });
  }

  std::string png_, jpeg_;
  std::atomic<int> served_{0};
  mutable std::mutex mutex_;
  std::map<std::string, std::size_t> requests_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// One app in a folder of its own, its data folder a copy of the seeded one.
class App : public Process {
 public:
  App(const fs::path& root, const fs::path& seededData, const std::string& name, bool withFonts)
      : root_(root / name) {
    catalog_ = plistValue(layOutAppFolder(root_, kProgram, name, environment_), "XCCONFIG_CATALOG_FOLDER_NAME_MACOS");
    if (withFonts && !std::string_view(CORVANE_FIRST_SHOW_FONTS).empty()) {
      fs::create_directories(root_ / "Contents" / "Resources");
      fs::create_directory_symlink(CORVANE_FIRST_SHOW_FONTS, root_ / "Contents" / "Resources" / "Fonts");
    }
    copied_ = runToEnd("cp", {"-a", (seededData / ".").string(), (root_ / "data").string()}, {}, root_ / "cp.out") == "exit 0";
    environment_["HOME"] = root_.string();
    environment_["QT_QPA_PLATFORM"] = "xcb";
    environment_["CORVANE_TEST_SCRIPT"] = "images=" + (root_ / "images").string();
  }
  ~App() {
    kill();
    if (!keepFolders()) fs::remove_all(root_);
  }

  bool start() {
    if (!copied_) return false;
    const char* wrapper = std::getenv("CORVANE_FIRST_SHOW_WRAPPER");
    return wrapper != nullptr && *wrapper != '\0'
               ? Process::start(wrapper, {program().string()}, environment_, root_ / "app.out")
               : Process::start(program().string(), {}, environment_, root_ / "app.out");
  }
  // The logos painted: one "address<TAB>width x height" line each.
  std::string painted() const { return readFile(root_ / "images"); }
  std::string output() const { return readFile(root_ / "app.out"); }
  fs::path crashMarker() const { return root_ / "state" / catalog_ / "reports" / "crash.marker"; }

 private:
  fs::path program() const { return root_ / "Corvane"; }

  fs::path root_;
  std::map<std::string, std::string> environment_;
  std::string catalog_;
  bool copied_ = false;
};

class FirstShowTest : public WholeAppSuite {
 protected:
  static void SetUpTestSuite() {
    startDesktop(fs::path(CORVANE_FIRST_SHOW_WORK) / std::to_string(::getpid()));
    if (!skipped_.empty()) return;
    server_ = new LogoServer;
    seedProfiles();
  }
  static void TearDownTestSuite() {
    stopDesktop(keepFolders());
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    WholeAppSuite::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(seeded_) << seedOutput_;
  }

  // One data folder with the four profiles, registered by nexalctl, copied into every app's.
  static void seedProfiles() {
    const std::string plist = readFile(kProgram.parent_path() / "Contents" / "Info.plist");
    const std::string catalog = plistValue(plist, "XCCONFIG_CATALOG_FOLDER_NAME_MACOS");
    const fs::path data = work_ / "seeded";
    fs::create_directories(data);
    fs::permissions(data, fs::perms::owner_all, fs::perm_options::replace);
    const fs::path store = data / catalog / (catalog + "-rust.db");
    seeded_ = true;
    int n = 0;
    for (const char* logo : kLogos) {
      ++n;
      const std::string url = "corvane://register?token=first" + std::to_string(n) + "&handle=profile" +
                              std::to_string(n) + "&name=Profile%20" + std::to_string(n) +
                              "&logo=" + percentEncoded(server_->url(logo));
      const std::string status = runToEnd(NEXALCTL, {"--store", store.string(), "--yes", "register", url},
                                  {{"XDG_DATA_HOME", data.string()}, {"HOME", work_.string()}}, work_ / "seed.out");
      seeded_ = seeded_ && status == "exit 0";
    }
    seedOutput_ = readFile(work_ / "seed.out");
  }

  static inline LogoServer* server_ = nullptr;
  static inline bool seeded_ = false;
  static inline std::string seedOutput_;
};

TEST_F(FirstShowTest, LogosFetchedDuringTheFirstShowReachTheWindowWithoutHarm) {
  const int starts = setting("CORVANE_FIRST_SHOW_STARTS", 20);
  const int batch = setting("CORVANE_FIRST_SHOW_BATCH", 10);
  const std::string good[] = {server_->url("good.png") + "\t96x64", server_->url("good.jpg") + "\t80x120"};
  const std::string failed[] = {server_->url("bad.png"), server_->url("missing.png")};
  int clean = 0;
  for (int first = 0; first < starts; first += batch) {
    std::vector<std::unique_ptr<App>> apps;
    for (int i = first; i < std::min(first + batch, starts); ++i) {
      apps.push_back(std::make_unique<App>(work_, work_ / "seeded", "start" + std::to_string(i), i % 2 == 0));
      ASSERT_TRUE(apps.back()->start());
    }
    // Each app paints both images, unless it has ended first, and every app so far has asked for
    // each logo (the list makes a row's view once the row is in view, which on a busy machine
    // can come after the first rows have painted).
    const auto started = static_cast<std::size_t>(first) + apps.size();
    waitFor(
        [&] {
          return std::ranges::all_of(apps, [&](const auto& app) {
                   const std::string painted = app->painted();
                   return app->ended() || std::ranges::all_of(good, [&](const auto& line) {
                            return painted.find(line + "\n") != std::string::npos;
                          });
                 }) &&
                 std::ranges::all_of(kLogos, [&](const char* logo) {
                   return server_->requestsFor(logo) >= started ||
                          std::ranges::any_of(apps, [](const auto& app) { return app->ended(); });
                 });
        },
        180s);
    for (auto& app : apps) {
      // What is wrong with this start, if anything.
      std::string faults;
      const std::string painted = app->painted();
      if (app->ended()) faults += "it ended by itself\n";
      for (const auto& line : good) {
        if (painted.find(line + "\n") == std::string::npos) faults += "not painted: " + line + "\n";
      }
      for (const auto& url : failed) {
        if (painted.find(url + "\t") != std::string::npos) faults += url + " painted in place of the placeholder\n";
      }
      const auto status = app->endBy(SIGTERM, 30s);
      const std::string output = app->output();
      faults += faultsAtEnd(status, SIGTERM, app->crashMarker(), output);
      EXPECT_EQ(faults, "") << "painted:\n" << painted << "output:\n" << output;
      if (faults.empty()) ++clean;
    }
  }
  // Every app asked once for each logo: a failed one is not asked again while the app runs.
  for (const char* logo : kLogos) {
    EXPECT_EQ(server_->requestsFor(logo), static_cast<std::size_t>(starts)) << logo;
  }
  std::printf("%d of %d starts clean\n", clean, starts);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // The images the server hands out are encoded here.
  QCoreApplication application(argc, argv);
  return RUN_ALL_TESTS();
}
