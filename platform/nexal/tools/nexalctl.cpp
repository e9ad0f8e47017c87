// nexalctl: the local credential core from the command line.
//
//   nexalctl [--store PATH] list
//   nexalctl [--store PATH] register URL
//   nexalctl [--store PATH] signin URL
//   nexalctl [--store PATH] migrate
//   nexalctl [--store PATH] verify REDIRECT --nonce NONCE
//
// The store defaults to <XDG data home>/corvane/nexal/nexal-rust.db. Sign-in asks for consent on
// the terminal (y/N) before anything is signed.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <array>
#include <cstdlib>
#include <future>
#include <iostream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "../src/RequestUrl.h"
#include "enclave/EncodingExtensions.h"
#include "platform/nexal/LocalNexal.h"

namespace {

using namespace platform::nexal;

int usage() {
  std::cerr << "usage: nexalctl [--store PATH] list | register URL | signin URL | migrate |"
               " verify REDIRECT --nonce NONCE\n";
  return 2;
}

std::filesystem::path defaultStore() {
  const char* data = std::getenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  std::filesystem::path base = data && data[0] == '/' ? std::filesystem::path(data)
                               : home                ? std::filesystem::path(home) / ".local" / "share"
                                                     : std::filesystem::path(".");
  return base / "corvane" / "nexal" / "nexal-rust.db";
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
  std::cerr << "nexalctl: " << error.localizedDescription() << "\n";
  return 1;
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
  std::filesystem::path store = defaultStore();
  std::optional<std::string> nonce;
  std::vector<std::string> rest;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--store" && i + 1 < args.size()) {
      store = args[++i];
    } else if (args[i] == "--nonce" && i + 1 < args.size()) {
      nonce = args[++i];
    } else {
      rest.push_back(args[i]);
    }
  }
  if (rest.empty()) return usage();
  const std::string& command = rest[0];

  LocalNexalOptions options;
  options.storePath = store;
  options.authenticationPrompt = [](AuthenticationPrompt prompt, std::function<void(bool)> completion) {
    std::cerr << prompt.appName << " asks to sign in:\n";
    for (const auto& row : prompt.detailList) std::cerr << "  " << row.label << ": " << row.detail << "\n";
    const bool allowed = askYesNo("Allow?");
    if (completion) completion(allowed);
  };
  // The terminal consent above stands in for local authentication.
  options.askToSign = [](std::optional<std::string>, bool, auto completion) { completion({}); };
  auto core = LocalNexal::make(options);

  int status = 0;
  if (command == "list" && rest.size() == 1) {
    auto profiles = await<std::vector<Profile>>([&](auto callback) { core->getProfiles(std::move(callback)); });
    if (!profiles) {
      status = fail(profiles.error());
    } else {
      for (const auto& profile : *profiles)
        std::cout << fmt::format("{}\t{}\t{}\t{}\tchain {}\n", profile.handle, profile.name, profile.created,
                                 profile.rootFingerprint, profile.chain.size());
    }
  } else if ((command == "register" || command == "signin") && rest.size() == 2) {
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
  } else if (command == "migrate" && rest.size() == 1) {
    auto migrated = await<void>([&](auto callback) { core->migrate("", store.string(), std::move(callback)); });
    status = migrated ? 0 : fail(migrated.error());
    if (migrated) std::cout << "store ready: " << store.string() << "\n";
  } else if (command == "verify" && rest.size() == 2 && nonce) {
    auto redirect = readRedirect(rest[1]);
    if (!redirect) {
      std::cerr << "nexalctl: the redirect holds no handle and assertion\n";
      status = 2;
    } else {
      auto profiles = await<std::vector<Profile>>([&](auto callback) { core->getProfiles(std::move(callback)); });
      const Profile* profile = nullptr;
      if (profiles)
        for (const auto& candidate : *profiles)
          if (candidate.handle == redirect->handle) profile = &candidate;
      if (!profile || profile->chain.empty()) {
        std::cerr << "nexalctl: no profile " << redirect->handle << "\n";
        status = 1;
      } else {
        PemKey leaf(profile->chain.front());
        const bool valid = leaf.cert != nullptr &&
                           verifySignature(leaf.cert, signInStatement(*nonce, redirect->handle, redirect->redirectUri),
                                           redirect->assertion);
        std::cout << (valid ? "valid" : "invalid") << "\n";
        status = valid ? 0 : 1;
      }
    }
  } else {
    status = usage();
  }
  LocalNexal::shutdown(store);
  return status;
}
