// nexalctl: the local credential core from the command line.
//
//   nexalctl [--store PATH] [--json] list
//   nexalctl [--store PATH] [--json] [--yes] register URL
//   nexalctl [--store PATH] [--json] [--yes] signin URL
//   nexalctl [--store PATH] [--json] migrate
//   nexalctl [--store PATH] [--json] delete HANDLE
//   nexalctl [--store PATH] [--json] verify --nonce NONCE [--] REDIRECT
//   nexalctl [--store PATH] [--json] [--timeout-ms N] [--rendezvous URL] export HANDLE...
//   nexalctl [--store PATH] [--json] [--timeout-ms N] [--rendezvous URL] import CODE
//   nexalctl --help | -h
//
// Options may stand before or after the command and its operands; `--` ends them, and every
// argument after it is an operand, whatever it looks like (`delete -- -h` deletes a profile named
// "-h"). Before `--`, an argument that begins with "-" and is no option is an operand as well.
//
// The store is the app's: <XDG data home>/<catalog folder>/<catalog folder>-rust.db, where the
// catalog folder is the build channel's XCCONFIG_CATALOG_FOLDER_NAME_MACOS (compiled in: nexalctl
// has no Info.plist beside it). The store used is named on the standard error. Registration and
// sign-in ask for consent on the terminal ("[y/N]" on the standard input; its end is no) before a
// profile is added or anything is signed; --yes answers yes without asking.
//
// Errors are written to the standard error as plain sentences; with --json, as the core's
// structured error, one JSON object per line. `list` adds a last field to a profile whose key
// is missing or whose key file cannot be trusted ("key unusable: <reason>"), and says "no
// profiles" on the standard error when there are none; before it lists, it removes the keys that
// killed processes left pending, as the core does when it opens the store. --help prints the
// usage and touches no store.
//
// Export prints "started CODE" once the code is ready and "received" once the other side has the
// profiles; import prints its steps ("started", "requestsToSign", "receivedSigned",
// "manifestReceived HANDLE|...") and then "imported HANDLE" per new profile. Without
// --rendezvous both meet through $XDG_RUNTIME_DIR, so run them as the same user; with
// --rendezvous mqtts://host:port they meet through that broker, from two computers (the broker's
// credentials come from the settings file, never from the URL). An export through a broker waits
// at most an hour at each step: a longer --timeout-ms is cut to that, and said so on the standard
// error. Ctrl-C cancels a running transfer; an export canceled after the profiles were sent says
// that the other device may hold them.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <malloc.h>
#include <signal.h>
#include <sqlite3.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <future>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "../src/Engine.h"
#include "../src/Keys.h"
#include "../src/Rendezvous.h"
#include "../src/RequestUrl.h"
#include "../src/Store.h"
#include "../src/Transfer.h"
#include "enclave/EncodingExtensions.h"
#include "platform/nexal/LocalNexal.h"

namespace {

using namespace platform::nexal;

constexpr const char* kUsage =
    "usage: nexalctl [--store PATH] [--json] [--yes] [--timeout-ms N] list | register URL | signin URL |"
    " migrate |"
    " delete HANDLE |"
    " verify --nonce NONCE [--] REDIRECT | [--rendezvous URL] export HANDLE... | [--rendezvous URL] import CODE\n"
    "options may stand anywhere before \"--\"; every argument after \"--\" is an operand\n";

int usage() {
  std::cerr << kUsage;
  return 2;
}

// The app's store, found as the app finds it: the data folder is $XDG_DATA_HOME when it is an
// absolute path, else ~/.local/share.
std::optional<std::filesystem::path> appStore() {
  std::filesystem::path data;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/') {
    data = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    data = std::filesystem::path(home) / ".local" / "share";
  } else {
    return std::nullopt;
  }
  const std::string folder = CORVANE_CATALOG_FOLDER;
  return data / folder / (folder + "-rust.db");
}

bool jsonErrors = false;
// Whether transfers go through a rendezvous broker (--rendezvous).
bool rendezvousInUse = false;

// The core's error as {"Domain","Name","Msg"}: its structured form, or one made for a plain text.
nlohmann::json structuredOf(const BridgeError& error) {
  const std::string& text = error.localizedDescription();
  if (text.starts_with("-->(") && text.ends_with(")<--")) {
    auto parsed = nlohmann::json::parse(text.substr(4, text.size() - 8), nullptr, false);
    if (parsed.is_object()) return parsed;
  }
  return {{"Domain", "core"},
          {"Name", error.kind() == BridgeError::Case::decodeError ? "decodeError" : "coreError"},
          {"Msg", text}};
}

// A text as a sentence: a capital first letter and a full stop.
std::string asSentence(std::string text) {
  if (text.empty()) return "The request failed.";
  if (text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 'a' + 'A');
  if (text.back() != '.' && text.back() != '?' && text.back() != '!') text.push_back('.');
  return text;
}

// What a person reads for the core's error.
std::string plainSentence(const BridgeError& error) {
  static const std::map<std::string, std::string> kSentences{
      {"unknownToken", "No export is waiting for this code. Check the code shown on the other side, or start the export again."},
      {"connectionTimeout", "The other side did not answer in time."},
      {"serviceUnavailable", "Transfers need a runtime folder (XDG_RUNTIME_DIR), and there is none."},
      {"invalidData", "The transfer data is damaged."},
      {"tooManyAttempts", "Three wrong codes were tried: the export is withdrawn. Start it again."},
      {"notFound", "There is no matching profile."},
      {"userCanceled", "Canceled."},
      {"localAuthenticationFailed", "Local authentication failed."},
      {"localAuthenticationUnavailable", ""},
      {"missingToken", "The request has no token."},
      {"tokenExpired", "The request has expired."},
      {"invalidToken", "The request is malformed."},
      {"alreadyRegistered", "This registration token was used before."},
      {"profileExists", "A profile with this handle already exists."},
  };
  const std::string& text = error.localizedDescription();
  // A canceled transfer, as the app tells it: a decode error that says "aborted".
  if (error.kind() == BridgeError::Case::decodeError && text.find("aborted") != std::string::npos) {
    if (text == detail::kExportAbortedAfterEndorsements)
      return "The export was canceled after the profiles were sent; the other device may hold them.";
    if (text.starts_with("import")) return "The import was canceled.";
    if (text.starts_with("export")) return "The export was canceled.";
  }
  const nlohmann::json structured = structuredOf(error);
  if (structured.value("Domain", "") != "core") {
    const std::string name = structured.value("Name", "");
    // The core says why where it knows more than that the service failed (a flooded mailbox).
    if (const std::string message = structured.value("Msg", "");
        name == "serviceUnavailable" && !message.empty() &&
        message != structuredOf(detail::named("rendezvous", name)).value("Msg", ""))
      return asSentence(message);
    if (name == "serviceUnavailable" && rendezvousInUse)
      return "The rendezvous broker cannot be reached, or its address or settings file is refused.";
    if (name == "connectionTimeout" && rendezvousInUse) return "The rendezvous broker or the other side did not answer in time.";
    if (auto it = kSentences.find(name); it != kSentences.end() && !it->second.empty()) return it->second;
    if (name == "localAuthenticationUnavailable")
      return "Local authentication is not available: " + asSentence(structured.value("Msg", ""));
    return asSentence(structured.value("Msg", name));
  }
  return asSentence(text);
}

// Why a typed code cannot be one, before anything is asked of anyone: codes are kCodeLength
// letters and digits, with dashes and spaces ignored and letters in either case.
std::optional<std::string> malformedCode(std::string_view typed) {
  std::size_t length = 0;
  for (char c : typed) {
    if (c == '-' || c == ' ') continue;
    const bool alphanumeric = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!alphanumeric)
      return fmt::format("That is not a transfer code: a code holds only the letters A-Z and the digits 0-9 "
                         "(dashes and spaces are ignored).");
    ++length;
  }
  if (length != detail::kCodeLength)
    return fmt::format("That is not a transfer code: it has {} letters and digits, and a code has {}.", length,
                       detail::kCodeLength);
  return std::nullopt;
}

bool askYesNo(const std::string& question) {
  std::cerr << question << " [y/N] " << std::flush;
  std::string answer;
  if (!std::getline(std::cin, answer)) return false;
  return answer == "y" || answer == "Y" || answer == "yes";
}

template <class T>
std::expected<T, BridgeError> await(const std::function<void(Callback<T>)>& call) {
  std::promise<std::expected<T, BridgeError>> promise;
  auto future = promise.get_future();
  call([&promise](std::expected<T, BridgeError> result) { promise.set_value(std::move(result)); });
  return future.get();
}

int fail(const BridgeError& error) {
  if (jsonErrors) {
    std::cerr << structuredOf(error).dump() << "\n";
  } else {
    std::cerr << "nexalctl: " << plainSentence(error) << "\n";
  }
  return 1;
}

// A failure of the tool itself (no core error): the sentence, or its structured form.
int failWith(std::string_view name, const std::string& sentence, int status) {
  if (jsonErrors) {
    std::cerr << nlohmann::json{{"Domain", "nexalctl"}, {"Name", name}, {"Msg", sentence}}.dump() << "\n";
  } else {
    std::cerr << "nexalctl: " << sentence << "\n";
  }
  return status;
}

// Lists the store's profiles, a line each, and why a profile's key cannot be used where it cannot.
// The store is read in one read transaction, twice: once for the keys, which are looked up in one
// pass over the keychain's index and their files' status checked, never read, and once for the
// lines, written as they are read. Nothing is kept per profile but its key's handle: listing
// costs little per profile, in time and in memory, and starts no cryptography.
int listProfiles(const std::filesystem::path& store) {
  // Memory is never handed back before the process ends: a freed block serves the next one, and
  // no large block costs a mapping of its own (on some virtual machines mapping and unmapping
  // pages costs more than anything else a list does).
  ::mallopt(M_MMAP_THRESHOLD, 1 << 30);
  ::mallopt(M_TRIM_THRESHOLD, 1 << 30);
  auto connection = detail::Connection::open(store);
  if (!connection) return fail(BridgeError::coreError(connection.error().text));
  if (auto migrated = (*connection)->migrate(); !migrated) return fail(BridgeError::coreError(migrated.error().text));
  // Opened without a core, the store is swept as the core's first connection sweeps it: the keys
  // that killed registrations, imports and deletes left pending are removed (those of processes
  // still running are kept). Otherwise a list after a kill, and every list after it until a core
  // opens the store, would find keys that no profile owns. Nothing pending costs one small read.
  detail::sweepPending(**connection, {});
  // Each page is read once a pass: a small cache serves as well as a large one, and fills far sooner.
  sqlite3_exec((*connection)->handle(), "PRAGMA cache_size = -64", nullptr, nullptr, nullptr);
  std::expected<std::map<std::size_t, std::string>, std::string> unusable;
  std::size_t listed = 0;
  auto read = (*connection)->reading([&]() -> std::expected<void, detail::StoreError> {
    // The keys' handles one after the other, then a view of each.
    auto count = (*connection)->count();
    if (!count) return std::unexpected(count.error());
    std::string text;
    text.reserve(*count * (detail::kKeyHandlePrefix.size() + 36));
    std::vector<std::uint32_t> ends;
    ends.reserve(*count);
    auto keys = (*connection)->keyIds([&](std::string_view keyId) {
      text += detail::kKeyHandlePrefix;  // keyHandle(), without a string per key
      text += keyId;
      ends.push_back(static_cast<std::uint32_t>(text.size()));
    });
    if (!keys) return keys;
    std::vector<std::string_view> handles;
    handles.reserve(ends.size());
    for (std::size_t i = 0, start = 0; i < ends.size(); start = ends[i++])
      handles.emplace_back(text.data() + start, ends[i] - start);
    if (handles.empty()) return {};
    unusable = detail::findKeys(handles);
    // The lines, in the same order, each with its key's state, written a large piece at a time.
    std::string out;
    out.reserve(std::size_t{64} << 10);
    auto put = [&](std::string_view text) { out += text; };
    auto lines = (*connection)->summaries([&](const detail::ProfileSummary& profile) {
      for (const std::string_view field : {profile.handle, profile.name, profile.created, profile.rootFingerprint}) {
        put(field);
        put("\t");
      }
      put("chain ");
      put(std::to_string(profile.chainLength));
      const auto found = unusable ? unusable->find(listed) : std::map<std::size_t, std::string>::const_iterator();
      const std::string* reason = !unusable ? &unusable.error() : found != unusable->end() ? &found->second : nullptr;
      if (reason) {
        put("\tkey unusable: ");
        put(*reason);
      }
      put("\n");
      ++listed;
      if (out.size() >= out.capacity() - 4096) {
        std::fwrite(out.data(), 1, out.size(), stdout);
        out.clear();
      }
    });
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
    return lines;
  });
  if (!read) return fail(BridgeError::coreError(read.error().text));
  connection->reset();
  if (listed == 0) std::cerr << "nexalctl: no profiles\n";
  return 0;
}

struct PemKey {
  X509* cert = nullptr;
  explicit PemKey(const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
  }
  ~PemKey() { X509_free(cert); }
};

bool verifySignature(X509* cert, const std::string& message, const std::vector<std::uint8_t>& signature) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, X509_get0_pubkey(cert)) == 1 &&
                  EVP_DigestVerify(ctx, signature.data(), signature.size(),
                                   reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

// Splits a sign-in redirect into the original redirect_uri, the handle and the assertion.
struct Redirect {
  std::string redirectUri;
  std::string handle;
  std::vector<std::uint8_t> assertion;
};
std::optional<Redirect> readRedirect(const std::string& url) {
  const std::string head = url.substr(0, url.find('#'));
  const auto at = head.rfind("handle=");
  if (at == std::string::npos || at == 0 || (head[at - 1] != '?' && head[at - 1] != '&')) return std::nullopt;
  static constexpr std::array<std::string_view, 2> kNames{"handle", "assertion"};
  auto parameters = detail::parseQuery(std::string_view(head).substr(at), kNames);
  if (!parameters || !parameters->contains("handle") || !parameters->contains("assertion")) return std::nullopt;
  std::string assertion = parameters->at("assertion");
  for (char& c : assertion) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (assertion.size() % 4 != 0) assertion.push_back('=');
  auto bytes = enclave::fromBase64(assertion);
  if (!bytes) return std::nullopt;
  std::string redirectUri = head.substr(0, at - 1);
  if (head[at - 1] == '&' && redirectUri.find('?') == std::string::npos) return std::nullopt;
  return Redirect{redirectUri + url.substr(head.size()), parameters->at("handle"), *bytes};
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::optional<std::filesystem::path> store;
  std::optional<std::string> nonce;
  std::optional<std::chrono::milliseconds> timeout;
  bool assumeYes = false;
  std::string rendezvousUrl;
  std::vector<std::string> rest;
  bool operandsOnly = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // After "--" nothing is an option: a redirect or a handle that reads "--help" is an operand.
    if (operandsOnly) {
      rest.push_back(args[i]);
      continue;
    }
    if (args[i] == "--") {
      operandsOnly = true;
      continue;
    }
    if (args[i] == "--help" || args[i] == "-h") {
      std::cout << kUsage;
      return 0;
    }
    if (args[i] == "--store" && i + 1 < args.size()) {
      store = args[++i];
    } else if (args[i] == "--json") {
      jsonErrors = true;
    } else if (args[i] == "--yes") {
      assumeYes = true;
    } else if (args[i] == "--nonce" && i + 1 < args.size()) {
      nonce = args[++i];
    } else if (args[i] == "--rendezvous" && i + 1 < args.size()) {
      rendezvousUrl = args[++i];
    } else if (args[i] == "--timeout-ms" && i + 1 < args.size()) {
      char* end = nullptr;
      const long long value = std::strtoll(args[++i].c_str(), &end, 10);
      if (end == nullptr || *end != '\0' || value <= 0) return usage();
      timeout = std::chrono::milliseconds(value);
    } else {
      rest.push_back(args[i]);
    }
  }
  if (rest.empty()) return usage();
  const std::string& command = rest[0];
  if (!store) store = appStore();
  if (!store)
    return failWith("noStore", "There is no data folder for the store: set HOME or XDG_DATA_HOME, or name one with --store.", 2);
  // A code that cannot be one is refused before the store or the spool is touched.
  if (command == "import" && rest.size() == 2) {
    if (auto malformed = malformedCode(rest[1])) return failWith("malformedCode", *malformed, 2);
  }
  std::cerr << "nexalctl: store " << store->string() << "\n";
  // A list reads the store and the keychain by itself: no core is made for it.
  if (command == "list" && rest.size() == 1) {
    return listProfiles(*store);
  }

  LocalNexalOptions options;
  options.storePath = *store;
  options.authenticationPrompt = [assumeYes](AuthenticationPrompt prompt, std::function<void(bool)> completion) {
    const bool registration = prompt.operation == AuthenticationPrompt::Operation::registration;
    std::cerr << prompt.appName << (registration ? " asks to add a profile:\n" : " asks to sign in:\n");
    std::string name;
    for (const auto& row : prompt.detailList) {
      std::cerr << "  " << row.label << ": " << row.detail << "\n";
      if (row.label == "Profile") name = row.detail;
    }
    const std::string question = registration ? "Add the profile " + name + "?" : "Allow?";
    if (assumeYes) std::cerr << question << " yes (--yes)\n";
    const bool allowed = assumeYes || askYesNo(question);
    if (completion) completion(allowed);
  };
  // The terminal consent above stands in for local authentication.
  options.askToSign = [](std::optional<std::string>, bool, auto completion) { completion({}); };
  if (timeout) options.transferTimeout = *timeout;
  // The core cuts an export's longer time-out through the broker to the longest a transfer
  // waits there: said here, where the person asked for more.
  if (command == "export" && !rendezvousUrl.empty() && timeout && *timeout > kLongestTransferTimeout)
    std::cerr << "nexalctl: --timeout-ms " << timeout->count() << " is longer than a transfer through the broker waits; "
              << "the export waits at most " << kLongestTransferTimeout.count() << " ms ("
              << std::chrono::duration_cast<std::chrono::minutes>(kLongestTransferTimeout).count() << " minutes) at each step\n";
  options.rendezvousUrl = rendezvousUrl;
  rendezvousInUse = !rendezvousUrl.empty();

  // A transfer runs until the other side answers: Ctrl-C cancels it through the core. SIGINT is
  // blocked before any thread starts, so only the watcher below receives it.
  const bool transfer = command == "export" || command == "import";
  if (transfer) {
    sigset_t interrupt;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    pthread_sigmask(SIG_BLOCK, &interrupt, nullptr);
  }
  auto core = LocalNexal::make(options);
  // Ended before the program ends: once the command is done it is woken with a SIGINT of its own
  // and cancels nothing.
  std::atomic<bool> done{false};
  std::thread watcher;
  if (transfer) {
    watcher = std::thread([core, &done] {
      sigset_t interrupt;
      sigemptyset(&interrupt);
      sigaddset(&interrupt, SIGINT);
      int signal = 0;
      if (sigwait(&interrupt, &signal) == 0 && !done) core->cancel([](auto) {});
    });
  }

  int status = 0;
  if ((command == "register" || command == "signin") && rest.size() == 2) {
    const auto source = command == "register" ? TrustedSource::trustedSource : TrustedSource::untrustedSource;
    auto response = await<HandleUrlResponse>([&](auto callback) { core->handleURL(rest[1], source, std::move(callback)); });
    if (!response) {
      status = fail(response.error());
    } else if (auto* registration = std::get_if<HandleUrlResponse::Registration>(&response->urlResponse)) {
      std::cout << "registered " << registration->profile.handle << "\n";
    } else {
      const auto& signIn = std::get<HandleUrlResponse::SelfIssue>(response->urlResponse);
      std::cout << signIn.redirectURL.value_or("") << "\n";
    }
  } else if (command == "delete" && rest.size() == 2) {
    auto deleted = await<void>([&](auto callback) { core->deleteProfile(rest[1], std::move(callback)); });
    status = deleted ? 0 : fail(deleted.error());
    if (deleted) std::cout << "deleted " << rest[1] << "\n";
  } else if (command == "migrate" && rest.size() == 1) {
    auto migrated = await<void>([&](auto callback) { core->migrate("", store->string(), std::move(callback)); });
    status = migrated ? 0 : fail(migrated.error());
    if (migrated) std::cout << "store ready: " << store->string() << "\n";
  } else if (command == "verify" && rest.size() == 2 && nonce) {
    auto redirect = readRedirect(rest[1]);
    if (!redirect) {
      status = failWith("invalidRedirect", "The redirect holds no handle and assertion.", 2);
    } else {
      auto profiles = await<std::vector<Profile>>([&](auto callback) { core->getProfiles(std::move(callback)); });
      const Profile* profile = nullptr;
      if (profiles)
        for (const auto& candidate : *profiles)
          if (candidate.handle == redirect->handle) profile = &candidate;
      if (!profile || profile->chain.empty()) {
        status = failWith("notFound", "There is no profile " + redirect->handle + " in this store.", 1);
      } else {
        PemKey leaf(profile->chain.front());
        const bool valid = leaf.cert != nullptr &&
                           verifySignature(leaf.cert, signInStatement(*nonce, redirect->handle, redirect->redirectUri),
                                           redirect->assertion);
        std::cout << (valid ? "valid" : "invalid") << "\n";
        status = valid ? 0 : 1;
      }
    }
  } else if (command == "export" && rest.size() >= 2) {
    auto exporter = core->copy(ExportProgressHandler([](CoreExportStatus progress) {
      if (progress.kind == CoreExportStatus::Case::received) {
        std::cout << "received" << std::endl;
      } else {
        std::cout << "started " << progress.text << std::endl;
      }
    }));
    const std::vector<std::string> handles(rest.begin() + 1, rest.end());
    auto exported = await<void>([&](auto callback) { exporter->exportProfiles(handles, "", std::move(callback)); });
    status = exported ? 0 : fail(exported.error());
  } else if (command == "import" && rest.size() == 2) {
    auto importer = core->copy(ImportProgressHandler([](CoreImportStatus progress) {
      switch (progress.kind) {
        case CoreImportStatus::Case::started: std::cout << "started" << std::endl; break;
        case CoreImportStatus::Case::requestsToSign: std::cout << "requestsToSign" << std::endl; break;
        case CoreImportStatus::Case::receivedSigned: std::cout << "receivedSigned" << std::endl; break;
        case CoreImportStatus::Case::manifestReceived: std::cout << "manifestReceived " << progress.text << std::endl; break;
      }
    }));
    auto imported =
        await<std::vector<Profile>>([&](auto callback) { importer->importProfiles(rest[1], "", std::move(callback)); });
    if (!imported) {
      status = fail(imported.error());
    } else {
      for (const auto& profile : *imported) std::cout << "imported " << profile.handle << "\n";
    }
  } else {
    status = usage();
  }
  if (watcher.joinable()) {
    done = true;
    ::pthread_kill(watcher.native_handle(), SIGINT);
    watcher.join();
  }
  LocalNexal::shutdown(*store);
  return status;
}
