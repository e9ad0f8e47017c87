#include "FatalSignals.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/crashreport/Outbox.h"

namespace platform::crashreport {

namespace {

constexpr std::array<int, 7> kFatalSignals = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS};

// Everything the handler reads is prepared before it is installed and stays in static storage.
struct MarkerPlan {
  char path[4096] = {};
  char prefix[2048] = {};  // {"event_id":"…","release":…,"environment":…,"signal":
  std::size_t prefixLength = 0;
};
MarkerPlan plans[2];
// The plan the handler uses. Switching plans (a new start) never edits the one in use.
std::atomic<MarkerPlan*> activePlan{nullptr};
struct sigaction previousActions[kFatalSignals.size()];
bool installed = false;
std::mutex installMutex;
volatile sig_atomic_t handling = 0;

// Alternate stack, so a stack overflow can still be recorded.
alignas(16) char alternateStack[64 * 1024];

void writeText(int fd, const char* text, std::size_t length) {
  while (length > 0) {
    const ssize_t n = ::write(fd, text, length);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    text += n;
    length -= static_cast<std::size_t>(n);
  }
}

// Writes a non-negative number in decimal without any library call.
void writeNumber(int fd, long long value) {
  char digits[24];
  int i = sizeof(digits);
  if (value < 0) value = 0;
  do {
    digits[--i] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0 && i > 0);
  writeText(fd, digits + i, sizeof(digits) - static_cast<std::size_t>(i));
}

void onFatalSignal(int signal, siginfo_t*, void*) {
  const int savedErrno = errno;
  MarkerPlan* plan = activePlan.load(std::memory_order_acquire);
  if (!handling && plan) {
    handling = 1;
    // Never waits in open (a FIFO put in the marker's place) and writes only into a regular file.
    const int fd = ::open(plan->path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    struct stat st {};
    if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
      ::close(fd);
    } else if (fd >= 0) {
      writeText(fd, plan->prefix, plan->prefixLength);
      writeNumber(fd, signal);
      static constexpr char kTime[] = ",\"time\":";
      writeText(fd, kTime, sizeof(kTime) - 1);
      timespec now{};
      ::clock_gettime(CLOCK_REALTIME, &now);
      writeNumber(fd, static_cast<long long>(now.tv_sec));
      writeText(fd, "}\n", 2);
      ::fsync(fd);
      ::close(fd);
    }
  }
  // Put back what was there before and let the signal take its course: a raised signal is
  // delivered again once this handler returns; a fault recurs on the same instruction.
  for (std::size_t i = 0; i < kFatalSignals.size(); ++i) {
    if (kFatalSignals[i] == signal) ::sigaction(signal, &previousActions[i], nullptr);
  }
  ::raise(signal);
  errno = savedErrno;
}

}  // namespace

std::string signalName(int signal) {
  switch (signal) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    case SIGTRAP: return "SIGTRAP";
    case SIGSYS: return "SIGSYS";
    default: return fmt::format("signal {}", signal);
  }
}

void installFatalSignalHandlers(const std::filesystem::path& marker, std::string_view release,
                                std::string_view environment) {
  std::lock_guard lock(installMutex);
  MarkerPlan* plan = activePlan.load() == &plans[0] ? &plans[1] : &plans[0];
  const std::string path = marker.string();
  std::string prefix = fmt::format("{{\"event_id\":\"{}\",\"release\":{},\"environment\":{},\"signal\":",
                                   outbox::newEventId(), nlohmann::json(std::string(release)).dump(),
                                   nlohmann::json(std::string(environment)).dump());
  if (path.size() >= sizeof(plan->path) || prefix.size() >= sizeof(plan->prefix)) {
    // Too long to prepare: keep the id and the signal, drop the texts.
    prefix = fmt::format("{{\"event_id\":\"{}\",\"signal\":", outbox::newEventId());
    if (path.size() >= sizeof(plan->path)) return;
  }
  std::memcpy(plan->path, path.c_str(), path.size() + 1);
  std::memcpy(plan->prefix, prefix.data(), prefix.size());
  plan->prefixLength = prefix.size();
  activePlan.store(plan, std::memory_order_release);

  if (installed) return;
  stack_t stack{};
  stack.ss_sp = alternateStack;
  stack.ss_size = sizeof(alternateStack);
  ::sigaltstack(&stack, nullptr);
  struct sigaction action {};
  action.sa_sigaction = &onFatalSignal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (std::size_t i = 0; i < kFatalSignals.size(); ++i) ::sigaction(kFatalSignals[i], &action, &previousActions[i]);
  installed = true;
}

void removeFatalSignalHandlers() {
  std::lock_guard lock(installMutex);
  if (!installed) return;
  for (std::size_t i = 0; i < kFatalSignals.size(); ++i) ::sigaction(kFatalSignals[i], &previousActions[i], nullptr);
  installed = false;
  activePlan.store(nullptr);
}

std::optional<Event> crashEventFromMarker(std::string_view text) {
  const auto marker = nlohmann::json::parse(text, nullptr, false);
  if (!marker.is_object()) return std::nullopt;
  const auto id = marker.find("event_id");
  const auto signal = marker.find("signal");
  if (id == marker.end() || !id->is_string() || id->get<std::string>().empty() || signal == marker.end() ||
      !signal->is_number_integer()) {
    return std::nullopt;
  }
  Event event;
  event.eventId = id->get<std::string>();
  event.level = Level::fatal;
  const int number = signal->get<int>();
  const std::string name = signalName(number);
  event.message = fmt::format("Fatal signal {} ({})", number, name);
  event.exception = Exception{name, event.message};
  event.release = marker.value("release", "");
  event.environment = marker.value("environment", "");
  if (auto time = marker.find("time"); time != marker.end() && time->is_number_integer()) {
    event.timestamp = Timestamp(std::chrono::seconds(time->get<std::int64_t>()));
  }
  event.tags["crash"] = "signal";
  return event;
}

}  // namespace platform::crashreport
