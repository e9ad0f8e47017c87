// The plain alternative for the real-road benchmark (bench/real_road.sh): a bare cpp-httplib
// server doing a sign-in's own work and nothing else. At start it makes an SQLite database with
// one profile row and a P-256 key; per GET it looks the row up by the request's handle, signs the
// nonce, handle and redirect with the key (ECDSA P-256 over SHA-256), writes the signed handle to
// a small file durably (a temporary file, fsync, rename, fsync of the folder, as the app writes
// its default profile) and answers the JSON redirect the agent sends, with the same CORS header
// and connection policy. No gate, no bus, no prompt, no log.
//
//   road-bare-signer PORT HANDLE
#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <httplib.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct ContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

std::string base64Url(const std::vector<unsigned char>& bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    for (int shift : {18, 12, 6, 0}) out.push_back(alphabet[(v >> shift) & 63]);
  }
  if (i < bytes.size()) {
    unsigned v = bytes[i] << 16;
    if (i + 1 < bytes.size()) v |= bytes[i + 1] << 8;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (i + 1 < bytes.size()) out.push_back(alphabet[(v >> 6) & 63]);
  }
  return out;
}

std::string percentEncoded(const std::string& text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += {'%', hex[c >> 4], hex[c & 15]};
    }
  }
  return out;
}

// The redirect as a JSON string's content.
std::string jsonEscaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    if (static_cast<unsigned char>(c) >= 0x20) out.push_back(c);
  }
  return out;
}

class Signer {
 public:
  bool open(const fs::path& folder, const std::string& handle) {
    folder_ = folder;
    database_ = folder / "store.db";
    sqlite3* db = nullptr;
    if (sqlite3_open(database_.c_str(), &db) != SQLITE_OK) return false;
    bool made = sqlite3_exec(db,
                             "PRAGMA journal_mode=WAL;"
                             "CREATE TABLE profiles(id INTEGER PRIMARY KEY AUTOINCREMENT, handle TEXT NOT NULL UNIQUE,"
                             " key_id TEXT NOT NULL, name TEXT NOT NULL, login_uri TEXT);",
                             nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_stmt* insert = nullptr;
    made = made &&
           sqlite3_prepare_v2(db,
                              "INSERT INTO profiles(handle, key_id, name, login_uri)"
                              " VALUES(?1, 'bench-key', 'Bench', 'https://login.corvane.example/')",
                              -1, &insert, nullptr) == SQLITE_OK &&
           sqlite3_bind_text(insert, 1, handle.data(), static_cast<int>(handle.size()), SQLITE_TRANSIENT) == SQLITE_OK &&
           sqlite3_step(insert) == SQLITE_DONE;
    sqlite3_finalize(insert);
    sqlite3_close(db);
    key_.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    return made && key_ != nullptr;
  }

  // The redirect for one request, or nothing when no profile has the handle or a step fails.
  std::optional<std::string> signIn(const std::string& nonce, const std::string& handle, const std::string& redirect) {
    if (!hasProfile(handle)) return std::nullopt;
    auto signature = sign(nonce + "\n" + handle + "\n" + redirect);
    if (!signature || !writeDurably(handle)) return std::nullopt;
    const char separator = redirect.find('?') == std::string::npos ? '?' : '&';
    return redirect + separator + "handle=" + percentEncoded(handle) + "&assertion=" + base64Url(*signature);
  }

 private:
  // One read-only connection and statement per server thread.
  struct Connection {
    sqlite3* db = nullptr;
    sqlite3_stmt* lookup = nullptr;
    ~Connection() {
      sqlite3_finalize(lookup);
      sqlite3_close(db);
    }
  };

  bool hasProfile(const std::string& handle) {
    thread_local Connection connection;
    if (connection.db == nullptr) {
      if (sqlite3_open_v2(database_.c_str(), &connection.db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) !=
              SQLITE_OK ||
          sqlite3_prepare_v2(connection.db, "SELECT id, key_id, name, login_uri FROM profiles WHERE handle = ?1", -1,
                             &connection.lookup, nullptr) != SQLITE_OK) {
        return false;
      }
    }
    sqlite3_reset(connection.lookup);
    sqlite3_bind_text(connection.lookup, 1, handle.data(), static_cast<int>(handle.size()), SQLITE_TRANSIENT);
    return sqlite3_step(connection.lookup) == SQLITE_ROW;
  }

  std::optional<std::vector<unsigned char>> sign(const std::string& statement) {
    std::unique_ptr<EVP_MD_CTX, ContextFree> context(EVP_MD_CTX_new());
    std::size_t size = 0;
    if (!context || EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1 ||
        EVP_DigestSign(context.get(), nullptr, &size, reinterpret_cast<const unsigned char*>(statement.data()),
                       statement.size()) != 1) {
      return std::nullopt;
    }
    std::vector<unsigned char> signature(size);
    if (EVP_DigestSign(context.get(), signature.data(), &size, reinterpret_cast<const unsigned char*>(statement.data()),
                       statement.size()) != 1) {
      return std::nullopt;
    }
    signature.resize(size);
    return signature;
  }

  bool writeDurably(const std::string& handle) {
    const fs::path file = folder_ / "defaults.json";
    const fs::path temporary = folder_ / ("defaults.json." + std::to_string(++writes_));
    const std::string bytes = "{\"profileHandle\":\"" + handle + "\"}";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const bool written = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) &&
                         ::fsync(fd) == 0;
    ::close(fd);
    if (!written || ::rename(temporary.c_str(), file.c_str()) != 0) {
      ::unlink(temporary.c_str());
      return false;
    }
    const int dir = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return false;
    const bool synced = ::fsync(dir) == 0;
    ::close(dir);
    return synced;
  }

  fs::path folder_;
  fs::path database_;
  std::unique_ptr<EVP_PKEY, KeyFree> key_;
  std::atomic<unsigned long> writes_{0};
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: road-bare-signer PORT HANDLE\n";
    return 2;
  }
  const int port = std::atoi(argv[1]);
  // The database and the written file live on the same file system as the app's (the temporary
  // folder's), removed at the end.
  std::string pattern = (fs::temp_directory_path() / "road-bare-signer-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::cerr << "road-bare-signer: cannot make a temporary folder\n";
    return 1;
  }
  const fs::path folder = pattern;
  Signer signer;
  if (!signer.open(folder, argv[2])) {
    std::cerr << "road-bare-signer: cannot make the database or the key in " << folder << "\n";
    fs::remove_all(folder);
    return 1;
  }

  // SIGTERM and SIGINT stop the server from a thread of their own, so that the folder is removed.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  httplib::Server server;
  server.set_tcp_nodelay(true);
  // The agent's connection policy: a connection stays open for further requests while it is
  // used, and closes after 5 s of idleness.
  server.set_keep_alive_max_count(1000000);
  server.set_keep_alive_timeout(5);
  server.Get(".*", [&signer](const httplib::Request& request, httplib::Response& response) {
    response.set_header("Access-Control-Allow-Origin", request.get_header_value("Origin"));
    response.set_header("Vary", "Origin");
    const auto redirect = signer.signIn(request.get_param_value("nonce"), request.get_param_value("handle"),
                                        request.get_param_value("redirect_uri"));
    response.set_content(redirect ? "{\"redirect\":\"" + jsonEscaped(*redirect) + "\"}" : R"({"error":"notFound"})",
                         "application/json");
  });
  std::thread([&server, stopSignals] {
    int signal = 0;
    sigwait(&stopSignals, &signal);
    server.stop();
  }).detach();
  const bool listened = server.listen("127.0.0.1", port);
  fs::remove_all(folder);
  if (!listened) {
    std::cerr << "road-bare-signer: cannot listen on 127.0.0.1:" << port << "\n";
    return 1;
  }
  return 0;
}
