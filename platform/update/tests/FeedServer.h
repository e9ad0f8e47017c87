// An update feed for tests: an HTTPS server on 127.0.0.1 with a certificate made for the run,
// feeds signed with the build's key, and a stand-in installer bundle, signed with that key as
// the installer's identifier, whose program tells the test through a FIFO that it ran.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/codesign/CodeSign.h"
#include "platform/foundation/InfoDictionary.h"
#include "platform/update/Update.h"

namespace platform::update::testing {

inline std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void writeFile(const std::filesystem::path& path, const std::string& bytes, std::filesystem::perms mode) {
  std::ofstream(path, std::ios::binary) << bytes;
  std::filesystem::permissions(path, mode);
}

// One tar entry, written by hand so that tests can make the archives a packer would refuse to.
struct TarEntry {
  TarEntry(std::string name, char type = '0', std::string data = {}, std::string link = {}, unsigned mode = 0644)
      : name(std::move(name)), type(type), data(std::move(data)), link(std::move(link)), mode(mode) {}
  std::string name;
  char type = '0';
  std::string data;
  std::string link;
  unsigned mode = 0644;
};

inline std::string tarArchive(const std::vector<TarEntry>& entries) {
  std::string out;
  for (const auto& entry : entries) {
    char header[512] = {};
    std::snprintf(header, 100, "%s", entry.name.c_str());
    std::snprintf(header + 100, 8, "%07o", entry.mode);
    std::snprintf(header + 108, 8, "%07o", 0u);
    std::snprintf(header + 116, 8, "%07o", 0u);
    std::snprintf(header + 124, 12, "%011llo", static_cast<unsigned long long>(entry.data.size()));
    std::snprintf(header + 136, 12, "%011o", 0u);
    header[156] = entry.type;
    std::snprintf(header + 157, 100, "%s", entry.link.c_str());
    std::memcpy(header + 257, "ustar", 6);
    std::memcpy(header + 263, "00", 2);
    std::memset(header + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : header) sum += c;
    std::snprintf(header + 148, 8, "%06o", sum);
    out.append(header, 512);
    out += entry.data;
    out.append((512 - entry.data.size() % 512) % 512, '\0');
  }
  out.append(1024, '\0');
  return out;
}

// A certificate for 127.0.0.1 and its key, made once for the test program and removed when it
// ends.
struct TestCertificate {
  std::filesystem::path folder;
  std::filesystem::path certificate;
  std::filesystem::path key;

  static const TestCertificate& shared() {
    static const TestCertificate made = [] {
      char pattern[] = "/tmp/corvane-update-cert-XXXXXX";
      TestCertificate c{::mkdtemp(pattern), {}, {}};
      c.certificate = c.folder / "server.pem";
      c.key = c.folder / "server.key";
      const std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 "
                                  "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" + c.key.string() +
                                  "' -out '" + c.certificate.string() + "' 2>/dev/null";
      if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl could not make the test certificate");
      std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(shared().folder, ignored);
      });
      return c;
    }();
    return made;
  }
};

class FeedServer {
 public:
  FeedServer() {
    char pattern[] = "/tmp/corvane-update-test-XXXXXX";
    folder = ::mkdtemp(pattern);
    const TestCertificate& made = TestCertificate::shared();
    certificate = made.certificate;
    server_ = std::make_unique<httplib::SSLServer>(made.certificate.c_str(), made.key.c_str());
    server_->Get(R"(/generated/.*)", [this](const httplib::Request& request, httplib::Response& response) {
      Generated generated;
      {
        std::lock_guard lock(mutex_);
        const auto found = generated_.find(request.path);
        if (found == generated_.end()) {
          response.status = 404;
          return;
        }
        generated = found->second;
      }
      // The announced length goes out in the headers; the bytes follow a piece at a time, never
      // held whole, until `sent` of them have gone (then the connection is cut) or the test lets
      // a stalled answer go.
      response.set_content_provider(
          generated.announced, "application/octet-stream",
          [this, generated](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            if (offset >= generated.sent) {
              if (!generated.stall) return false;
              std::unique_lock lock(mutex_);
              released_.wait_for(lock, std::chrono::seconds(20), [this] { return releasedFlag_; });
              return false;
            }
            static const std::string piece(64 * 1024, 'g');
            const std::size_t step = std::min({length, piece.size(), generated.sent - offset});
            return sink.write(piece.data(), step);
          });
    });
    server_->Get(R"(/.*)", [this](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard lock(mutex_);
      requests.push_back(request.path);
      const auto found = files_.find(request.path);
      if (found == files_.end()) {
        response.status = 404;
        return;
      }
      response.set_content(found->second, "application/octet-stream");
    });
    // Plain SO_REUSEADDR (the library's default adds SO_REUSEPORT, which would let two tests
    // share a port), and no delayed small writes.
    server_->set_socket_options([](int socket) {
      int yes = 1;
      ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    });
    server_->set_tcp_nodelay(true);
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::yield();
    signingKey = codesign::Key::fromPemFile(CORVANE_TEST_SIGNING_KEY).value();
  }
  ~FeedServer() {
    stop();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
  FeedServer(const FeedServer&) = delete;
  FeedServer& operator=(const FeedServer&) = delete;

  // Closes the server: later requests find nothing listening.
  void stop() {
    if (!server_) return;
    releaseStalled();
    server_->stop();
    thread_.join();
    server_.reset();
  }

  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }

  // Forgets everything served so far.
  void clear() {
    std::lock_guard lock(mutex_);
    files_.clear();
  }

  void serve(const std::string& path, std::string bytes) {
    std::lock_guard lock(mutex_);
    files_[path] = std::move(bytes);
  }

  // Serves at /generated/<name> an answer that announces `announced` bytes of 'g' and sends
  // `sent` of them; then cuts the connection, or with `stall` sends nothing more until
  // `releaseStalled()`. Returns its address.
  std::string serveGenerated(const std::string& name, std::size_t announced, std::size_t sent, bool stall = false) {
    std::lock_guard lock(mutex_);
    generated_["/generated/" + name] = Generated{announced, sent, stall};
    return url("/generated/" + name);
  }

  void releaseStalled() {
    {
      std::lock_guard lock(mutex_);
      releasedFlag_ = true;
    }
    released_.notify_all();
  }

  // Serves `document` at /feed.json with its signature (by `key`, the build's by default).
  void serveFeed(const std::string& document, const codesign::Key* key = nullptr) {
    serve("/feed.json", document);
    const auto signature = (key != nullptr ? *key : signingKey).sign(document).value();
    serve("/feed.json.sig", codesign::signatureLine(signature));
  }

  static std::string feedDocument(const std::string& version, const std::string& build, const std::string& url,
                                  const std::string& archive) {
    return nlohmann::json{{"version", version}, {"build", build}, {"url", url}, {"size", archive.size()},
                          {"sha256", sha256Hex(archive)}, {"releaseNotes", "https://corvane.example/notes"}}
        .dump();
  }

  // The stand-in installer, packed as the release packs it (GNU tar); its program writes "ran"
  // into `ranFifo()`.
  std::string installerArchive(std::string_view identifier = kInstallerIdentifier) {
    const std::filesystem::path staging = folder / ("staging-" + std::string(identifier));
    const std::filesystem::path bundle = staging / kInstallerBundleName;
    std::filesystem::create_directories(bundle / "Contents/Resources");
    writeFile(bundle / kInstallerProgramName, "#!/bin/sh\necho ran > '" + ranFifo().string() + "'\n",
              std::filesystem::perms(0755));
    writeFile(bundle / "Contents/Resources/readme.txt", std::string(200 * 1024, 'x'), std::filesystem::perms(0644));
    if (!codesign::signPath(bundle.string(), identifier, signingKey)) throw std::runtime_error("cannot sign the bundle");
    const std::filesystem::path tar = staging / "installer.tar";
    const std::string command = "tar -C '" + staging.string() + "' -cf '" + tar.string() + "' " +
                                std::string(kInstallerBundleName);
    if (std::system(command.c_str()) != 0) throw std::runtime_error("tar failed");
    return readFile(tar);
  }

  std::filesystem::path ranFifo() {
    const std::filesystem::path fifo = folder / "ran.fifo";
    if (!std::filesystem::exists(fifo)) ::mkfifo(fifo.c_str(), 0600);
    return fifo;
  }

  // Whether the stand-in installer says it ran within `timeoutMs`.
  bool installerRan(int timeoutMs = 10'000) {
    const int fd = ::open(ranFifo().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    // Keep a writer of our own open, so that poll waits for the installer's line instead of
    // reporting a hang-up before it has opened the FIFO.
    const int keep = ::open(ranFifo().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    pollfd wait{fd, POLLIN, 0};
    const bool ran = ::poll(&wait, 1, timeoutMs) == 1;
    ::close(keep);
    ::close(fd);
    return ran;
  }

  // Settings that reach this server, as a copy of a bundle whose Contents/Info.plist names this
  // feed and trusts its certificate; downloads go under `folder`.
  Settings settings() const {
    const std::filesystem::path contents = folder / "Copy.app/Contents";
    std::filesystem::create_directories(contents);
    std::ofstream(contents / "Info.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>\n"
        << "<key>" << kFeedURLInfoKey << "</key><string>" << url("/feed.json") << "</string>\n"
        << "<key>" << kTrustedCertificatesInfoKey << "</key><string>" << certificate.string() << "</string>\n"
        << "</dict></plist>\n";
    Settings s = Settings::fromInfo(foundation::InfoDictionary::readOrStop(contents / "Info.plist"));
    s.downloadsFolder = folder / "downloads";
    return s;
  }

  std::filesystem::path folder;
  std::filesystem::path certificate;
  codesign::Key signingKey = codesign::Key::generate().value();
  std::vector<std::string> requests;

 private:
  struct Generated {
    std::size_t announced = 0;
    std::size_t sent = 0;
    bool stall = false;
  };
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mutex_;
  std::map<std::string, std::string> files_;
  std::map<std::string, Generated> generated_;
  std::condition_variable released_;
  bool releasedFlag_ = false;
};

}  // namespace platform::update::testing
