#include "installer/bless/Bless.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <system_error>

#include "platform/foundation/UniqueFd.h"
#include "shared/Process.h"
#include "shared/install/HelperProtocol.h"

extern char** environ;

namespace installer::bless {
namespace {

namespace fs = std::filesystem;
using platform::foundation::UniqueFd;
using Result = std::expected<void, std::string>;

std::string errnoText(int error) { return std::error_code(error, std::generic_category()).message(); }
std::unexpected<std::string> failure(std::string_view what, int error) {
  return std::unexpected(fmt::format("{}: {}", what, errnoText(error)));
}

CommandRunner defaultRunner() {
  return [](const std::string& executable, const std::vector<std::string>& arguments) {
    return shared::runProcess(executable, arguments);
  };
}

// Copies a regular file (never through a link) to `to`, created 0700 by root.
Result copyRegularFile(const std::string& from, const std::string& to) {
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!in) return failure(from, errno);
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return failure(from, errno);
  if (!S_ISREG(st.st_mode)) return std::unexpected(from + " is not a regular file");
  UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0700));
  if (!out) return failure(to, errno);
  char buffer[1 << 16];
  while (true) {
    const ssize_t got = ::read(in.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return failure(from, errno);
    if (got == 0) break;
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = ::write(out.get(), buffer + done, static_cast<std::size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) return failure(to, errno);
      done += put;
    }
  }
  // The signed mode travels with the copy (the signature covers it); never set-id bits.
  if (::fchmod(out.get(), st.st_mode & 0777) != 0) return failure(to, errno);
  return {};
}

// Writes `text` to `path` through a temporary sibling and a rename, mode 0644.
Result writeFileAtomically(const std::string& path, const std::string& text) {
  const std::string temporary = path + ".new";
  ::unlink(temporary.c_str());
  UniqueFd out(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!out) return failure(temporary, errno);
  if (::write(out.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()) || ::fsync(out.get()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    return failure(temporary, error);
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    return failure(path, error);
  }
  return {};
}

Result makeFolder(const std::string& path, mode_t mode) {
  std::error_code error;
  fs::create_directories(path, error);
  if (error) return std::unexpected(fmt::format("{}: {}", path, error.message()));
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::unexpected(path + " is not a folder");
  if (::chmod(path.c_str(), mode) != 0) return failure(path, errno);
  return {};
}

// Binds the helper's socket, replacing a stale one: 0666 so every user's installer can connect
// (the helper checks each client itself).
std::expected<UniqueFd, std::string> bindSocket(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return std::unexpected("socket path too long: " + path);
  std::memcpy(address.sun_path, path.data(), path.size());
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return failure(path, errno);
  UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket) return failure("socket", errno);
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return failure(path, errno);
  if (::chmod(path.c_str(), 0666) != 0 || ::listen(socket.get(), 16) != 0) return failure(path, errno);
  return socket;
}

// Starts the helper in a session of its own with the socket as fd 3, its standard streams on
// /dev/null, and the environment without pkexec's and the loader's variables.
std::expected<pid_t, std::string> startHelper(const std::string& program, int socket,
                                              const std::vector<std::string>& arguments) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry; ++entry) {
    const std::string_view text(*entry);
    if (text.starts_with("PKEXEC_UID=") || text.starts_with("LD_") || text.starts_with("LISTEN_")) continue;
    environment.emplace_back(text);
  }
  environment.push_back("LISTEN_FDS=1");
  environment.push_back("LISTEN_PID=");  // completed in the child
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<char*> argvPointers;
  for (auto& argument : argv) argvPointers.push_back(argument.data());
  argvPointers.push_back(nullptr);

  const pid_t child = ::fork();
  if (child < 0) return failure("fork", errno);
  if (child == 0) {
    // corvane-bless is single-threaded, so the child may build its last variable.
    environment.back() += std::to_string(::getpid());
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    ::setsid();
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    if (socket == 3) {
      ::fcntl(3, F_SETFD, 0);
    } else if (::dup2(socket, 3) != 3) {
      ::_exit(127);
    }
    ::signal(SIGPIPE, SIG_DFL);
    ::execve(program.c_str(), argvPointers.data(), envp.data());
    ::_exit(127);
  }
  return child;
}

}  // namespace

// Any user can connect to the socket, and the helper ends whenever its last connection does, so
// one user connecting in a loop starts it over and over. systemd's default limits on that (20
// activations in 2 s for the socket, 5 starts in 10 s for the service) would then put the socket
// or the service into a failed state for every user until an administrator resets it: neither
// unit sets a limit. The helper's own bounds on connections are what hold such a user back.
std::string socketUnitText(const shared::HelperPaths& paths) {
  return fmt::format(
      "[Unit]\n"
      "Description=Corvane installer helper socket\n"
      "\n"
      "[Socket]\n"
      "ListenStream={}\n"
      "SocketMode=0666\n"
      "DirectoryMode=0755\n"
      "TriggerLimitIntervalSec=0\n"
      "\n"
      "[Install]\n"
      "WantedBy=sockets.target\n",
      paths.socket());
}

std::string serviceUnitText(const shared::HelperPaths& paths) {
  // KillMode=process: stopping the helper spares the remover it started. TasksMax: the helper
  // runs its main thread, four client checks and at most 32 served connections (37 tasks); the
  // rest leaves room for a remover and its own children. Past the limit a connection is refused.
  return fmt::format(
      "[Unit]\n"
      "Description=Corvane installer helper\n"
      "Requires={}\n"
      "StartLimitIntervalSec=0\n"
      "\n"
      "[Service]\n"
      "ExecStart={}\n"
      "KillMode=process\n"
      "TasksMax=64\n",
      shared::kSocketUnitName, paths.helperProgram());
}

bool blessHelper(const std::string& installerBundle) {
  BlessOptions options;
  options.asRoot = ::geteuid() == 0;
  return blessHelper(installerBundle, options);
}

bool blessHelper(const std::string& installerBundle, const BlessOptions& options) {
  auto log = [&](const std::string& text) {
    if (options.log) options.log(shared::InstallLogType::error, text);
  };
  const CommandRunner run = options.run ? options.run : defaultRunner();
  const std::string bless = installerBundle + std::string(shared::kBlessBundlePath);
  std::vector<std::string> arguments{installerBundle};
  if (!options.rootPrefix.empty()) arguments.insert(arguments.end(), {"--root-prefix", options.rootPrefix});
  std::string executable = bless;
  if (!options.asRoot) {
    arguments.insert(arguments.begin(), bless);
    executable = "/usr/bin/pkexec";
  }
  const auto [status, output, error] = run(executable, arguments);
  if (status == 0) return true;
  // pkexec: 126 when the user dismissed the dialog or was not authorised, 127 when refused.
  if (!options.asRoot && (status == 126 || status == 127)) {
    log(fmt::format("Authorization failed: {}", status));
    return false;
  }
  // corvane-bless's last line gives its reason.
  std::string_view reason(error);
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r')) reason.remove_suffix(1);
  if (const auto line = reason.rfind('\n'); line != std::string_view::npos) reason.remove_prefix(line + 1);
  constexpr std::string_view prefix = "Bless helper failed: ";
  if (reason.starts_with(prefix)) reason.remove_prefix(prefix.size());
  if (reason.empty()) reason = status < 0 ? std::string_view("could not start corvane-bless") : "exit status";
  log(fmt::format("Bless helper failed: {}{}", reason, reason == "exit status" ? fmt::format(" {}", status) : ""));
  return false;
}

std::expected<void, std::string> installHelper(const std::string& installerBundle, const BlessEnvironment& environment) {
  const auto& paths = environment.paths;
  auto log = [&](shared::InstallLogType type, const std::string& text) {
    if (environment.log) environment.log(type, text);
  };
  if (installerBundle.empty() || installerBundle.front() != '/') {
    return std::unexpected("the installer path must be absolute: " + installerBundle);
  }
  const std::string source = installerBundle + std::string(shared::kHelperBundlePath);

  // 1. A root-only staging copy, checked where no user can change it.
  if (auto made = makeFolder(paths.helperFolder(), 0755); !made) return made;
  std::string staging = paths.helperFolder() + "/.staging.XXXXXX";
  if (::mkdtemp(staging.data()) == nullptr) return failure(paths.helperFolder(), errno);
  struct StagingRemover {
    std::string path;
    ~StagingRemover() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  } stagingRemover{staging};
  const std::string staged = staging + "/" + std::string(shared::kInstallerHelperLabel);
  if (auto copied = copyRegularFile(source, staged); !copied) return copied;
  // An unsigned helper has no signature to copy; the check below refuses it.
  if (struct stat st {}; ::lstat((source + ".sig").c_str(), &st) == 0 || errno != ENOENT) {
    if (auto copied = copyRegularFile(source + ".sig", staged + ".sig"); !copied) return copied;
  }
  if (!shared::verifyCodeSignature(staged, shared::kInstallerHelperLabel, environment.log,
                                   environment.trustedPublicKeyPem)) {
    return std::unexpected("the helper's signature is not valid");
  }

  // 2. An earlier helper started without systemd goes first: it holds the old socket.
  if (!environment.systemd) {
    if (auto pid = shared::readPidFile(paths.pidFile());
        pid && environment.executableOf && environment.executableOf(*pid) == paths.helperProgram()) {
      log(shared::InstallLogType::standard, fmt::format("Stopping the earlier helper {}", *pid));
      ::kill(*pid, SIGTERM);
    }
  }

  // 3. The checked copy takes its place.
  if (::chmod(staged.c_str(), 0755) != 0) return failure(staged, errno);
  if (::rename(staged.c_str(), paths.helperProgram().c_str()) != 0) return failure(paths.helperProgram(), errno);

  // 4. Its units, then its socket.
  if (auto made = makeFolder(paths.unitFolder(), 0755); !made) return made;
  if (auto written = writeFileAtomically(paths.socketUnit(), socketUnitText(paths)); !written) return written;
  if (auto written = writeFileAtomically(paths.serviceUnit(), serviceUnitText(paths)); !written) return written;

  if (environment.systemd) {
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"daemon-reload"}, std::vector<std::string>{"start", std::string(shared::kSocketUnitName)}}) {
      const auto [status, output, error] = (environment.run ? environment.run : defaultRunner())("/bin/systemctl", arguments);
      if (status != 0) {
        std::string line = "/bin/systemctl";
        for (const auto& argument : arguments) line += " " + argument;
        return std::unexpected(fmt::format("{}: {}", line, error.empty() ? fmt::format("exit status {}", status) : error));
      }
    }
    return {};
  }

  if (auto made = makeFolder(paths.runFolder(), 0755); !made) return made;
  auto socket = bindSocket(paths.socket());
  if (!socket) return std::unexpected(socket.error());
  std::vector<std::string> arguments;
  if (!paths.prefix.empty()) arguments = {"--root-prefix", paths.prefix};
  auto pid = startHelper(paths.helperProgram(), socket->get(), arguments);
  if (!pid) return std::unexpected(pid.error());
  return writeFileAtomically(paths.pidFile(), fmt::format("{}\n", *pid));
}

}  // namespace installer::bless
