// The whole app, the Corvane program as the build makes it, on a virtual X server with a real
// window manager (openbox) and a panel of the test's own across the top of the screen: where the
// main window's first show puts its frame, what keys typed into the main window reach while a
// sign-in waits at the consent prompt, and how the app ends when it is asked to quit with its
// window up after a toast. Each app runs from a folder of its own (the program linked in, its own
// Info.plist with a bundle identifier of its own, its own XDG folders) on the test's session bus.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QImage>
#include <QRect>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#define ZX_USE_UTF8 1
#include <ZXing/ReadBarcode.h>

#include "WholeApp.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace app::shell::testing;

constexpr int kPanelHeight = 40;  // the rows the test's panel keeps for itself, in device pixels

// The test's own connection to the X server: the panel window, and what it reads back of the
// window manager's placement.
class XServer {
 public:
  bool connect() {
    connection_ = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(connection_)) return false;
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
    return screen_ != nullptr;
  }
  ~XServer() {
    if (connection_ != nullptr) xcb_disconnect(connection_);
  }

  xcb_window_t root() const { return screen_->root; }
  QRect screenRect() const { return QRect(0, 0, screen_->width_in_pixels, screen_->height_in_pixels); }

  xcb_atom_t atom(const char* name) {
    const auto found = atoms_.find(name);
    if (found != atoms_.end()) return found->second;
    auto* reply = xcb_intern_atom_reply(connection_, xcb_intern_atom(connection_, 0, std::strlen(name), name), nullptr);
    const xcb_atom_t value = reply != nullptr ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    atoms_[name] = value;
    return value;
  }

  std::vector<std::uint32_t> numbers(xcb_window_t window, const char* property) {
    return propertyNumbers(connection_, window, atom(property));
  }

  std::string text(xcb_window_t window, const char* property) {
    auto* reply = xcb_get_property_reply(
        connection_, xcb_get_property(connection_, 0, window, atom(property), XCB_GET_PROPERTY_TYPE_ANY, 0, 1024),
        nullptr);
    std::string value;
    if (reply != nullptr && reply->format == 8) {
      value.assign(static_cast<const char*>(xcb_get_property_value(reply)), xcb_get_property_value_length(reply));
    }
    std::free(reply);
    return value;
  }

  bool viewable(xcb_window_t window) {
    auto* reply = xcb_get_window_attributes_reply(connection_, xcb_get_window_attributes(connection_, window), nullptr);
    const bool shown = reply != nullptr && reply->map_state == XCB_MAP_STATE_VIEWABLE;
    std::free(reply);
    return shown;
  }

  // The managed normal window of process `pid` titled `title`, when the window manager lists one.
  // The toast and the status item are utility windows of the same title: they never count.
  std::optional<xcb_window_t> clientOf(pid_t pid, const std::string& title) {
    const xcb_atom_t normal = atom("_NET_WM_WINDOW_TYPE_NORMAL");
    for (const std::uint32_t window : numbers(root(), "_NET_CLIENT_LIST")) {
      const auto owner = numbers(window, "_NET_WM_PID");
      const auto type = numbers(window, "_NET_WM_WINDOW_TYPE");
      if (owner.size() == 1 && static_cast<pid_t>(owner[0]) == pid && text(window, "_NET_WM_NAME") == title &&
          (type.empty() || type[0] == normal)) {
        return window;
      }
    }
    return std::nullopt;
  }

  // The managed windows of process `pid`.
  std::vector<xcb_window_t> clientsOf(pid_t pid) {
    std::vector<xcb_window_t> windows;
    for (const std::uint32_t window : numbers(root(), "_NET_CLIENT_LIST")) {
      const auto owner = numbers(window, "_NET_WM_PID");
      if (owner.size() == 1 && static_cast<pid_t>(owner[0]) == pid) windows.push_back(window);
    }
    return windows;
  }

  // The window the window manager has made the active one.
  std::optional<xcb_window_t> activeWindow() {
    const auto active = numbers(root(), "_NET_ACTIVE_WINDOW");
    if (active.size() != 1 || active[0] == XCB_WINDOW_NONE) return std::nullopt;
    return active[0];
  }

  // Whether the keyboard's focus lies in `window` (on it or on a window inside it): where the X
  // server sends the keys typed now.
  bool hasInputFocus(xcb_window_t window) {
    auto* reply = xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr);
    xcb_window_t current = reply != nullptr ? reply->focus : xcb_window_t{XCB_WINDOW_NONE};
    std::free(reply);
    while (current != XCB_WINDOW_NONE && current != XCB_INPUT_FOCUS_POINTER_ROOT && current != root()) {
      if (current == window) return true;
      auto* tree = xcb_query_tree_reply(connection_, xcb_query_tree(connection_, current), nullptr);
      if (tree == nullptr) return false;
      current = tree->parent;
      std::free(tree);
    }
    return false;
  }

  // Where the X server sends the keys typed now, for a failure message: the focus window and the
  // managed window around it.
  std::string describeFocus() {
    auto* reply = xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr);
    const xcb_window_t focus = reply != nullptr ? reply->focus : xcb_window_t{XCB_WINDOW_NONE};
    std::free(reply);
    if (focus == XCB_WINDOW_NONE) return "none";
    if (focus == XCB_INPUT_FOCUS_POINTER_ROOT) return "pointer root";
    if (focus == root()) return "the root window";
    const auto managed = numbers(root(), "_NET_CLIENT_LIST");
    for (xcb_window_t current = focus; current != XCB_WINDOW_NONE && current != root();) {
      if (std::find(managed.begin(), managed.end(), current) != managed.end()) {
        return std::to_string(focus) + " in " + std::to_string(current) + ": " + describe(current);
      }
      auto* tree = xcb_query_tree_reply(connection_, xcb_query_tree(connection_, current), nullptr);
      if (tree == nullptr) break;
      current = tree->parent;
      std::free(tree);
    }
    return std::to_string(focus) + " (in no managed window)";
  }

  // The outermost window around `window` (the window manager's frame), on the root's coordinates.
  std::optional<QRect> frameOf(xcb_window_t window) {
    xcb_window_t current = window;
    while (true) {
      auto* tree = xcb_query_tree_reply(connection_, xcb_query_tree(connection_, current), nullptr);
      if (tree == nullptr) return std::nullopt;
      const xcb_window_t parent = tree->parent;
      std::free(tree);
      if (parent == root() || parent == XCB_WINDOW_NONE) break;
      current = parent;
    }
    auto* geometry = xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, current), nullptr);
    if (geometry == nullptr) return std::nullopt;
    const int border = geometry->border_width;
    const QRect frame(geometry->x, geometry->y, geometry->width + 2 * border, geometry->height + 2 * border);
    std::free(geometry);
    return frame;
  }

  // A dock window across the top of the screen that keeps its rows for itself, as a desktop's
  // top panel does.
  void reserveTop(int height) {
    const xcb_window_t panel = xcb_generate_id(connection_);
    const std::uint32_t values[] = {screen_->black_pixel};
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, panel, root(), 0, 0, screen_->width_in_pixels, height, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual, XCB_CW_BACK_PIXEL, values);
    const xcb_atom_t dock = atom("_NET_WM_WINDOW_TYPE_DOCK");
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, panel, atom("_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM, 32, 1,
                        &dock);
    const std::uint32_t strut[] = {0, 0, static_cast<std::uint32_t>(height), 0, 0, 0, 0, 0,
                                   0, static_cast<std::uint32_t>(screen_->width_in_pixels - 1), 0, 0};
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, panel, atom("_NET_WM_STRUT_PARTIAL"), XCB_ATOM_CARDINAL,
                        32, 12, strut);
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, panel, atom("_NET_WM_STRUT"), XCB_ATOM_CARDINAL, 32, 4,
                        strut);
    // Where it asked to be: the screen's top edge (WM_NORMAL_HINTS with the user-given position).
    std::uint32_t hints[18] = {1 | 4, 0, 0, screen_->width_in_pixels, static_cast<std::uint32_t>(height)};
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, panel, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS,
                        32, 18, hints);
    panel_ = panel;
  }
  // Maps the panel; mapped while the window manager still starts, it may go unmanaged: mapped again then.
  void showPanel(bool again) {
    if (again) xcb_unmap_window(connection_, panel_);
    xcb_map_window(connection_, panel_);
    xcb_flush(connection_);
  }

  // What a failure message says of a window: its process, title, map state and window-manager state.
  std::string describe(xcb_window_t window) {
    std::string text;
    const auto owner = numbers(window, "_NET_WM_PID");
    text += "pid " + (owner.empty() ? std::string("?") : std::to_string(owner[0]));
    text += ", \"" + this->text(window, "_NET_WM_NAME") + "\"";
    text += viewable(window) ? ", viewable" : ", not viewable";
    for (const std::uint32_t state : numbers(window, "_NET_WM_STATE")) {
      auto* reply = xcb_get_atom_name_reply(connection_, xcb_get_atom_name(connection_, state), nullptr);
      if (reply != nullptr) text += ", " + std::string(xcb_get_atom_name_name(reply), xcb_get_atom_name_name_length(reply));
      std::free(reply);
    }
    const auto type = numbers(window, "_NET_WM_WINDOW_TYPE");
    if (!type.empty()) {
      auto* reply = xcb_get_atom_name_reply(connection_, xcb_get_atom_name(connection_, type[0]), nullptr);
      if (reply != nullptr) text += ", type " + std::string(xcb_get_atom_name_name(reply), xcb_get_atom_name_name_length(reply));
      std::free(reply);
    }
    return text;
  }

  // Asks the window manager to make `window` the active window, as a pager or taskbar would.
  void activate(xcb_window_t window) {
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = atom("_NET_ACTIVE_WINDOW");
    event.data.data32[0] = 2;  // from a pager
    event.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(connection_, 0, root(), XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                   reinterpret_cast<const char*>(&event));
    xcb_flush(connection_);
  }

  QImage grabScreen() {
    const QRect area = screenRect();
    auto* reply = xcb_get_image_reply(connection_,
                                      xcb_get_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, root(), 0, 0,
                                                    area.width(), area.height(), ~0u),
                                      nullptr);
    QImage picture;
    if (reply != nullptr && reply->depth == 24) {
      picture = QImage(xcb_get_image_data(reply), area.width(), area.height(), QImage::Format_RGB32).copy();
    }
    std::free(reply);
    return picture;
  }

 private:
  xcb_connection_t* connection_ = nullptr;
  xcb_screen_t* screen_ = nullptr;
  xcb_window_t panel_ = XCB_WINDOW_NONE;
  std::map<std::string, xcb_atom_t> atoms_;
};

// One app: the program linked into a folder of its own beside its own Info.plist (a bundle
// identifier of its own, so that several run side by side on one bus: `name` becomes its last
// part, letters and digits only) and its own XDG folders.
class App {
 public:
  App(const std::string& name, std::map<std::string, std::string> environment) : root_(work() / name) {
    const std::string plist = layOutAppFolder(root_, CORVANE_APP_PROGRAM, name, environment);
    identifier_ = plistValue(plist, "XCCONFIG_PRODUCT_BUNDLE_IDENTIFIER_MACOS");
    title_ = plistValue(plist, "XCCONFIG_PRODUCT_DISPLAY_NAME");
    scheme_ = plistValue(plist, "XCCONFIG_URL_SCHEME");
    catalog_ = plistValue(plist, "XCCONFIG_CATALOG_FOLDER_NAME_MACOS");
    environment["QT_QPA_PLATFORM"] = "xcb";
    // A script the test gives keeps its words; the toasts are always written down.
    const auto script = environment.find("CORVANE_TEST_SCRIPT");
    const std::string given = script != environment.end() ? script->second + "," : std::string();
    environment["CORVANE_TEST_SCRIPT"] = given + "toasts=" + (root_ / "toasts").string();
    environment_ = std::move(environment);
  }
  ~App() {
    if (pid_ > 0 && !ended_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (std::getenv("CORVANE_DESKTOP_KEEP") == nullptr) fs::remove_all(root_);
  }

  // More words for the test hooks, ahead of those the app has.
  void addToScript(const std::string& words) {
    environment_["CORVANE_TEST_SCRIPT"] = words + "," + environment_["CORVANE_TEST_SCRIPT"];
  }
  // A program of the test's own on the app's PATH, ahead of the system's: the app finds it first
  // among the programs it starts.
  void putOnPath(const std::string& name, const std::string& script) {
    fs::create_directories(root_ / "bin");
    std::ofstream(root_ / "bin" / name) << script;
    fs::permissions(root_ / "bin" / name, fs::perms::owner_all, fs::perm_options::replace);
    const char* path = std::getenv("PATH");
    environment_["PATH"] = (root_ / "bin").string() + ":" + (path != nullptr ? path : "/usr/bin:/bin");
  }
  // Dark desktop colours, from a colour scheme as a KDE desktop keeps it (Qt reads it unaided).
  void useDarkColours() {
    std::ofstream(root_ / "config" / "kdeglobals") << R"([Colors:Button]
BackgroundNormal=49,54,59
ForegroundNormal=239,240,241
[Colors:Selection]
BackgroundNormal=61,174,233
ForegroundNormal=252,252,252
[Colors:View]
BackgroundNormal=35,38,41
ForegroundNormal=239,240,241
[Colors:Window]
BackgroundNormal=49,54,59
ForegroundNormal=239,240,241
)";
    environment_["XDG_CURRENT_DESKTOP"] = "KDE";
    environment_["KDE_SESSION_VERSION"] = "5";
  }
  // Runs another program of ours to its end with the app's folders: how it ended, and its output.
  std::string runTool(const std::string& tool, const std::vector<std::string>& arguments, std::string* output) {
    const fs::path out = root_ / "tool.out";
    fs::remove(out);
    const std::string ended = runToEnd(tool, arguments, environment_, out, 60s);
    if (output != nullptr) *output = readFile(out);
    return ended;
  }

  bool start(const std::vector<std::string>& arguments) {
    pid_ = spawn(program().string(), arguments, environment_, root_ / "app.out");
    return pid_ > 0;
  }
  // A second start of the program, which hands its arguments to the running app and ends.
  std::string handOver(const std::vector<std::string>& arguments) {
    return runToEnd(program().string(), arguments, environment_, root_ / "second.out", 60s);
  }
  bool ownsItsName() const {
    return QDBusConnection::sessionBus().interface()->isServiceRegistered(QString::fromStdString(identifier_)).value();
  }
  bool toastShown() const { return !readFile(root_ / "toasts").empty(); }
  std::optional<int> end(std::chrono::milliseconds limit) {
    auto status = waitStatus(pid_, limit);
    ended_ = status.has_value();
    return status;
  }

  pid_t pid() const { return pid_; }
  const std::string& identifier() const { return identifier_; }
  const std::string& title() const { return title_; }
  std::string signInThatFails() const {
    // No profile is stored: the core answers "notFound", and the app shows its error toast.
    return scheme_ + "://self-issue?nonce=n0nce&redirect_uri=https%3A%2F%2Fsite.example%2Fdone";
  }
  std::string scheme() const { return scheme_; }
  fs::path folder() const { return root_; }
  // The store of the app's credential core.
  fs::path storePath() const { return root_ / "data" / catalog_ / (catalog_ + "-rust.db"); }
  fs::path crashMarker() const { return root_ / "state" / catalog_ / "reports" / "crash.marker"; }
  std::string output() const { return readFile(root_ / "app.out"); }
  std::string toasts() const { return readFile(root_ / "toasts"); }
  std::string log() const { return readFile(root_ / "state" / catalog_ / "log" / "app.log"); }

 private:
  static fs::path work() { return fs::path(CORVANE_DESKTOP_WORK) / std::to_string(::getpid()); }
  fs::path program() const { return root_ / "Corvane"; }

  fs::path root_;
  std::map<std::string, std::string> environment_;
  std::string identifier_, title_, scheme_, catalog_;
  pid_t pid_ = -1;
  bool ended_ = false;
};

// Where the keyboard's focus went, one move a line, as the focus hook writes it down.
struct FocusMove {
  std::string kind, text;
  QRect place;
};

std::vector<FocusMove> focusMoves(const fs::path& file) {
  std::vector<FocusMove> moves;
  std::istringstream lines(readFile(file));
  std::string line;
  while (std::getline(lines, line)) {
    FocusMove move;
    std::istringstream fields(line);
    std::string place;
    std::getline(fields, move.kind, '\t');
    std::getline(fields, move.text, '\t');
    std::getline(fields, place, '\t');
    int x = 0, y = 0, w = 0, h = 0;
    if (std::sscanf(place.c_str(), "%d,%d,%d,%d", &x, &y, &w, &h) == 4) move.place = QRect(x, y, w, h);
    moves.push_back(move);
  }
  return moves;
}

// The focus moves as a failure message shows them: kind, text and top-left corner, a move a line.
std::string trailWithPlaces(const fs::path& file) {
  std::string trail;
  for (const auto& move : focusMoves(file)) {
    trail += move.kind + " \"" + move.text + "\" " + std::to_string(move.place.x()) + "," +
             std::to_string(move.place.y()) + "\n";
  }
  return trail;
}

// How many times `what` stands in `text` (a log, the toasts shown).
std::size_t timesIn(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

class DesktopTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const char* path = std::getenv("PATH");
    std::string found;
    std::stringstream folders(path != nullptr ? path : "");
    for (std::string folder; std::getline(folders, folder, ':');) {
      if (!folder.empty() && ::access((fs::path(folder) / "openbox").c_str(), X_OK) == 0) found = folder;
    }
    if (found.empty()) {
      skipped_ = "openbox is not installed (bash scripts/setup installs it): no window manager to place the window";
      return;
    }
    x_ = new XServer;
    if (!x_->connect()) {
      skipped_ = "no X server: run under xvfb-run";
      return;
    }
    const fs::path home = fs::path(CORVANE_DESKTOP_WORK) / (std::to_string(::getpid()) + "-openbox");
    fs::create_directories(home);
    openbox_ = spawn("openbox", {"--sm-disable"},
                     {{"XDG_CONFIG_HOME", (home / "config").string()}, {"XDG_CACHE_HOME", (home / "cache").string()}},
                     home / "openbox.out");
    ASSERT_GT(openbox_, 0);
    ASSERT_TRUE(waitFor([] { return !x_->numbers(x_->root(), "_NET_SUPPORTING_WM_CHECK").empty(); }, 10s))
        << "openbox did not start";
    x_->reserveTop(kPanelHeight);
    bool reserved = false;
    for (int attempt = 0; attempt < 10 && !reserved; ++attempt) {
      x_->showPanel(attempt > 0);
      reserved = waitFor(
          [] {
            const auto area = x_->numbers(x_->root(), "_NET_WORKAREA");
            return area.size() >= 4 && area[1] == static_cast<std::uint32_t>(kPanelHeight);
          },
          1s);
    }
    ASSERT_TRUE(reserved) << "the window manager did not take the panel's rows off the work area";
    ready_ = true;
  }
  static void TearDownTestSuite() {
    if (openbox_ > 0) {
      ::kill(openbox_, SIGTERM);
      ::waitpid(openbox_, nullptr, 0);
    }
    delete x_;
    x_ = nullptr;
  }
  void SetUp() override {
    if (!skipped_.empty()) GTEST_SKIP() << skipped_;
    ASSERT_TRUE(ready_) << "the desktop did not come up";
  }

  // The app's main window once the window manager shows it.
  static std::optional<xcb_window_t> mainWindow(const App& app, std::chrono::milliseconds limit = 60s) {
    std::optional<xcb_window_t> window;
    waitFor(
        [&] {
          window = x_->clientOf(app.pid(), app.title());
          return window && x_->viewable(*window);
        },
        limit);
    return window;
  }

  static std::string describeActive() {
    const auto active = x_->activeWindow();
    return active ? std::to_string(*active) + ": " + x_->describe(*active) : std::string("none");
  }

  // The time now as the app's log writes it (UTC, to the millisecond), to set the test's steps
  // beside the app's lines.
  static std::string utcNow() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm parts{};
    ::gmtime_r(&seconds, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%H:%M:%S", &parts);
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    char withMillis[40];
    std::snprintf(withMillis, sizeof withMillis, "%s.%03d", text, static_cast<int>(millis));
    return withMillis;
  }

  // Makes `window` the active window with the keyboard's focus: asks the window manager, and asks
  // again each second (a request that comes while it is busy may go unheeded), until it is so or
  // `limit` has passed.
  static bool activate(xcb_window_t window, std::chrono::milliseconds limit = 60s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    const auto ready = [window] { return x_->activeWindow() == window && x_->hasInputFocus(window); };
    do {
      x_->activate(window);
      if (waitFor(ready, 1s)) return true;
    } while (std::chrono::steady_clock::now() < until);
    return false;
  }

  // Whether the window manager's active window and the keyboard's focus have stayed on one window
  // for a second together within `limit`: the window manager has done moving the focus.
  static bool settled(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    std::optional<xcb_window_t> held;
    auto since = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < until) {
      auto active = x_->activeWindow();
      if (active && !x_->hasInputFocus(*active)) active.reset();
      const auto now = std::chrono::steady_clock::now();
      if (active != held) {
        held = active;
        since = now;
      } else if (held && now - since >= 1s) {
        return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // What the keys typed into a window do to it: keep it, close it, or open another window over it
  // (which then takes the focus).
  enum class Keys { keepIt, closeIt, openAnother };

  // Types `keys` (xdotool's key names) into `window` and nowhere else: they go once it is the
  // active window with the keyboard's focus. Keys that keep the window leave it the focus; keys
  // that close it are followed, by the clock, until it is unmapped (or gone with its app): an app
  // that ends or a window that closes may let go of the focus first, so the focus says nothing.
  static ::testing::AssertionResult typeInto(xcb_window_t window, const std::vector<std::string>& keys,
                                             Keys then = Keys::keepIt) {
    if (!activate(window)) {
      return ::testing::AssertionFailure() << "the window manager did not activate " << window << " ("
                                           << x_->describe(window) << "); the active window is " << describeActive()
                                           << ", the keyboard's focus " << x_->describeFocus();
    }
    std::vector<std::string> arguments{"key", "--clearmodifiers"};
    arguments.insert(arguments.end(), keys.begin(), keys.end());
    const std::string typedAt = utcNow();
    if (auto typed = xdotool(arguments); !typed) return typed;
    if (then == Keys::openAnother) return ::testing::AssertionSuccess();
    if (then == Keys::closeIt) {
      if (waitFor([window] { return !x_->viewable(window); }, 30s)) return ::testing::AssertionSuccess();
      return ::testing::AssertionFailure() << "the keys did not close " << window << " (" << x_->describe(window)
                                           << ") within 30 s of the keys (typed at " << typedAt
                                           << " UTC); the active window is " << describeActive()
                                           << ", the keyboard's focus " << x_->describeFocus();
    }
    if (!x_->hasInputFocus(window) && x_->viewable(window)) {
      return ::testing::AssertionFailure() << "the focus left " << window
                                           << " while the keys went; the active window is " << describeActive()
                                           << ", the keyboard's focus " << x_->describeFocus();
    }
    return ::testing::AssertionSuccess();
  }

  // One Tab into `main`, once the focus hook has written down where it went in `focus`; false when
  // it went nowhere.
  static bool tabOnce(xcb_window_t main, const fs::path& focus) {
    const std::size_t before = focusMoves(focus).size();
    return typeInto(main, {"Tab"}) && waitFor([&] { return focusMoves(focus).size() > before; }, 10s);
  }
  // Tabs in `main` until the control titled `text` has the keys (at most 30 Tabs).
  static bool tabTo(xcb_window_t main, const fs::path& focus, const std::string& text) {
    for (int n = 0; n < 30; ++n) {
      const auto moves = focusMoves(focus);
      if (!moves.empty() && moves.back().text == text) return true;
      if (!tabOnce(main, focus)) return false;
    }
    return false;
  }
  // A click of the first mouse button at `at`, in root coordinates or in `window`'s own.
  static ::testing::AssertionResult clickAt(const QPoint& at, std::optional<xcb_window_t> window = std::nullopt) {
    std::vector<std::string> arguments{"mousemove"};
    if (window) arguments.insert(arguments.end(), {"--window", std::to_string(*window)});
    arguments.insert(arguments.end(), {std::to_string(at.x()), std::to_string(at.y()), "click", "1"});
    return xdotool(arguments);
  }
  // The last viewable window of `pid` that is not among `before`, when there is one.
  static std::optional<xcb_window_t> newWindowOf(pid_t pid, const std::vector<xcb_window_t>& before) {
    std::optional<xcb_window_t> found;
    for (const xcb_window_t window : x_->clientsOf(pid)) {
      const bool isNew = std::find(before.begin(), before.end(), window) == before.end();
      if (isNew && x_->viewable(window)) found = window;
    }
    return found;
  }
  // Runs xdotool with `arguments` to its end (30 s at most).
  static ::testing::AssertionResult xdotool(const std::vector<std::string>& arguments) {
    const pid_t running = spawn("xdotool", arguments, {}, fs::path(CORVANE_DESKTOP_WORK) / "xdotool.out");
    if (running <= 0) return ::testing::AssertionFailure() << "xdotool did not start";
    if (!waitStatus(running, 30s)) {
      ::kill(running, SIGKILL);
      ::waitpid(running, nullptr, 0);
      return ::testing::AssertionFailure() << "xdotool did not end";
    }
    return ::testing::AssertionSuccess();
  }

  // Hands `arguments` to the running app by a second start until the app has taken a request: it
  // takes them once it observes them, a moment after it owns its name, and refuses (and logs)
  // what comes before.
  static void handOverUntilTaken(App& app, const std::vector<std::string>& arguments) {
    const auto taken = [&] { return app.log().find("handleURLFromDistributedNotification") != std::string::npos; };
    for (int attempt = 0; attempt < 20 && !taken(); ++attempt) {
      app.handOver(arguments);
      waitFor(taken, 2s);
    }
    ASSERT_TRUE(taken()) << app.output();
  }

  // Starts `app` (in dark colours when `dark`) with Ada and Bob stored, each with a login page,
  // every address it opens written down in its folder's "opened" instead of shown; `main` is its
  // main window, once the list shows both.
  static void startWithAdaAndBob(App& app, bool dark, std::optional<xcb_window_t>& main) {
    app.putOnPath("xdg-open", "#!/bin/sh\necho \"$@\" >>'" + (app.folder() / "opened").string() + "'\n");
    if (dark) app.useDarkColours();
    for (const char* link : {"register?token=t1&handle=ada&name=Ada&login_uri=https://login.example.com/ada",
                             "register?token=t2&handle=bob&name=Bob&login_uri=https://login.example.com/bob"}) {
      std::string out;
      const std::string url = app.scheme() + "://" + link;
      ASSERT_EQ(app.runTool(NEXALCTL, {"--store", app.storePath().string(), "--yes", "register", url}, &out), "exit 0")
          << out;
    }
    ASSERT_TRUE(app.start({}));
    main = mainWindow(app);
    ASSERT_TRUE(main) << "the main window did not come up:\n" << app.output();
    const std::string listShown = R"(onDidGetProfiles(success([Profile(handle: "ada"), Profile(handle: "bob")])))";
    ASSERT_TRUE(waitFor([&] { return app.log().find(listShown) != std::string::npos; }, 60s)) << app.log();
  }

  static void saveScreen(const std::string& name) {
    const fs::path dir = std::getenv("CORVANE_SCREENSHOT_DIR") != nullptr ? fs::path(std::getenv("CORVANE_SCREENSHOT_DIR"))
                                                                          : fs::path(CORVANE_DESKTOP_SCREENS);
    fs::create_directories(dir);
    const QImage picture = x_->grabScreen();
    EXPECT_FALSE(picture.isNull());
    EXPECT_TRUE(picture.save(QString::fromStdString((dir / (name + ".png")).string())));
  }

  // Saves the screen once a slide that began at `began` is over: 400 ms later at the least, and
  // the screen unchanged over 200 ms (5 s at most).
  static void saveScreenWhenStill(const std::string& name, std::chrono::steady_clock::time_point began) {
    QImage still = x_->grabScreen();
    auto grabbed = std::chrono::steady_clock::now();
    waitFor(
        [&] {
          const auto now = std::chrono::steady_clock::now();
          if (now - began < 400ms || now - grabbed < 200ms) return false;
          const QImage next = x_->grabScreen();
          const bool same = next == still;
          still = next;
          grabbed = now;
          return same;
        },
        5s);
    saveScreen(name);
  }

  static inline XServer* x_ = nullptr;
  static inline pid_t openbox_ = -1;
  static inline std::string skipped_;
  static inline bool ready_ = false;
};

// Started as a person starts it (no argument), at the normal scale and at twice the scale (where
// the window is larger than the screen's free area): the frame, title bar included, lies inside the
// area the panel leaves, and stays where the window manager put it. Several apps start at once and
// their windows are watched together, each from its first show on: a window that jumps right after
// it is first exposed is seen jumping.
TEST_F(DesktopTest, TheFirstShowKeepsTheTitleBarBelowTheTopPanel) {
  const QRect screen = x_->screenRect();
  const QRect free = screen.adjusted(0, kPanelHeight, 0, 0);
  struct Shown {
    std::unique_ptr<App> app;
    std::optional<xcb_window_t> window;
    std::optional<QRect> frame;  // the first frame seen inside the free area
  };
  std::vector<Shown> shown;
  for (const char* scale : {"1", "1", "1", "2"}) {
    Shown one;
    one.app = std::make_unique<App>("firstshow" + std::to_string(shown.size()) + "x" + scale,
                                    std::map<std::string, std::string>{{"QT_SCALE_FACTOR", scale}});
    ASSERT_TRUE(one.app->start({}));
    shown.push_back(std::move(one));
  }
  waitFor(
      [&] {
        bool all = true;
        for (auto& one : shown) {
          if (one.frame) continue;
          all = false;
          if (!one.window) one.window = x_->clientOf(one.app->pid(), one.app->title());
          if (!one.window || !x_->viewable(*one.window)) continue;
          const auto frame = x_->frameOf(*one.window);
          if (frame && free.contains(*frame)) one.frame = frame;
        }
        return all;
      },
      60s);
  for (const auto& one : shown) {
    ASSERT_TRUE(one.window) << "the main window did not come up:\n" << one.app->output();
    const auto frame = x_->frameOf(*one.window);
    ASSERT_TRUE(frame);
    EXPECT_TRUE(one.frame) << "frame at " << frame->x() << "," << frame->y() << " " << frame->width() << "x"
                           << frame->height() << "; the panel ends at row " << kPanelHeight;
    // The window manager did draw a title bar: the test looks at a real frame.
    const auto extents = x_->numbers(*one.window, "_NET_FRAME_EXTENTS");
    ASSERT_EQ(extents.size(), 4u);
    EXPECT_GT(extents[2], 0u);
  }
  // Nothing moves them afterwards.
  std::this_thread::sleep_for(300ms);
  for (const auto& one : shown) {
    if (!one.frame) continue;
    const auto frame = x_->frameOf(*one.window);
    ASSERT_TRUE(frame);
    EXPECT_EQ(*frame, *one.frame) << "moved from " << one.frame->x() << "," << one.frame->y() << " to " << frame->x()
                                  << "," << frame->y();
  }
  saveScreen("desktop-first-show");
}

// A sign-in waits at the consent prompt, two profiles stored, the keys on the list's add button:
// the main window's grey overlay covers the list and the card. Tab typed into the main window one
// to eight times, then Space, and a last Return reach nothing under it: no page opens, no add
// flow, export, posture screen or delete alert comes, and both profiles remain. The prompt, once
// clicked, answers by keyboard (Tab to Decline, Space); when the overlay goes, the keys are back
// on the add button (Space opens the add flow). In light and in dark colours.
TEST_F(DesktopTest, KeysUnderTheSigningOverlayReachNothing) {
  for (const bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    App app(dark ? "overlaydark" : "overlaylight", {});
    std::optional<xcb_window_t> main;
    ASSERT_NO_FATAL_FAILURE(startWithAdaAndBob(app, dark, main));
    const fs::path opened = app.folder() / "opened";
    // As the window opens no control has the keys; the first Tab gives them to the add button.
    ASSERT_TRUE(typeInto(*main, {"Tab"}));

    const auto before = x_->clientsOf(app.pid());
    const std::string signIn = app.scheme() + "://self-issue?nonce=n0nce&handle=ada&redirect_uri=https%3A%2F%2Fsite.ex";
    ASSERT_NO_FATAL_FAILURE(handOverUntilTaken(app, {"url", signIn, "scheme"}));
    std::optional<xcb_window_t> prompt;
    ASSERT_TRUE(waitFor(
        [&] {
          prompt = newWindowOf(app.pid(), before);
          return prompt && app.log().find("home(setShouldShowLoading)") != std::string::npos;
        },
        60s))
        << "no prompt over the overlay:\n" << app.log();
    saveScreen(std::string("desktop-signing-overlay-") + (dark ? "dark" : "light"));

    // What the app did since the overlay came (its actions are logged as they are sent).
    const auto sinceOverlay = [&] {
      const std::string log = app.log();
      return log.substr(log.find("home(setShouldShowLoading)"));
    };
    for (int tabs = 1; tabs <= 8; ++tabs) {
      std::vector<std::string> keys(static_cast<std::size_t>(tabs), "Tab");
      keys.push_back("space");
      ASSERT_TRUE(typeInto(*main, keys)) << tabs << " Tab, then Space; since the overlay came:\n" << sinceOverlay();
    }
    ASSERT_TRUE(typeInto(*main, {"Return"})) << sinceOverlay();

    // A click on the prompt's message makes it the active window, with no button singled out.
    ASSERT_TRUE(clickAt({40, 40}, *prompt));
    ASSERT_TRUE(waitFor([&] { return x_->activeWindow() == *prompt; }, 30s))
        << "the click did not activate the prompt; the active window is " << describeActive();
    ASSERT_TRUE(typeInto(*prompt, {"Tab", "Tab", "space"}, Keys::closeIt));
    ASSERT_TRUE(waitFor([&] { return app.log().find("home(unsetShouldShowLoading)") != std::string::npos; }, 60s))
        << app.log();
    EXPECT_NE(app.log().find("sign-in declined for ada"), std::string::npos) << app.log();

    ASSERT_TRUE(typeInto(*main, {"space"}));
    EXPECT_TRUE(waitFor(
        [&] {
          const std::string log = app.log();
          return log.find("setShouldOpenAddProfileViewController", log.find("home(unsetShouldShowLoading)")) !=
                 std::string::npos;
        },
        30s))
        << "Space after the overlay went opened no add flow: the keys are not on the add button";

    // What the keys under the overlay would have sent, from the overlay's coming to its going.
    const std::string since = sinceOverlay();
    const std::string underOverlay = since.substr(0, since.find("home(unsetShouldShowLoading)"));
    for (const char* reached : {"setShouldOpenAddProfileViewController", "profileSwitched", "goToScreen", "openURL",
                                "askToDeleteProfile", "DeleteAlert", "onProfileDelet", "LoginButtonPopover"}) {
      EXPECT_EQ(underOverlay.find(reached), std::string::npos) << reached << " under the overlay:\n" << underOverlay;
    }
    EXPECT_FALSE(fs::exists(opened)) << "opened under the overlay: " << readFile(opened);
    std::string listed;
    EXPECT_EQ(app.runTool(NEXALCTL, {"--store", app.storePath().string(), "list"}, &listed), "exit 0");
    EXPECT_NE(listed.find("ada\t"), std::string::npos) << listed;
    EXPECT_NE(listed.find("bob\t"), std::string::npos) << listed;

    ::kill(app.pid(), SIGTERM);
    const auto status = app.end(60s);
    EXPECT_TRUE(status && WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << describeStatus(status);
    for (const char* report : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error"}) {
      EXPECT_EQ(app.output().find(report), std::string::npos) << app.output();
    }
  }
}

// Asked to quit with its window up after a failed sign-in's toast (at the status item for an app
// started hidden, as the agent starts it for a page, in the window otherwise): by SIGTERM, as a
// desktop session ends its programs at logout, and by Ctrl+Q from the window, 20 times each way.
// Every end is clean (the default end by SIGTERM, exit 0 from the menu), with no sanitizer report
// and no crash marker of the crash reporter. The apps start in parallel batches.
TEST_F(DesktopTest, QuittingWithTheWindowUpAfterAToastEndsCleanly) {
#if !defined(CORVANE_TEST_HOOKS)
  GTEST_SKIP() << "needs the test hooks (-DCORVANE_TEST_HOOKS=ON): the toast is read through them";
#endif
  constexpr int kRuns = 40;  // every other one by Ctrl+Q
  constexpr int kBatch = 20;
  struct Run {
    std::unique_ptr<App> app;
    bool byKeys = false;
    bool hidden = false;
    std::optional<xcb_window_t> window;
    std::optional<int> status;
  };
  for (int first = 0; first < kRuns; first += kBatch) {
    std::vector<Run> runs;
    for (int i = first; i < std::min(first + kBatch, kRuns); ++i) {
      Run run;
      run.app = std::make_unique<App>("quit" + std::to_string(i), std::map<std::string, std::string>{});
      run.byKeys = i % 2 == 1;
      run.hidden = (i / 2) % 2 == 0;
      ASSERT_TRUE(run.app->start(run.hidden ? std::vector<std::string>{"hidden"} : std::vector<std::string>{}));
      runs.push_back(std::move(run));
    }
    // A sign-in that fails, handed over by a second start as the agent would hand it, shows its
    // error toast; an app started hidden then has its window opened by a second start.
    const auto handOverAll = [&](bool hiddenOnly, const std::function<std::vector<std::string>(const Run&)>& arguments) {
      std::vector<std::thread> starts;
      for (auto& run : runs) {
        if (hiddenOnly && !run.hidden) continue;
        starts.emplace_back([&run, given = arguments(run)] {
          EXPECT_EQ(run.app->handOver(given), "exit 0") << "a second start";
        });
      }
      for (auto& start : starts) start.join();
    };
    for (auto& run : runs) {
      ASSERT_TRUE(waitFor([&] { return run.app->ownsItsName(); }, 60s)) << run.app->output();
    }
    // The app takes requests once it observes them, a moment after it owns its name: until then a
    // second start's request is refused (and logged), and is handed over again.
    for (int attempt = 0; attempt < 20; ++attempt) {
      std::vector<Run*> waiting;
      for (auto& run : runs) {
        if (run.app->log().find("handleURLFromDistributedNotification") == std::string::npos) waiting.push_back(&run);
      }
      if (waiting.empty()) break;
      std::vector<std::thread> starts;
      for (Run* run : waiting) {
        starts.emplace_back([run] { run->app->handOver({"url", run->app->signInThatFails(), "scheme"}); });
      }
      for (auto& start : starts) start.join();
      for (Run* run : waiting) {
        waitFor([run] { return run->app->log().find("handleURLFromDistributedNotification") != std::string::npos; }, 2s);
      }
    }
    for (auto& run : runs) {
      ASSERT_TRUE(waitFor([&] { return run.app->toastShown(); }, 60s)) << "no toast:\n" << run.app->output();
    }
    handOverAll(true, [](const Run&) { return std::vector<std::string>{}; });
    for (auto& run : runs) {
      run.window = mainWindow(*run.app);
      ASSERT_TRUE(run.window) << "the window did not come up:\n" << run.app->output();
    }

    // For a failure: how each other app of the batch stands, whether it took a quit, and its
    // last moves between active and inactive.
    const auto describeOthers = [](std::vector<Run>& all, const Run& failed) {
      std::string text;
      for (auto& other : all) {
        if (&other == &failed) continue;
        if (!other.status) other.status = other.app->end(0ms);
        const std::string log = other.app->log();
        const auto tookQuit = [](const std::string& text) {
          return text.find("(quit)") != std::string::npos || text.find("app.process.ended") != std::string::npos;
        };
        text += other.app->folder().filename().string() + " (pid " + std::to_string(other.app->pid()) + ", " +
                (other.byKeys ? "Ctrl+Q" : "SIGTERM") + "): " + describeStatus(other.status) + "; quit in its log: " +
                (tookQuit(log) ? "yes" : "no") + "\n";
        std::istringstream lines(log);
        for (std::string line; std::getline(lines, line);) {
          if (line.find("(appShown)") != std::string::npos || line.find("(appHidden)") != std::string::npos ||
              tookQuit(line)) {
            text += "  " + line.substr(0, 28) + line.substr(line.rfind(']') + 1) + "\n";
          }
        }
      }
      return text;
    };
    for (auto& run : runs) {
      if (!run.byKeys) ::kill(run.app->pid(), SIGTERM);
    }
    // Those end first: a window that goes may move the focus. An app's end is not yet the window
    // manager's: on a busy machine it lets go of their windows later, and where one of them had the
    // focus it hands the focus to another window then, after the keys meant for the next window
    // may have been typed (another app took them and quit). So the keys wait until the window
    // manager lists none of those windows and its active window has held still for a moment.
    for (auto& run : runs) {
      if (!run.byKeys) run.status = run.app->end(60s);
    }
    ASSERT_TRUE(waitFor(
        [&] {
          const auto listed = x_->numbers(x_->root(), "_NET_CLIENT_LIST");
          return std::none_of(runs.begin(), runs.end(), [&](const Run& run) {
            return !run.byKeys && std::find(listed.begin(), listed.end(), *run.window) != listed.end();
          });
        },
        30s))
        << "the window manager still lists the windows of the apps that ended";
    ASSERT_TRUE(settled(30s)) << "the active window did not hold still; it is " << describeActive()
                              << ", the keyboard's focus " << x_->describeFocus();
    // The keys go to the active window: one app at a time, each once its window is the active one.
    for (auto& run : runs) {
      if (!run.byKeys) continue;
      ASSERT_TRUE(typeInto(*run.window, {"ctrl+q"}, Keys::closeIt))
          << "the app's output:\n" << run.app->output() << "\nits log:\n" << run.app->log()
          << "\nthe other apps:\n" << describeOthers(runs, run);
      run.status = run.app->end(60s);
    }
    for (auto& run : runs) {
      if (!run.status) run.status = run.app->end(30s);
      const std::string how = run.byKeys ? "Ctrl+Q" : "SIGTERM";
      const std::string output = run.app->output();
      if (run.byKeys) {
        EXPECT_TRUE(run.status && WIFEXITED(*run.status) && WEXITSTATUS(*run.status) == 0)
            << how << ": " << describeStatus(run.status) << "\n" << output;
      } else {
        EXPECT_TRUE(run.status && WIFSIGNALED(*run.status) && WTERMSIG(*run.status) == SIGTERM)
            << how << ": " << describeStatus(run.status) << "\n" << output;
      }
      EXPECT_FALSE(fs::exists(run.app->crashMarker())) << how << ": " << readFile(run.app->crashMarker());
      for (const char* report : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error"}) {
        EXPECT_EQ(output.find(report), std::string::npos) << how << ":\n" << output;
      }
    }
  }
}

// The code of the QR code on the screen, as a phone's camera would read it; empty when none
// can be read.
std::string shownCode(const QImage& screen) {
  const QImage grey = screen.convertToFormat(QImage::Format_Grayscale8);
  const ZXing::ImageView view(grey.constBits(), grey.width(), grey.height(), ZXing::ImageFormat::Lum,
                              static_cast<int>(grey.bytesPerLine()));
  ZXing::DecodeHints hints;
  hints.setFormats(ZXing::BarcodeFormat::QRCode);
  const ZXing::Result result = ZXing::ReadBarcode(view, hints);
  return result.isValid() ? std::string(result.bytes().begin(), result.bytes().end()) : std::string();
}

// A sign-in for another profile, agreed, ends while the main window shows an export's code: the
// window keeps the code (no cancellation), another store imports that code through the transfer
// spool, and once the export has ended the signed-in profile is the one shown.
TEST_F(DesktopTest, AnExportOutlivesASignInThatEndsWhileItsCodeShows) {
#if !defined(CORVANE_TEST_HOOKS)
  GTEST_SKIP() << "needs the test hooks (-DCORVANE_TEST_HOOKS=ON): the export and the sign-in are scripted";
#endif
  // The first card on screen starts its export; the prompt is agreed to and the password taken.
  App app("exportsignin", {{"CORVANE_TEST_SCRIPT", "card=export,prompt=allow,pam=accept"}});
  // An address the app would open is written down, not shown.
  app.putOnPath("xdg-open", "#!/bin/sh\necho \"$@\" >>'" + (app.folder() / "opened").string() + "'\n");
  for (const char* link : {"register?token=t1&handle=ada&name=Ada", "register?token=t2&handle=bob&name=Bob"}) {
    std::string out;
    const std::string url = app.scheme() + "://" + link;
    ASSERT_EQ(app.runTool(NEXALCTL, {"--store", app.storePath().string(), "--yes", "register", url}, &out), "exit 0")
        << out;
  }
  ASSERT_TRUE(app.start({}));
  ASSERT_TRUE(mainWindow(app)) << "the main window did not come up:\n" << app.output();
  // Ada's card (the first in the list, so the default) shows its export's code.
  std::string code;
  ASSERT_TRUE(waitFor(
      [&] {
        code = shownCode(x_->grabScreen());
        return !code.empty();
      },
      60s))
      << "no code on the screen:\n" << app.log();
  ASSERT_EQ(code.size(), 9u) << code;

  const std::string signIn =
      app.scheme() + "://self-issue?nonce=n0nce&handle=bob&redirect_uri=https%3A%2F%2Fsite.example%2Fdone";
  ASSERT_NO_FATAL_FAILURE(handOverUntilTaken(app, {"url", signIn, "scheme"}));
  const auto since = [&](const std::string& mark) {
    const std::string log = app.log();
    const auto at = log.find(mark);
    return at == std::string::npos ? std::string() : log.substr(at);
  };
  // The flow ends with the list fetched again (after the overlay went).
  ASSERT_TRUE(waitFor(
      [&] {
        const std::string after = since("home(unsetShouldShowLoading)");
        return after.find("onDidGetProfiles") != std::string::npos &&
               app.toasts().find("Signed in.") != std::string::npos;
      },
      60s))
      << app.toasts() << "\n" << app.log();
  EXPECT_NE(app.log().find("signed in with bob"), std::string::npos) << app.log();

  // The same code is still on the screen, and nothing cancelled the export.
  std::string after;
  EXPECT_TRUE(waitFor(
      [&] {
        after = shownCode(x_->grabScreen());
        return after == code;
      },
      30s))
      << "the screen shows \"" << after << "\" in place of the code";
  saveScreen("desktop-export-after-sign-in");
  EXPECT_EQ(app.log().find("canceled export"), std::string::npos) << app.log();

  // Another store takes the profile with that code.
  const fs::path other = app.folder() / "other" / "store.db";
  fs::create_directories(other.parent_path());
  std::string imported;
  EXPECT_EQ(app.runTool(NEXALCTL, {"--store", other.string(), "import", code}, &imported), "exit 0") << imported;
  EXPECT_NE(imported.find("imported ada"), std::string::npos) << imported;

  // The export ends on the card; then the profile the sign-in made the default is shown.
  EXPECT_TRUE(waitFor(
      [&] {
        const std::string ended = since("onExportDone");
        return ended.find(R"(onDidFetchPersistedDefaultProfileHandle("bob"))") != std::string::npos;
      },
      60s))
      << app.log();

  ::kill(app.pid(), SIGTERM);
  const auto status = app.end(60s);
  EXPECT_TRUE(status && WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << describeStatus(status);
  EXPECT_FALSE(fs::exists(app.crashMarker())) << readFile(app.crashMarker());
  for (const char* report : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error"}) {
    EXPECT_EQ(app.output().find(report), std::string::npos) << app.output();
  }
}


// The export screen by the keyboard alone, reached as a person reaches it, in light and dark: Tab
// to the card's "Set up other devices" and Space; Tab around the code screen, Return and Escape
// there; Close by Space, and the export opened again; then a sign-in's prompt over it, Tab and
// Space under its overlay, and the prompt declined. The login button, drawn invisible while the
// code shows, takes no Tab and no click there, before and after the sign-in; on the profile's own
// screen it takes both.
TEST_F(DesktopTest, TheExportScreenGoesByKeysAndItsHiddenButtonTakesNothing) {
#if !defined(CORVANE_TEST_HOOKS)
  GTEST_SKIP() << "needs the test hooks (-DCORVANE_TEST_HOOKS=ON): the focus is read through them";
#endif
  for (const bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    App app(dark ? "exportkeysdark" : "exportkeyslight", {});
    const fs::path focus = app.folder() / "focus";
    const fs::path control = app.folder() / "control";
    const fs::path events = app.folder() / "events";
    app.addToScript("focus=" + focus.string() + ",pam=accept,prompt=hold,control=" + control.string() +
                    ",events=" + events.string());
    std::optional<xcb_window_t> main;
    ASSERT_NO_FATAL_FAILURE(startWithAdaAndBob(app, dark, main));
    const fs::path opened = app.folder() / "opened";

    const std::string loginButton = "Sign in to Ada";
    const auto focusTrail = [&] { return trailWithPlaces(focus); };
    const auto tab = [&] { return tabOnce(*main, focus); };
    // Tabs once around the window (until a control comes again, at most 30 Tabs): the controls
    // reached, in order.
    const auto tabAround = [&] {
      std::vector<FocusMove> around;
      for (int n = 0; n < 30 && tab(); ++n) {
        const FocusMove now = focusMoves(focus).back();
        if (std::ranges::any_of(around, [&](const FocusMove& m) { return m.place == now.place && m.kind == now.kind; })) {
          break;
        }
        around.push_back(now);
      }
      return around;
    };
    const auto reached = [](const std::vector<FocusMove>& around, const std::string& text) {
      return std::ranges::find(around, text, &FocusMove::text) != around.end();
    };
    const auto tabTo = [&](const std::string& text) { return DesktopTest::tabTo(*main, focus, text); };
    const auto click = [&](const QPoint& at) { ASSERT_TRUE(clickAt(at)); };
    const auto code = [&](const std::string& other) {
      std::string shown;
      waitFor(
          [&] {
            shown = shownCode(x_->grabScreen());
            return !shown.empty() && shown != other;
          },
          60s);
      return shown;
    };

    // The profile's own screen: the login button takes Tab and a click.
    const auto info = tabAround();
    ASSERT_TRUE(reached(info, loginButton)) << focusTrail();
    ASSERT_TRUE(reached(info, "Set up other devices")) << focusTrail();
    const QRect login = std::ranges::find(info, loginButton, &FocusMove::text)->place;
    ASSERT_NO_FATAL_FAILURE(click(login.center()));
    const std::string loginOpened = "https://login.example.com/ada\n";
    ASSERT_TRUE(waitFor([&] { return readFile(opened) == loginOpened; }, 30s)) << "opened: " << readFile(opened);

    // Tab to "Set up other devices" and Space: the export's code shows. Around the code screen the
    // keys reach its Close and the window's own controls, never the login button; a click where
    // that button is, Return and Escape leave the export as it is (the screen has no key of its
    // own). Close, by Space, ends the export.
    ASSERT_TRUE(tabTo("Set up other devices")) << focusTrail();
    ASSERT_TRUE(typeInto(*main, {"space"}));
    const std::string first = code("");
    ASSERT_EQ(first.size(), 9u) << "no code on the screen:\n" << app.log();
    const auto onExport = tabAround();
    EXPECT_FALSE(reached(onExport, loginButton)) << focusTrail();
    ASSERT_TRUE(reached(onExport, "Close")) << focusTrail();
    ASSERT_TRUE(tabTo("Close")) << focusTrail();
    saveScreen(std::string("desktop-export-keys-") + (dark ? "dark" : "light"));
    ASSERT_NO_FATAL_FAILURE(click(login.center()));
    ASSERT_TRUE(typeInto(*main, {"Return", "Escape"}));
    EXPECT_EQ(code(""), first);
    ASSERT_TRUE(tabTo("Close")) << focusTrail();
    ASSERT_TRUE(typeInto(*main, {"space"}));
    ASSERT_TRUE(waitFor([&] { return app.log().find("canceled export") != std::string::npos; }, 30s)) << app.log();
    const auto since = [&](const std::string& mark) {
      const std::string log = app.log();
      const auto at = log.find(mark);
      return at == std::string::npos ? std::string() : log.substr(at);
    };
    const std::string exported = since("goToScreen(exportInfo(loading))");
    EXPECT_EQ(exported.find("openURL"), std::string::npos) << exported;
    EXPECT_EQ(readFile(opened), loginOpened);

    // Back on the profile's screen, the keys are on "Set up other devices" again: Space opens the
    // export a second time, with a code of its own.
    ASSERT_TRUE(waitFor([&] { return focusMoves(focus).back().text == "Set up other devices"; }, 30s)) << focusTrail();
    ASSERT_TRUE(typeInto(*main, {"space"}));
    const std::string second = code(first);
    ASSERT_EQ(second.size(), 9u) << "no second code on the screen:\n" << app.log();

    // A sign-in for the other profile brings its prompt and the overlay over the export: the keys
    // under the overlay reach nothing; the prompt declined, the export shows on, the keys come back
    // to it, and the login button still takes none.
    const std::string signIn =
        app.scheme() + "://self-issue?nonce=n0nce&handle=bob&redirect_uri=https%3A%2F%2Fsite.example%2Fdone";
    ASSERT_NO_FATAL_FAILURE(handOverUntilTaken(app, {"url", signIn, "scheme"}));
    ASSERT_TRUE(waitFor(
        [&] {
          return readFile(events).find("prompt shown") != std::string::npos &&
                 app.log().find("home(setShouldShowLoading)") != std::string::npos;
        },
        60s))
        << "no prompt over the overlay:\n" << app.log();
    saveScreen(std::string("desktop-export-under-prompt-") + (dark ? "dark" : "light"));
    const std::size_t underOverlay = focusMoves(focus).size();
    for (int tabs = 1; tabs <= 6; ++tabs) {
      std::vector<std::string> keys(static_cast<std::size_t>(tabs), "Tab");
      keys.push_back("space");
      ASSERT_TRUE(typeInto(*main, keys)) << tabs << " Tab, then Space";
    }
    ASSERT_NO_FATAL_FAILURE(click(login.center()));
    std::ofstream(control, std::ios::app) << "prompt deny\n";
    ASSERT_TRUE(waitFor(
        [&] {
          const std::string after = since("home(unsetShouldShowLoading)");
          return readFile(events).find("prompt closed") != std::string::npos &&
                 after.find("onDidGetProfiles") != std::string::npos;
        },
        60s))
        << app.log();
    const auto moves = focusMoves(focus);
    for (std::size_t i = underOverlay; i < moves.size(); ++i) {
      EXPECT_NE(moves[i].text, loginButton) << "under the overlay:\n" << focusTrail();
    }
    const std::string overlaid = since("home(setShouldShowLoading)");
    const std::string whileCovered = overlaid.substr(0, overlaid.find("home(unsetShouldShowLoading)"));
    for (const char* reached : {"setShouldOpenAddProfileViewController", "profileSwitched", "goToScreen", "openURL",
                                "cancelExport", "askToDeleteProfile"}) {
      EXPECT_EQ(whileCovered.find(reached), std::string::npos) << reached << " under the overlay:\n" << whileCovered;
    }
    EXPECT_EQ(code(""), second);
    const auto afterSignIn = tabAround();
    EXPECT_FALSE(reached(afterSignIn, loginButton)) << focusTrail();
    EXPECT_TRUE(reached(afterSignIn, "Close")) << focusTrail();
    EXPECT_EQ(readFile(opened), loginOpened);
    EXPECT_EQ(app.log().find("canceled export", app.log().find("goToScreen(exportInfo(loading))", app.log().find("canceled export"))),
              std::string::npos)
        << "the second export was cancelled:\n" << app.log();

    ::kill(app.pid(), SIGTERM);
    EXPECT_EQ(faultsAtEnd(app.end(60s), SIGTERM, app.crashMarker(), app.output()), "") << app.output();
  }
}

// A keyboard user agrees to a page's sign-in by clicking its prompt and then typing Tab, Space,
// the password and Return; the app closes the prompt in between (the page stopped waiting). The
// prompt they are at stays on screen, inert, and takes those keys: nothing reaches the main window,
// where the keys were on "Set up other devices" (whose next control removes the profile) or on
// "About this profile" (whose next one starts an export). No alert or dialog stays open, no
// profile is deleted, no export starts. The prompt goes on Escape, or on a click on it.
TEST_F(DesktopTest, KeysMeantForAPromptTheAppClosedReachNothingElse) {
#if !defined(CORVANE_TEST_HOOKS)
  GTEST_SKIP() << "needs the test hooks (-DCORVANE_TEST_HOOKS=ON): the focus is read through them";
#endif
  struct Row {
    const char* name;
    const char* keysOn;
    bool leaveByEscape;
  };
  for (const Row& row : {Row{"stoppedsetup", "Set up other devices", true}, Row{"stoppedabout", "About this profile", false}}) {
    SCOPED_TRACE(row.keysOn);
    App app(row.name, {});
    const fs::path focus = app.folder() / "focus";
    app.addToScript("focus=" + focus.string());
    std::optional<xcb_window_t> main;
    ASSERT_NO_FATAL_FAILURE(startWithAdaAndBob(app, false, main));
    ASSERT_TRUE(tabTo(*main, focus, row.keysOn)) << readFile(focus);

    // The agent's program (a stand-in in its place) hands over a page's sign-in; the prompt comes.
    const fs::path agent = app.folder() / "Contents" / "LoginItems" / "CorvaneAgent" / "corvane-agent";
    fs::create_directories(agent.parent_path());
    fs::copy_file(AGENT_STANDIN, agent, fs::copy_options::overwrite_existing);
    const fs::path pageGone = app.folder() / "page-gone";
    const auto before = x_->clientsOf(app.pid());
    const std::string signIn =
        "http://127.0.0.1:9/self-issue?nonce=n0nce&handle=ada&redirect_uri=https%3A%2F%2Fsite.example%2Fdone";
    const pid_t page = spawn(agent.string(), {app.identifier(), signIn, pageGone.string()}, {}, app.folder() / "agent.out");
    ASSERT_GT(page, 0);
    std::optional<xcb_window_t> prompt;
    ASSERT_TRUE(waitFor(
        [&] {
          prompt = newWindowOf(app.pid(), before);
          return prompt.has_value();
        },
        60s))
        << "no prompt:\n" << readFile(app.folder() / "agent.out") << app.log();

    // The person clicks it; then the page stops waiting, and the app closes the prompt.
    ASSERT_TRUE(clickAt({40, 40}, *prompt));
    ASSERT_TRUE(waitFor([&] { return x_->activeWindow() == *prompt; }, 30s))
        << "the click did not activate the prompt; the active window is " << describeActive();
    std::ofstream(pageGone).flush();
    ASSERT_TRUE(waitStatus(page, 30s)) << readFile(app.folder() / "agent.out");
    const std::string stopped = "The page stopped waiting for the request being handled";
    ASSERT_TRUE(waitFor(
        [&] {
          const std::string log = app.log();
          return log.find("home(unsetShouldShowLoading)", log.find(stopped)) != std::string::npos;
        },
        60s))
        << readFile(app.folder() / "agent.out") << app.log();
    EXPECT_TRUE(waitFor([&] { return app.toasts().find("The page stopped waiting for this sign-in.") != std::string::npos; },
                        30s))
        << app.toasts();
    EXPECT_TRUE(x_->viewable(*prompt)) << "the prompt the person was at went away";
    if (!row.leaveByEscape) saveScreen("desktop-prompt-stopped-waiting");

    // The keys the person meant for the prompt.
    ASSERT_TRUE(typeInto(*prompt, {"Tab", "space", "s", "e", "c", "r", "e", "t", "Return"}));
    // The app's windows that came since the sign-in was handed over and are on screen.
    const auto open = [&] {
      std::string shown;
      for (const xcb_window_t window : x_->clientsOf(app.pid())) {
        const bool isNew = std::find(before.begin(), before.end(), window) == before.end();
        if (isNew && x_->viewable(window)) shown += std::to_string(window) + ": " + x_->describe(window) + "\n";
      }
      return shown;
    };
    const std::string promptOnly = std::to_string(*prompt) + ": " + x_->describe(*prompt) + "\n";
    EXPECT_EQ(open(), promptOnly);

    if (row.leaveByEscape) {
      EXPECT_TRUE(typeInto(*prompt, {"Escape"}, Keys::closeIt));
    } else {
      ASSERT_TRUE(clickAt({40, 40}, *prompt));
      EXPECT_TRUE(waitFor([&] { return !x_->viewable(*prompt); }, 30s)) << "the click left the prompt up";
    }
    EXPECT_EQ(open(), "") << "the active window is " << describeActive();
    const std::string log = app.log();
    const std::string sinceStopped = log.substr(log.find(stopped));
    for (const char* reached : {"askToDeleteProfile", "DeleteAlert", "onProfileDelet", "goToScreen", "export",
                                "setShouldOpenAddProfileViewController", "openURL"}) {
      EXPECT_EQ(sinceStopped.find(reached), std::string::npos) << reached << " after the prompt closed:\n" << sinceStopped;
    }
    std::string listed;
    EXPECT_EQ(app.runTool(NEXALCTL, {"--store", app.storePath().string(), "list"}, &listed), "exit 0");
    EXPECT_NE(listed.find("ada\t"), std::string::npos) << listed;
    EXPECT_NE(listed.find("bob\t"), std::string::npos) << listed;

    // The next page's sign-in opens the prompt afresh: its buttons take the keys again, and
    // Escape declines it.
    const auto declines = [&] { return timesIn(app.log(), "sign-in declined for ada"); };
    const std::size_t declinedBefore = declines();
    const pid_t nextPage = spawn(agent.string(), {app.identifier(), signIn + "&again=1", (pageGone / "never").string()},
                                 {}, app.folder() / "agent-next.out");
    ASSERT_GT(nextPage, 0);
    ASSERT_TRUE(waitFor([&] { return x_->viewable(*prompt); }, 60s)) << "no second prompt:\n" << app.log();
    ASSERT_TRUE(clickAt({40, 40}, *prompt));
    ASSERT_TRUE(waitFor([&] { return x_->activeWindow() == *prompt; }, 30s)) << describeActive();
    ASSERT_TRUE(tabOnce(*prompt, focus)) << readFile(focus);
    const std::string onPrompt = focusMoves(focus).back().text;
    EXPECT_TRUE(onPrompt == "Agree" || onPrompt == "Decline") << readFile(focus);
    EXPECT_TRUE(typeInto(*prompt, {"Escape"}, Keys::closeIt));
    EXPECT_TRUE(waitFor([&] { return declines() > declinedBefore; }, 30s)) << app.log();
    ::kill(nextPage, SIGTERM);
    EXPECT_TRUE(waitStatus(nextPage, 10s));

    ::kill(app.pid(), SIGTERM);
    EXPECT_EQ(faultsAtEnd(app.end(60s), SIGTERM, app.crashMarker(), app.output()), "") << app.output();
  }
}

// A keyboard user removes a profile, reaching the alert as a person does: Tab to "Remove profile"
// and Space. Return cancels the alert, and so does Escape: the profile stays, and the keys come
// back to "Remove profile", where Space opens the alert again. While it is up, Tab moves only
// between its own buttons, nothing of the window under it takes a key, and the focus shows on the
// button that has it. Only Tab to OK and Space delete.
TEST_F(DesktopTest, TheDeleteAlertCancelsByReturnAndEscapeAndDeletesByTabAndSpace) {
#if !defined(CORVANE_TEST_HOOKS)
  GTEST_SKIP() << "needs the test hooks (-DCORVANE_TEST_HOOKS=ON): the focus is read through them";
#endif
  for (const bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    App app(dark ? "deletekeysdark" : "deletekeyslight", {});
    const fs::path focus = app.folder() / "focus";
    app.addToScript("focus=" + focus.string());
    std::optional<xcb_window_t> main;
    ASSERT_NO_FATAL_FAILURE(startWithAdaAndBob(app, dark, main));
    const auto trail = [&] {
      std::string text;
      for (const auto& move : focusMoves(focus)) text += move.kind + " \"" + move.text + "\"\n";
      return text;
    };
    const auto listed = [&] {
      std::string out;
      EXPECT_EQ(app.runTool(NEXALCTL, {"--store", app.storePath().string(), "list"}, &out), "exit 0");
      return out;
    };
    const auto openAlert = [&] {
      const auto before = x_->clientsOf(app.pid());
      std::optional<xcb_window_t> alert;
      EXPECT_TRUE(typeInto(*main, {"space"}, Keys::openAnother));
      EXPECT_TRUE(waitFor(
          [&] {
            alert = newWindowOf(app.pid(), before);
            return alert && x_->activeWindow() == *alert;
          },
          30s))
          << "no active alert:\n" << app.log();
      return alert;
    };

    ASSERT_TRUE(tabTo(*main, focus, "Remove profile")) << trail();
    for (const char* cancelKey : {"Return", "Escape"}) {
      SCOPED_TRACE(cancelKey);
      const auto alert = openAlert();
      ASSERT_TRUE(alert);
      ASSERT_TRUE(typeInto(*alert, {cancelKey}, Keys::closeIt));
      EXPECT_TRUE(waitFor([&] { return focusMoves(focus).back().text == "Remove profile"; }, 30s)) << trail();
      EXPECT_EQ(app.log().find("onProfileDeletionConfirmation"), std::string::npos) << app.log();
      EXPECT_NE(listed().find("ada\t"), std::string::npos);
    }

    // Opened a third time: Tab walks its two buttons and no further.
    const auto alert = openAlert();
    ASSERT_TRUE(alert);
    const std::size_t opened = focusMoves(focus).size();
    for (int tabs = 0; tabs < 4; ++tabs) ASSERT_TRUE(typeInto(*alert, {"Tab"}));
    ASSERT_TRUE(waitFor([&] { return focusMoves(focus).size() >= opened + 4; }, 30s)) << trail();
    const auto moves = focusMoves(focus);
    for (std::size_t i = opened; i < moves.size(); ++i) {
      EXPECT_TRUE(moves[i].text == "OK" || moves[i].text == "Cancel") << "under the alert:\n" << trail();
    }
    ASSERT_TRUE(waitFor([&] { return focusMoves(focus).back().text == "Cancel"; }, 10s)) << trail();
    ASSERT_TRUE(typeInto(*alert, {"Tab"}));
    ASSERT_TRUE(waitFor([&] { return focusMoves(focus).back().text == "OK"; }, 10s)) << trail();
    saveScreen(std::string("desktop-delete-alert-ok-focused-") + (dark ? "dark" : "light"));
    ASSERT_TRUE(typeInto(*alert, {"space"}, Keys::closeIt));
    EXPECT_TRUE(waitFor([&] { return listed().find("ada\t") == std::string::npos; }, 30s)) << listed() << app.log();
    EXPECT_NE(listed().find("bob\t"), std::string::npos);

    ::kill(app.pid(), SIGTERM);
    EXPECT_EQ(faultsAtEnd(app.end(60s), SIGTERM, app.crashMarker(), app.output()), "") << app.output();
  }
}

// An error toast with REPORT and DISMISS, reached as a person reaches it (Tab to "Set up other
// devices" and Space: the export fails, PAM being unavailable), comes and goes by its time while
// the keys are on its REPORT, in light and dark. While it shows its buttons are stops after
// "Remove profile"; once it has gone, the keys have moved on to the window's next control, Tab
// round the window never reaches its buttons, and Space on the stops they held (the first and the
// second after "Remove profile") opens no error report: the first is the add button again.
TEST_F(DesktopTest, AToastThatHasGoneTakesNoKeys) {
#if !defined(CORVANE_TEST_HOOKS)
  GTEST_SKIP() << "needs the test hooks (-DCORVANE_TEST_HOOKS=ON): the focus is read through them";
#endif
  const std::string toast =
      "window\tCorvane cannot confirm that it is you: the PAM service \"corvane\" is not set up. An administrator can "
      "add /etc/pam.d/corvane.\n";
  const auto isToastButton = [](const FocusMove& move) { return move.text == "REPORT" || move.text == "DISMISS"; };
  for (const bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    const std::string appearance = dark ? "dark" : "light";
    App app("toastgone" + appearance, {});
    const fs::path focus = app.folder() / "focus";
    app.addToScript("focus=" + focus.string() + ",pam=unavailable");
    std::optional<xcb_window_t> main;
    ASSERT_NO_FATAL_FAILURE(startWithAdaAndBob(app, dark, main));
    const auto trail = [&] { return trailWithPlaces(focus); };
    const auto keysOn = [&] {
      const auto moves = focusMoves(focus);
      return moves.empty() ? FocusMove{} : moves.back();
    };
    const auto tab = [&](const char* key) {
      const std::size_t before = focusMoves(focus).size();
      return typeInto(*main, {key}) && waitFor([&] { return focusMoves(focus).size() > before; }, 10s);
    };

    const auto toastsShown = [&] { return timesIn(app.toasts(), toast); };
    // The keys must reach the toast while it shows (eight seconds: its text is long). A busy
    // machine can take longer than that over the Tabs; the toast is then brought again.
    std::size_t onReport = 0;
    std::chrono::steady_clock::time_point toastCame;
    for (int attempt = 1; attempt <= 3 && onReport == 0; ++attempt) {
      SCOPED_TRACE("attempt " + std::to_string(attempt));
      ASSERT_TRUE(tabTo(*main, focus, "Set up other devices")) << trail();
      const std::size_t toastsBefore = toastsShown();
      const std::size_t beforeExport = focusMoves(focus).size();
      ASSERT_TRUE(typeInto(*main, {"space"}));
      ASSERT_TRUE(waitFor([&] { return toastsShown() > toastsBefore; }, 60s)) << app.toasts() << "\n" << app.log();
      toastCame = std::chrono::steady_clock::now();
      // The failed export's screen came and went, and the keys are back on the card's button.
      ASSERT_TRUE(waitFor(
          [&] { return focusMoves(focus).size() > beforeExport && keysOn().text == "Set up other devices"; }, 30s))
          << trail();

      // While the toast shows its buttons are the stops after "Remove profile": Tab to DISMISS,
      // then back to REPORT.
      const std::size_t shownFrom = focusMoves(focus).size();
      for (int n = 0; n < 4 && keysOn().text != "DISMISS"; ++n) ASSERT_TRUE(tab("Tab")) << trail();
      if (keysOn().text != "DISMISS") continue;
      ASSERT_TRUE(tab("shift+Tab")) << trail();
      // One reading of the trail: the keys may leave REPORT right after it.
      const auto shownMoves = focusMoves(focus);
      if (shownMoves.back().text != "REPORT") continue;
      onReport = shownMoves.size();
      ASSERT_GE(shownMoves.size(), shownFrom + 4);
      EXPECT_EQ(shownMoves[shownFrom].text, "Remove profile") << trail();
      EXPECT_EQ(shownMoves[shownFrom + 1].text, "REPORT") << trail();
    }
    ASSERT_NE(onReport, 0u) << "the toast went before Tab reached it, three times:\n" << app.log() << "\n" << trail();
    saveScreenWhenStill("desktop-toast-keys-on-report-" + appearance, toastCame);

    // It goes by its time with the keys on REPORT: they move on to a control of the window.
    EXPECT_TRUE(waitFor([&] { return focusMoves(focus).size() > onReport; }, 30s))
        << "the keys stayed on REPORT after the toast's time:\n" << trail();
    const FocusMove movedTo = keysOn();
    EXPECT_FALSE(isToastButton(movedTo)) << trail();
    EXPECT_NE(movedTo.kind, "none") << trail();
    saveScreenWhenStill("desktop-toast-gone-" + appearance, std::chrono::steady_clock::now());

    // Once round the window from there: every control but the toast's.
    std::vector<FocusMove> around;
    for (int n = 0; n < 30; ++n) {
      ASSERT_TRUE(tab("Tab")) << trail();
      const FocusMove now = keysOn();
      if (now.place == movedTo.place && now.kind == movedTo.kind) break;
      around.push_back(now);
    }
    EXPECT_EQ(keysOn().place, movedTo.place) << "Tab did not come round:\n" << trail();
    EXPECT_TRUE(std::ranges::none_of(around, isToastButton)) << trail();
    EXPECT_TRUE(std::ranges::any_of(around, [](const FocusMove& m) { return m.text == "Remove profile"; })) << trail();

    // Space on the second stop after "Remove profile" (DISMISS's while the toast showed), then on
    // the first (REPORT's): that is where the keys went as the toast hid, the add button, whose
    // flow opens, proof the Spaces went.
    for (const int stops : {2, 1}) {
      ASSERT_TRUE(tabTo(*main, focus, "Remove profile")) << trail();
      for (int n = 0; n < stops; ++n) ASSERT_TRUE(tab("Tab")) << trail();
      EXPECT_FALSE(isToastButton(keysOn())) << trail();
      if (stops == 1) {
        EXPECT_EQ(keysOn().place, movedTo.place) << trail();
      }
      ASSERT_TRUE(typeInto(*main, {"space"}));
    }
    EXPECT_TRUE(waitFor([&] { return app.log().find("setShouldOpenAddProfileViewController") != std::string::npos; }, 30s))
        << "Space on the first stop after \"Remove profile\" opened no add flow:\n" << app.log();
    const std::string log = app.log();
    EXPECT_EQ(log.find("openErrorReportViewControllerWithError"), std::string::npos) << log;
    EXPECT_EQ(trail().find("ErrorReport"), std::string::npos) << trail();

    ::kill(app.pid(), SIGTERM);
    EXPECT_EQ(faultsAtEnd(app.end(60s), SIGTERM, app.crashMarker(), app.output()), "") << app.output();
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // The session bus answers the test's questions about the apps' names.
  QCoreApplication application(argc, argv);
  return RUN_ALL_TESTS();
}
