// The local core end to end: a real SQLite store and keychain in temporary folders, answers from
// its workers, the busy rule, the prompt and ask-to-sign steps, and what its logs may hold.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <iterator>

#include <fmt/format.h>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "Rendezvous.h"
#include "TempDir.h"
#include "enclave/Enclave.h"
#include "platform/nexal/LocalNexal.h"

namespace platform::nexal {
namespace {

using namespace std::chrono_literals;

// The sign-in tests compare the whole text with this one. Where only the kind of failure matters,
// the tests use nameOf() instead.
const std::string kCanceled =
    R"(-->({"Domain":"signing","Name":"userCanceled","Msg":"operation cancelled by the user"})<--)";

// Calls `call` with a callback and waits for its one answer; a second answer fails the test.
template <class T>
std::expected<T, BridgeError> await(const std::function<void(Callback<T>)>& call) {
  // The callback shares ownership of the promise and the counter, because it may still be called
  // after the wait below has run out and this function has returned. Captured references would
  // dangle by then.
  auto promise = std::make_shared<std::promise<std::expected<T, BridgeError>>>();
  auto future = promise->get_future();
  auto answers = std::make_shared<std::atomic<int>>(0);
  call([promise, answers](std::expected<T, BridgeError> result) {
    // fetch_add returns the old value, so the first answer sees 0 and fills the promise. A second
    // set_value would throw on the core's thread, so later answers are reported as test failures
    // instead.
    if (answers->fetch_add(1) == 0) {
      promise->set_value(std::move(result));
    } else {
      ADD_FAILURE() << "answered twice";
    }
  });
  // The limit keeps a core that never answers from hanging the whole run. The caller gets an
  // ordinary error back and can go on to its own checks.
  if (future.wait_for(30s) != std::future_status::ready) {
    ADD_FAILURE() << "no answer";
    return std::unexpected(BridgeError::coreError("no answer"));
  }
  return future.get();
}

// The structured error's name, or the whole text when there is none.
std::string nameOf(const BridgeError& error) {
  const std::string& text = error.localizedDescription();
  // The searched text `"Name":"` is 8 characters long, so the value begins at start + 8 and ends
  // before the next quote. For kCanceled this gives userCanceled.
  const auto start = text.find(R"("Name":")");
  if (start == std::string::npos) return text;
  const auto end = text.find('"', start + 8);
  return text.substr(start + 8, end - start - 8);
}

std::string queryValue(const std::string& url, const std::string& name) {
  // This is a plain text search for the first `name=`, and the value is returned as it stands,
  // without percent-decoding. A missing name gives an empty string.
  const auto start = url.find(name + "=");
  if (start == std::string::npos) return {};
  const auto end = url.find_first_of("&#", start);
  // With "u?a=xy&b" and the name "a", start is 2 and end is 6: the value begins at 4 and its
  // length is 6 - 2 - 1 - 1 = 2, which is "xy". Without a closing & or # the rest of the URL is
  // taken.
  return url.substr(start + name.size() + 1, end == std::string::npos ? std::string::npos : end - start - name.size() - 1);
}

std::vector<unsigned char> fromBase64Url(std::string text) {
  // Maps the URL alphabet back to the standard one; the padding that base64url leaves out is then
  // added again. A 70-byte signature arrives as 94 characters and needs two '=' to reach 96.
  for (char& c : text) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (text.size() % 4 != 0) text.push_back('=');
  // Text that does not decode gives an empty vector, so a bad assertion ends as a failed
  // verification in the caller.
  auto bytes = enclave::fromBase64(text);
  return bytes ? std::vector<unsigned char>(bytes->begin(), bytes->end()) : std::vector<unsigned char>();
}

// Lets a unique_ptr own the certificate, so it is also released when a failed ASSERT leaves the
// test early.
struct X509Deleter {
  void operator()(X509* cert) const { X509_free(cert); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;

X509Ptr parsePem(const std::string& pem) {
  // The BIO reads straight from `pem` without copying it, so it must be freed before the string
  // goes. Text that is not a certificate gives a null pointer, which the caller has to check.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return X509Ptr(cert);
}

// The 65-byte point of a certificate's P-256 key.
std::vector<unsigned char> pointOf(X509* cert) {
  unsigned char* der = nullptr;
  // With a null `der`, OpenSSL allocates the buffer itself and the caller must free it with
  // OPENSSL_free. A P-256 public key encodes to 91 bytes, 26 of header followed by the 65-byte
  // uncompressed point, so the point is the tail. Another kind of key would not fit this cut.
  const int size = i2d_PUBKEY(X509_get0_pubkey(cert), &der);
  std::vector<unsigned char> point(der + size - 65, der + size);
  OPENSSL_free(der);
  return point;
}

bool verifies(X509* cert, const std::string& message, const std::vector<unsigned char>& signature) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // OpenSSL returns 1 only for success, and 0 or a negative number otherwise, so both calls are
  // compared with 1. The result is kept in `ok` so that the context is freed on both outcomes.
  const bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, X509_get0_pubkey(cert)) == 1 &&
                  EVP_DigestVerify(ctx, signature.data(), signature.size(),
                                   reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

// Whether `text` has the shape of `pattern`, where '9' stands for any digit.
bool hasShape(std::string_view text, std::string_view pattern) {
  if (text.size() != pattern.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // "2024-01" fits "9999-99", while "2024/01" fails at the fifth character. The cast matters
    // because isdigit is undefined for negative char values.
    if (pattern[i] == '9' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != pattern[i]) return false;
  }
  return true;
}

mode_t modeOf(const std::filesystem::path& path) {
  // Zeroed first, so a file that cannot be examined reads as mode 0 and matches none of the
  // expected modes. The mask below drops the file-type bits.
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mode & 0777;
}

// Runs a real core on a store in a temporary folder. The core's callbacks record what they were
// given and then pass it to replaceable members such as onPrompt, onAsk and http, which a test
// swaps to steer the next call. Plain settings such as allowedOrigin, runtimeDir and
// transferTimeout are copied when a core is made, so changing one needs a new make(). The records
// are written from the core's threads and share one mutex.
class LocalNexalTest : public ::testing::Test {
 protected:
  void SetUp() override { core = make(); }
  // The callbacks given to the core capture `this`, so the engine is shut down before the
  // fixture's members are destroyed.
  void TearDown() override { LocalNexal::shutdown(store); }

  std::shared_ptr<Nexal> make() { return makeAt(store); }
  std::shared_ptr<Nexal> makeAt(const std::filesystem::path& path) {
    LocalNexalOptions options;
    options.storePath = path;
    options.runtimeDir = runtimeDir;
    options.transferTimeout = transferTimeout;
    options.authenticationPrompt = [this](AuthenticationPrompt prompt, std::function<void(bool)> completion) {
      {
        // The lock covers the record alone and is released before onPrompt runs. onPrompt may
        // answer at once, and what follows can reach another callback that takes this same
        // non-recursive mutex.
        std::lock_guard lock(mutex);
        prompts.push_back(prompt);
      }
      onPrompt(std::move(prompt), std::move(completion));
    };
    options.askToSign = [this](std::optional<std::string> operation, bool skip, auto completion) {
      {
        std::lock_guard lock(mutex);
        asks.emplace_back(operation, skip);
      }
      onAsk(std::move(completion));
    };
    options.log = [this](LogType, const std::string& line) {
      std::lock_guard lock(mutex);
      logs.push_back(line);
    };
    // Time stands still at 1,000,000 seconds after the epoch, so expiry can be tested with exact
    // numbers: exp=999999 is one second too late.
    options.clock = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1'000'000)); };
    options.allowedOrigin = allowedOrigin;
    // Asked through the fixture when the core needs it, so a test can change defaultHandle without
    // making a new core.
    options.defaultProfile = [this] {
      std::lock_guard lock(mutex);
      return defaultHandle;
    };
    // Replaces real network access. The URL and time-out are recorded before the scripted answer
    // is returned, so tests can count the requests that got this far.
    options.httpGet = [this](const std::string& url, std::chrono::milliseconds timeout) {
      {
        std::lock_guard lock(mutex);
        requests.emplace_back(url, timeout);
      }
      return http();
    };
    return LocalNexal::make(std::move(options));
  }

  std::expected<HandleUrlResponse, BridgeError> handle(const std::string& url,
                                                       TrustedSource source = TrustedSource::trustedSource) {
    // Blocks the test thread until the core has answered, so a test that has to act during the
    // call must run this on another thread.
    return await<HandleUrlResponse>([&](auto callback) { core->handleURL(url, source, std::move(callback)); });
  }
  Profile registerProfile(const std::string& query) {
    // Goes through the prompt and ask-to-sign callbacks like any registration, so a test registers
    // its profiles before it makes those refuse. A refused registration is reported here and gives
    // back an empty Profile.
    auto response = handle("corvane://register?" + query);
    EXPECT_TRUE(response) << (response ? "" : response.error().localizedDescription());
    if (!response) return {};
    auto* registration = std::get_if<HandleUrlResponse::Registration>(&response->urlResponse);
    EXPECT_TRUE(registration);
    EXPECT_EQ(registration->operation, "register");
    return registration->profile;
  }
  std::vector<Profile> profiles() {
    // A failed listing reads as an empty list. A test that cares about the error has to call
    // getProfiles itself.
    return await<std::vector<Profile>>([&](auto callback) { core->getProfiles(std::move(callback)); }).value_or(std::vector<Profile>{});
  }
  std::string keyIdOf(const std::string& handle) {
    // The key id is read from the database over a second connection while the core has the store
    // open. Tests put "nexal/" in front of it to address the key in the Enclave. An unknown handle
    // gives an empty string.
    sqlite3* db = nullptr;
    sqlite3_open(store.c_str(), &db);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "SELECT key_id FROM profiles WHERE handle = ?1", -1, &stmt, nullptr);
    sqlite3_bind_text(stmt, 1, handle.c_str(), -1, SQLITE_TRANSIENT);
    // The text is copied into a string here because SQLite's pointer is only valid until the
    // statement is stepped again or finalized. The statement must in turn be finalized before
    // sqlite3_close, which refuses to close while one is open.
    std::string id = sqlite3_step(stmt) == SQLITE_ROW ? reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)) : "";
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return id;
  }
  std::vector<std::string> logLines() {
    // Returns a copy, so the caller can go through the lines without holding the lock while
    // workers may still be logging.
    std::lock_guard lock(mutex);
    return logs;
  }

  // Must stay ahead of the paths below: members are initialized in the order of declaration, and
  // these are built from temp.path(). It is also destroyed after them.
  testing::TempDir temp;
  std::filesystem::path store = temp.path() / "catalog" / "catalog-rust.db";
  // This fixture only names the folder. TransferTest creates it, because its transfers meet there.
  std::optional<std::filesystem::path> runtimeDir = temp.path() / "run";
  std::string allowedOrigin;
  std::optional<std::string> defaultHandle;
  std::chrono::milliseconds transferTimeout = kDefaultTransferTimeout;
  // Guards the records below and defaultHandle, and in TransferTest the recorded statuses too.
  // Hold it only briefly: the callbacks need it to make progress.
  std::mutex mutex;
  std::vector<AuthenticationPrompt> prompts;
  std::vector<std::pair<std::optional<std::string>, bool>> asks;
  std::vector<std::string> logs;
  std::vector<std::pair<std::string, std::chrono::milliseconds>> requests;
  // By default the person agrees at once and signing is allowed. These functions are read without
  // the lock, so replace them between calls and not while one may be using them.
  std::function<void(AuthenticationPrompt, std::function<void(bool)>)> onPrompt = [](auto, auto completion) { completion(true); };
  std::function<void(std::function<void(std::expected<void, AuthenticationFailure>)>)> onAsk = [](auto completion) { completion({}); };
  // Fails by default, so a test must script an answer before it can expect a retirement check to
  // succeed.
  std::function<std::expected<HttpResponse, std::string>()> http = [] {
    return std::expected<HttpResponse, std::string>(std::unexpected(std::string("offline")));
  };
  std::shared_ptr<Nexal> core;
};

TEST_F(LocalNexalTest, RegisterListAndSignInWithAVerifiableAssertion) {
  const Profile registered =
      registerProfile("token=tok_1&handle=alice%40work&name=Work&login_uri=https%3A%2F%2Flogin.example&logo=https://l.example/x.png");
  // The handle and login address arrive percent-encoded and must come out decoded, as alice%40work
  // becomes alice@work. The logo is sent unencoded and must come through unchanged.
  EXPECT_EQ(registered.handle, "alice@work");
  EXPECT_EQ(registered.name, "Work");
  EXPECT_EQ(registered.loginURI, "https://login.example");
  EXPECT_EQ(registered.logoURL, "https://l.example/x.png");
  EXPECT_TRUE(hasShape(registered.created, "9999-99-99T99:99:99.999999+0000")) << registered.created;
  // The listing has to equal the registration's answer in the whole profile, so what was stored is
  // what was reported.
  EXPECT_EQ(profiles(), std::vector<Profile>{registered});

  // The chain: the device key certified by a self-signed root whose point is fingerprinted.
  ASSERT_EQ(registered.chain.size(), 2u);
  auto leaf = parsePem(registered.chain[0]);
  auto root = parsePem(registered.chain[1]);
  ASSERT_TRUE(leaf && root);
  EXPECT_EQ(X509_verify(leaf.get(), X509_get0_pubkey(root.get())), 1);
  EXPECT_EQ(X509_verify(root.get(), X509_get0_pubkey(root.get())), 1);
  // The opposite check shows that the two keys differ. Had the device key signed the root as well,
  // the two checks above would say nothing about who certified whom.
  EXPECT_NE(X509_verify(root.get(), X509_get0_pubkey(leaf.get())), 1);
  const auto rootPoint = pointOf(root.get());
  // The fingerprint is the hex of the SHA-256 over the root's 65-byte point, not over its
  // certificate, so it depends on the key alone.
  std::array<unsigned char, 32> fingerprint{};
  SHA256(rootPoint.data(), rootPoint.size(), fingerprint.data());
  EXPECT_EQ(registered.rootFingerprint, enclave::toHex(fingerprint));
  // The device key is the profile's Enclave key; the root's own key is gone after issuing.
  const std::string keyId = keyIdOf("alice@work");
  auto devicePoint = enclave::Enclave::publicKey("nexal/" + keyId);
  ASSERT_TRUE(devicePoint);
  EXPECT_EQ(std::vector<unsigned char>(devicePoint->begin(), devicePoint->end()), pointOf(leaf.get()));
  EXPECT_FALSE(enclave::Enclave::publicKey("nexal/" + keyId + "/root"));

  // The address already has a query of its own, so the answer must be appended with '&' and must
  // keep state=s1. The URL below carries the same address percent-encoded, and the signed
  // statement uses the decoded form.
  const std::string redirectUri = "https://app.login.example/cb?state=s1";
  auto response =
      handle("corvane://self-issue?nonce=N0nce_123&redirect_uri=https%3A%2F%2Fapp.login.example%2Fcb%3Fstate%3Ds1");
  ASSERT_TRUE(response) << response.error().localizedDescription();
  auto* signIn = std::get_if<HandleUrlResponse::SelfIssue>(&response->urlResponse);
  ASSERT_TRUE(signIn);
  EXPECT_EQ(signIn->operation, "self-issue");
  EXPECT_EQ(signIn->profile, registered);
  ASSERT_TRUE(signIn->redirectURL);
  EXPECT_TRUE(signIn->redirectURL->starts_with(redirectUri + "&handle=alice%40work&assertion="));
  const auto assertion = fromBase64Url(queryValue(*signIn->redirectURL, "assertion"));
  EXPECT_TRUE(verifies(leaf.get(), signInStatement("N0nce_123", "alice@work", redirectUri), assertion));
  // The same signature is tried against a statement with another nonce. It must fail, which shows
  // that the nonce is covered by the signature.
  EXPECT_FALSE(verifies(leaf.get(), signInStatement("other", "alice@work", redirectUri), assertion));
  // The registration asked first; a trusted sign-in for the profile's own site skips the prompt,
  // but every sign-in asks to sign, without skipping.
  std::lock_guard lock(mutex);
  EXPECT_EQ(prompts, (std::vector<AuthenticationPrompt>{
                         {"login.example",
                          {{"Profile", "Work"}, {"Site", "login.example"}, {"Handle", "alice@work"}},
                          AuthenticationPrompt::Operation::registration}}));
  EXPECT_EQ(asks, (std::vector<std::pair<std::optional<std::string>, bool>>{{"register", false}, {std::nullopt, false}}));
}

TEST_F(LocalNexalTest, UntrustedSourcesArePromptedAndDeclineCancels) {
  registerProfile("token=t1&handle=bob&name=Bob");
  bool allow = false;
  // Reads `allow` through a reference at each prompt, so setting it to true further down changes
  // the answer without replacing the callback.
  onPrompt = [&](auto, auto completion) { completion(allow); };
  const std::string url = "corvane://self-issue?nonce=n1&redirect_uri=https://shop.example/in&app=Shop";
  // Neither source may sign in silently. The loop adds two prompts to the one from the
  // registration, which makes the three counted below.
  for (TrustedSource source : {TrustedSource::untrustedSource, TrustedSource::inactiveFeature}) {
    auto declined = handle(url, source);
    ASSERT_FALSE(declined);
    EXPECT_EQ(declined.error().localizedDescription(), kCanceled);
  }
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(prompts.size(), 3u);  // the registration's, then one for each sign-in
    // The title comes from app=Shop, and the site is the host of redirect_uri. The facts are an
    // ordered list: a sign-in shows Profile, Handle, Site, while a registration shows Profile,
    // Site, Handle.
    EXPECT_EQ(prompts[1], (AuthenticationPrompt{"Shop", {{"Profile", "Bob"}, {"Handle", "bob"}, {"Site", "shop.example"}}}));
    EXPECT_EQ(asks.size(), 1u);  // the registration's: nothing is signed after a refusal
  }
  allow = true;
  EXPECT_TRUE(handle(url, TrustedSource::untrustedSource));

  // A dropped completion is a refusal too.
  onPrompt = [](auto, auto) {};
  // The completion was passed by value and destroyed uncalled. If the core did not notice that,
  // this call would only end at the limit in await().
  EXPECT_EQ(handle(url, TrustedSource::untrustedSource).error().localizedDescription(), kCanceled);
}

TEST_F(LocalNexalTest, AskToSignFailuresFailClosed) {
  // Done while onAsk still succeeds, because a registration asks to sign as well.
  registerProfile("token=t1&handle=carol");
  const std::string url = "corvane://self-issue?nonce=n1&redirect_uri=https://s.example/";
  struct Case {
    AuthenticationFailure failure;
    std::string name;
  };
  // notAvailable appears with and without a reason. Both must map to the same name, and the
  // reason's text is looked for only where there is one.
  for (const auto& c : {Case{AuthenticationFailure::canceled(), "userCanceled"},
                        Case{AuthenticationFailure::notAvailable(), "localAuthenticationUnavailable"},
                        Case{AuthenticationFailure::notAvailable("no PAM service"), "localAuthenticationUnavailable"},
                        Case{AuthenticationFailure::generic("pam said no"), "localAuthenticationFailed"}}) {
    onAsk = [&](auto completion) { completion(std::unexpected(c.failure)); };
    auto response = handle(url);
    ASSERT_FALSE(response);
    EXPECT_EQ(nameOf(response.error()), c.name);
    // The reason it cannot run reaches the person.
    if (c.failure.kind == AuthenticationFailure::Case::notAvailable && !c.failure.error.empty()) {
      EXPECT_NE(response.error().localizedDescription().find(c.failure.error), std::string::npos);
    }
  }
}

// Every registration asks before a key is made; a decline leaves no profile, no key and an
// unspent token, and nobody is asked about one that cannot be stored.
TEST_F(LocalNexalTest, RegistrationAsksFirst) {
  // Counts the visible entries of the keychain folder and skips names that start with a dot. The
  // environment variable must be set before the test runs.
  const auto keyFiles = [&] {
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(std::getenv("CORVANE_KEYCHAIN_DIR")))
      count += entry.path().filename().string().starts_with('.') ? 0 : 1;
    return count;
  };
  registerProfile("token=t0&handle=first");
  // Taken with one profile already stored, so the count would show both a key left behind by a
  // decline and a key wrongly removed.
  const std::size_t keysBefore = keyFiles();
  bool allow = false;
  onPrompt = [&](auto, auto completion) { completion(allow); };
  // One URL serves all the attempts with token t1: refused, dropped unanswered, accepted, then
  // refused as already registered. The third can only work if the two declines left the token
  // unspent.
  const std::string url = "corvane://register?token=t1&handle=w&name=My%20Bank";
  auto declined = handle(url, TrustedSource::trustedSource);
  ASSERT_FALSE(declined);
  EXPECT_EQ(nameOf(declined.error()), "userCanceled");
  EXPECT_NE(declined.error().localizedDescription().find("operation cancelled by the user"), std::string::npos);
  EXPECT_EQ(profiles().size(), 1u);
  EXPECT_EQ(keyFiles(), keysBefore);
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(prompts.size(), 2u);
    // The URL has neither an app name nor a login address, so the title falls back to "A page" and
    // the site to "-".
    EXPECT_EQ(prompts[1], (AuthenticationPrompt{"A page",
                                                {{"Profile", "My Bank"}, {"Site", "-"}, {"Handle", "w"}},
                                                AuthenticationPrompt::Operation::registration}));
  }
  onPrompt = [](auto, auto) {};  // a prompt that goes away unanswered declines too
  EXPECT_EQ(nameOf(handle(url).error()), "userCanceled");
  allow = true;
  onPrompt = [&](auto, auto completion) { completion(allow); };
  EXPECT_TRUE(handle(url));
  const std::size_t asked = prompts.size();
  // The two refusals have different causes. Here token t1 is spent, while the next URL has the
  // fresh token t9 but the taken handle w. Both must come before any prompt, so the count may not
  // move.
  EXPECT_EQ(nameOf(handle(url).error()), "alreadyRegistered");
  EXPECT_EQ(nameOf(handle("corvane://register?token=t9&handle=w").error()), "profileExists");
  std::lock_guard lock(mutex);
  EXPECT_EQ(prompts.size(), asked);
}

// A trusted sign-in is silent only for the profile's own site (schemeful, by registrable
// domain); the allowed origin is the site of a profile without a login address.
TEST_F(LocalNexalTest, TrustReachesOnlyTheProfilesSite) {
  // Copied into the options when a core is made, so the core has to be made again for it to count.
  allowedOrigin = "https://demo.corvane.example";
  core = make();
  registerProfile("token=t1&handle=bank&login_uri=https%3A%2F%2Fwww.bank.co.uk%2Flogin");
  registerProfile("token=t2&handle=demo");
  struct Case {
    std::string handle, redirect;
    TrustedSource source;
    bool prompted;
  };
  const Case cases[] = {
      {"bank", "https://app.bank.co.uk/cb", TrustedSource::trustedSource, false},
      {"bank", "https://BANK.co.uk./cb", TrustedSource::trustedSource, false},
      {"bank", "https://evil.example/cb", TrustedSource::trustedSource, true},
      {"bank", "https://other.co.uk/cb", TrustedSource::trustedSource, true},  // co.uk is a public suffix
      {"bank", "http://www.bank.co.uk/cb", TrustedSource::trustedSource, true},  // https only
      {"bank", "https://app.bank.co.uk/cb", TrustedSource::untrustedSource, true},
      {"bank", "https://app.bank.co.uk/cb", TrustedSource::inactiveFeature, true},
      {"demo", "https://demo.corvane.example/in", TrustedSource::trustedSource, false},
      {"demo", "https://www.bank.co.uk/in", TrustedSource::trustedSource, true},
  };
  for (const auto& c : cases) {
    // Both registrations have prompted already, so each case is judged by the difference. The
    // default onPrompt agrees, so every sign-in succeeds and only the number of prompts tells the
    // cases apart.
    const std::size_t before = prompts.size();
    auto response = handle("corvane://self-issue?nonce=n&handle=" + c.handle + "&redirect_uri=" + c.redirect, c.source);
    EXPECT_TRUE(response) << c.redirect;
    std::lock_guard lock(mutex);
    EXPECT_EQ(prompts.size() - before, c.prompted ? 1u : 0u) << c.handle << " " << c.redirect;
  }
}

// Without a handle: the profile same-site with redirect_uri; of several, the default one, else
// the newest; of none, the default one. A profile whose key cannot sign is never chosen.
TEST_F(LocalNexalTest, SignInWithoutHandleChoosesTheProfile) {
  registerProfile("token=t1&handle=alice&login_uri=https%3A%2F%2Fa.example");
  registerProfile("token=t2&handle=bob&login_uri=https%3A%2F%2Fb.example");
  // Registered after bob, which makes it the newest of the two profiles that share the site
  // b.example.
  registerProfile("token=t3&handle=bob2&login_uri=https%3A%2F%2Flogin.b.example");
  // Returns the handle of the signing profile or the name of the error, so one `expected` column
  // can hold both outcomes.
  const auto signer = [&](const std::string& site) -> std::string {
    auto response = handle("corvane://self-issue?nonce=n&redirect_uri=https://" + site + "/cb");
    if (!response) return nameOf(response.error());
    return std::get<HandleUrlResponse::SelfIssue>(response->urlResponse).profile.handle;
  };
  struct Case {
    std::optional<std::string> defaultHandle;
    std::string site, expected;
  };
  // Rows with the same site differ only in the default. For b.example the choice is bob2 without a
  // default, bob when bob is the default, and bob2 again when the default is alice, who is not
  // among the matches.
  const Case cases[] = {
      {std::nullopt, "a.example", "alice"},
      {"bob", "x.a.example", "alice"},     // one match signs whatever the default
      {std::nullopt, "b.example", "bob2"},  // several: the newest
      {"bob", "b.example", "bob"},          // several: the default among them
      {"alice", "b.example", "bob2"},       // a default outside them does not count
      {"alice", "c.example", "alice"},      // none: the default
      {std::nullopt, "c.example", "notFound"},
      {"nobody", "c.example", "notFound"},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lock(mutex);
      defaultHandle = c.defaultHandle;
    }
    EXPECT_EQ(signer(c.site), c.expected) << c.site << " default " << c.defaultHandle.value_or("none");
  }
  // Removes the key behind the core's back and leaves the profile's row in place. bob2 would still
  // be the newest match for b.example, but it can no longer sign, so the choice must pass to bob.
  ASSERT_TRUE(enclave::Enclave::deleteKey("nexal/" + keyIdOf("bob2")));
  EXPECT_EQ(signer("b.example"), "bob");
  ASSERT_TRUE(enclave::Enclave::deleteKey("nexal/" + keyIdOf("alice")));
  {
    std::lock_guard lock(mutex);
    defaultHandle = "alice";
  }
  // alice is the default and matches no better than before, but her key is gone. The answer is
  // notFound, and no other profile is picked in her place.
  EXPECT_EQ(signer("c.example"), "notFound");
}

TEST_F(LocalNexalTest, RequestErrorNames) {
  registerProfile("token=t1&handle=one");
  struct Case {
    std::string url;
    std::string name;
  };
  // With the clock at 1,000,000, exp=999999 has just passed. A nonce given twice is refused even
  // though each value alone would do. In the last two rows either the token or the handle is
  // taken, never both: t1 was spent on "one", while t2 is new but asks for a taken handle.
  const Case cases[] = {
      {"corvane://self-issue?redirect_uri=https://s.example/", "missingToken"},
      {"corvane://register?handle=x", "missingToken"},
      {"corvane://self-issue?nonce=n&redirect_uri=https://s.example/&exp=999999", "tokenExpired"},
      {"corvane://self-issue?nonce=n&nonce=m&redirect_uri=https://s.example/", "invalidToken"},
      {"corvane://self-issue?nonce=n&redirect_uri=file:///etc/passwd", "invalidToken"},
      {"corvane://somewhere?nonce=n", "invalidToken"},
      {"corvane://self-issue?nonce=n&redirect_uri=https://s.example/&handle=nobody", "notFound"},
      {"corvane://register?token=t1&handle=fresh", "alreadyRegistered"},
      {"corvane://register?token=t2&handle=one", "profileExists"},
  };
  for (const auto& c : cases) {
    auto response = handle(c.url);
    ASSERT_FALSE(response) << c.url;
    EXPECT_EQ(nameOf(response.error()), c.name) << c.url;
    // The error text has to stay on a single line.
    EXPECT_EQ(response.error().localizedDescription().find('\n'), std::string::npos);
  }
  // Two profiles and no handle: ambiguous.
  registerProfile("token=t3&handle=two");
  // The same kind of URL signs in when the store holds a single profile, as other tests here rely
  // on. The second profile is what makes it fail.
  EXPECT_EQ(nameOf(handle("corvane://self-issue?nonce=n&redirect_uri=https://s.example/").error()), "notFound");
  // A refused profile left no trace: one row each, no key for "fresh".
  EXPECT_EQ(profiles().size(), 2u);
}

TEST_F(LocalNexalTest, DeleteRemovesTheProfileAndItsKey) {
  registerProfile("token=t1&handle=gone");
  // Read before the delete, since the row that holds the key id goes with the profile.
  const std::string keyId = keyIdOf("gone");
  ASSERT_TRUE(enclave::Enclave::publicKey("nexal/" + keyId));
  EXPECT_TRUE(await<void>([&](auto callback) { core->deleteProfile("gone", std::move(callback)); }));
  EXPECT_FALSE(enclave::Enclave::publicKey("nexal/" + keyId));
  EXPECT_TRUE(profiles().empty());
  auto again = await<void>([&](auto callback) { core->deleteProfile("gone", std::move(callback)); });
  ASSERT_FALSE(again);
  EXPECT_EQ(nameOf(again.error()), "notFound");
}

// The record file in the keychain folder that holds a key handle's pair.
std::filesystem::path recordOf(const std::string& handle) {
  // The record holds the key handle as lower-case hex, so "nexal/" is searched as 6e6578616c2f.
  // Call this before the record is spoiled: garbage no longer contains the handle. An empty path
  // means that no record matched.
  std::string hex;
  for (unsigned char c : handle) hex += fmt::format("{:02x}", c);
  for (const auto& entry : std::filesystem::directory_iterator(std::getenv("CORVANE_KEYCHAIN_DIR"))) {
    if (entry.path().extension() != ".item") continue;
    std::ifstream in(entry.path());
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.find(hex) != std::string::npos) return entry.path();
  }
  return {};
}

// A profile whose key is missing, another user's, open to others or garbage fails sign-in and
// export at once with the keychain's reason: nobody is prompted or asked to sign. It can still be
// deleted.
TEST_F(LocalNexalTest, AnUnusableKeyFailsSignInAndExportBeforeAnyPrompt) {
  struct Case {
    const char* name;
    // Receives both the record's path and the key's handle, because one case works through the
    // Enclave and the others change the file itself.
    std::function<void(const std::filesystem::path& record, const std::string& key)> spoil;
    std::string reason;  // the end of the failure's text
    bool needsRoot = false;
  };
  // Each row breaks one thing and names the ending of the reason it must give. Changing a file's
  // owner needs root, so that row is marked and skipped for other users.
  const Case cases[] = {
      {"missing", [](const auto&, const std::string& key) { ASSERT_TRUE(enclave::Enclave::deleteKey(key)); },
       "The specified item could not be found in the keychain."},
      {"another user's", [](const std::filesystem::path& record, const auto&) { ASSERT_EQ(::chown(record.c_str(), 65534, 65534), 0); },
       " is owned by uid 65534.", true},
      {"open to others", [](const std::filesystem::path& record, const auto&) { ::chmod(record.c_str(), 0644); },
       " is open to others."},
      {"garbage", [](const std::filesystem::path& record, const auto&) {
         // Written beside the record, made private and then renamed over it. Owner and mode stay
         // acceptable that way, so only the content can be the reason for the refusal.
         const auto replacement = record.parent_path() / "replacement";
         std::ofstream(replacement) << "{\"version\":1,\"garbage\"";
         ::chmod(replacement.c_str(), 0600);
         std::filesystem::rename(replacement, record);
       },
       " is damaged."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && ::geteuid() != 0) continue;
    // The row's index in the array gives each case its own handle and token, such as spoiled-0, so
    // a failed case cannot collide with the next. This needs `c` to be a reference into `cases`.
    const std::string name = std::string("spoiled-") + std::to_string(&c - cases);
    registerProfile("token=" + name + "&handle=" + name);
    const std::string key = "nexal/" + keyIdOf(name);
    const auto record = recordOf(key);
    ASSERT_FALSE(record.empty());
    c.spoil(record, key);
    {
      // The registration above has prompted and asked too. Clearing the records here means that
      // anything found later came from the sign-in or the export.
      std::lock_guard lock(mutex);
      prompts.clear();
      asks.clear();
    }
    auto signIn = handle("corvane://self-issue?nonce=n&redirect_uri=https://s.example/&handle=" + name,
                         TrustedSource::untrustedSource);
    ASSERT_FALSE(signIn);
    EXPECT_TRUE(signIn.error().localizedDescription().starts_with("cannot sign: ")) << signIn.error().localizedDescription();
    EXPECT_TRUE(signIn.error().localizedDescription().ends_with(c.reason)) << signIn.error().localizedDescription();
    auto exported = await<void>([&](auto callback) { core->exportProfiles({name}, "", std::move(callback)); });
    ASSERT_FALSE(exported);
    // Cuts the 13 characters of "cannot sign: " off the first error and expects the rest, word for
    // word, after "cannot export: ".
    EXPECT_EQ(exported.error().localizedDescription(),
              "cannot export: " + signIn.error().localizedDescription().substr(std::string("cannot sign: ").size()));
    {
      std::lock_guard lock(mutex);
      EXPECT_TRUE(prompts.empty());
      EXPECT_TRUE(asks.empty());
    }
    EXPECT_TRUE(await<void>([&](auto callback) { core->deleteProfile(name, std::move(callback)); }));
    // Removing a path that no longer exists is not an error, so the cases where the key is already
    // gone pass through here as well.
    std::filesystem::remove(record);  // what the delete could not take as a key
  }
  EXPECT_TRUE(profiles().empty());
}

// A keychain folder the store cannot trust gives the same reason on sign-in as on register.
TEST_F(LocalNexalTest, AKeychainRefusalReadsTheSameOnSignInAndRegister) {
  // Registered while the folder is still private. The sign-in below therefore fails because of the
  // folder's mode and not because of a missing key.
  registerProfile("token=t1&handle=kept");
  const std::filesystem::path folder = std::getenv("CORVANE_KEYCHAIN_DIR");
  ::chmod(folder.c_str(), 0770);
  auto registered = handle("corvane://register?token=t2&handle=new");
  auto signIn = handle("corvane://self-issue?nonce=n&redirect_uri=https://s.example/&handle=kept",
                       TrustedSource::untrustedSource);
  ::chmod(folder.c_str(), 0700);
  // The folder's mode was put back before this first ASSERT. A failed ASSERT leaves the test at
  // once, and the folder would otherwise stay open to its group for the tests that follow.
  ASSERT_FALSE(registered);
  ASSERT_FALSE(signIn);
  const std::string reason = "The keychain folder " + folder.string() + " is writable by its group.";
  EXPECT_EQ(registered.error().localizedDescription(), "cannot create the profile's key: " + reason);
  EXPECT_EQ(signIn.error().localizedDescription(), "cannot sign: " + reason);
  // The person agreed to the registration before its key could not be made; the sign-in asked
  // nobody.
  std::lock_guard lock(mutex);
  ASSERT_EQ(prompts.size(), 2u);  // "kept" and "new"
  EXPECT_EQ(prompts[1].operation, AuthenticationPrompt::Operation::registration);
}

TEST_F(LocalNexalTest, StoreFilesArePrivate) {
  registerProfile("token=t1&handle=m");
  EXPECT_EQ(modeOf(store.parent_path()), 0700u);
  // The empty suffix is the database itself. SQLite keeps the -wal and -shm files beside it while
  // a database in WAL mode is open, so the check has to come before the core is shut down.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const std::filesystem::path file = store.string() + suffix;
    ASSERT_TRUE(std::filesystem::exists(file)) << file;
    EXPECT_EQ(modeOf(file), 0600u) << file;
  }
}

// While a sign-in waits for its prompt, a second URL is refused as busy and reads go on.
TEST_F(LocalNexalTest, BusyWhileAPromptWaitsAndReadsStillAnswer) {
  registerProfile("token=t1&handle=p");
  // Passes the prompt's completion from the core's thread to the test. Once it has arrived, the
  // sign-in is known to be waiting.
  std::promise<std::function<void(bool)>> shown;
  onPrompt = [&](auto, std::function<void(bool)> completion) { shown.set_value(std::move(completion)); };
  // handle() blocks, so the waiting sign-in needs its own thread. launch::async forces it to start
  // now; a deferred task would not run before get().
  auto first = std::async(std::launch::async, [&] {
    return handle("corvane://self-issue?nonce=n1&redirect_uri=https://s.example/", TrustedSource::untrustedSource);
  });
  auto shownFuture = shown.get_future();
  ASSERT_EQ(shownFuture.wait_for(30s), std::future_status::ready);
  auto completion = shownFuture.get();

  auto second = handle("corvane://register?token=t9");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().localizedDescription(), "Nexal is busy: reentrant call refused (handleURL in progress)");
  // Another value of the same store shares the engine and its busy state.
  auto other = make();
  auto third = await<HandleUrlResponse>([&](auto callback) {
    other->handleURL("corvane://register?token=t8", TrustedSource::trustedSource, std::move(callback));
  });
  ASSERT_FALSE(third);
  EXPECT_NE(third.error().localizedDescription().find("reentrant"), std::string::npos);
  // The waiting prompt blocks other URLs but not reads. One profile is still the count, as neither
  // refused registration took effect.
  EXPECT_EQ(profiles().size(), 1u);
  EXPECT_EQ(await<bool>([&](auto callback) { core->isValidUrl("corvane://register?token=a", "corvane", std::move(callback)); }), true);

  completion(true);
  EXPECT_TRUE(first.get());
  // The earlier callback sets a promise that can be set only once, so it must be replaced before
  // another prompt is shown.
  onPrompt = [](auto, auto agree) { agree(true); };
  // Token t9 was refused as busy above. That it works now shows that the refusal did not spend it.
  EXPECT_TRUE(handle("corvane://register?token=t9"));  // free again
}

TEST_F(LocalNexalTest, AnswersComeFromWorkersAndShutdownAnswersWaitingCalls) {
  std::promise<std::thread::id> answeredOn;
  core->cancel([&](auto result) {
    EXPECT_TRUE(result);
    answeredOn.set_value(std::this_thread::get_id());
  });
  // Blocks until the answer is in, which also keeps the promise captured by reference alive for
  // the callback.
  EXPECT_NE(answeredOn.get_future().get(), std::this_thread::get_id());

  registerProfile("token=t1&handle=w");
  std::promise<void> shown;
  // Keeps the completion alive during the shutdown. If it were dropped, the core would take that
  // as a refusal and the answer would no longer show what the shutdown does to a waiting call.
  std::function<void(bool)> kept;
  onPrompt = [&](auto, std::function<void(bool)> completion) {
    kept = std::move(completion);
    shown.set_value();
  };
  auto waiting = std::async(std::launch::async, [&] {
    return handle("corvane://self-issue?nonce=n1&redirect_uri=https://s.example/", TrustedSource::untrustedSource);
  });
  shown.get_future().wait();
  // Called while the sign-in still waits for its prompt. TearDown shuts the same store down once
  // more, so a repeated shutdown must stay allowed.
  LocalNexal::shutdown(store);
  auto answer = waiting.get();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().localizedDescription(), LocalNexal::kShuttingDown);
  // The old value still answers, once, without blocking.
  EXPECT_EQ(await<std::vector<Profile>>([&](auto callback) { core->getProfiles(std::move(callback)); }).error().localizedDescription(),
            LocalNexal::kShuttingDown);
  // Dropped only now, after the sign-in has had its answer. That late refusal must not lead to a
  // second answer.
  kept = nullptr;
}

TEST_F(LocalNexalTest, RetirementCheck) {
  auto check = [&](std::string url) {
    return await<CheckRetireResponse>([&](auto callback) { core->checkRetirement(url, std::move(callback)); });
  };
  // A complete answer: the four JSON fields must land in the response in the order compared below.
  http = [] { return std::expected<HttpResponse, std::string>(HttpResponse{200, R"({"version":7,"isRetired":true,"reason":"r","infoURL":"https://i"})"}); };
  EXPECT_EQ(check("https://switch.example/v"), (CheckRetireResponse{7, true, "r", "https://i"}));
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0], std::make_pair(std::string("https://switch.example/v"), std::chrono::milliseconds(2000)));
  }
  // The status decides here, since the body is valid JSON. The next case is the reverse, a 200
  // whose body is not JSON.
  http = [] { return std::expected<HttpResponse, std::string>(HttpResponse{503, "{}"}); };
  EXPECT_FALSE(check("https://switch.example/v"));
  http = [] { return std::expected<HttpResponse, std::string>(HttpResponse{200, "<html>"}); };
  EXPECT_FALSE(check("https://switch.example/v"));
  EXPECT_FALSE(check("https://"));
  EXPECT_FALSE(check(""));
  std::lock_guard lock(mutex);
  EXPECT_EQ(requests.size(), 3u);  // empty addresses never reach the client
}

TEST_F(LocalNexalTest, MigrateCreatesTheStoreAndLeavesAnOlderOneAlone) {
  const auto bolt = temp.path() / "catalog.db";
  std::filesystem::create_directories(bolt.parent_path());
  // The temporary stream is closed at the end of this statement, so the content is on disk before
  // the migration looks at it.
  std::ofstream(bolt) << "older";
  const auto sql = temp.path() / "catalog" / "catalog-rust.db";
  // Run twice to show that repeating it succeeds. The note about the older store may still appear
  // only once in the log, which is counted below.
  for (int i = 0; i < 2; ++i)
    EXPECT_TRUE(await<void>([&](auto callback) { core->migrate(bolt.string(), sql.string(), std::move(callback)); }));
  EXPECT_EQ(modeOf(sql), 0600u);
  std::ifstream in(bolt);
  std::string content;
  in >> content;
  EXPECT_EQ(content, "older");
  const auto lines = logLines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "migrate: an older store exists and is left untouched"), 1);
}

TEST_F(LocalNexalTest, LogsHoldNoSecrets) {
  const std::string token = "SecretRegistrationToken42";
  const std::string nonce = "SecretNonceValue77";
  const Profile profile = registerProfile("token=" + token + "&handle=dave");
  // The address carries a session id of the site's own, q1w2e3, which is searched for in the logs
  // along with the token and the nonce.
  auto response = handle("corvane://self-issue?nonce=" + nonce + "&redirect_uri=https%3A%2F%2Fs.example%2Fcb%3Fsid%3Dq1w2e3");
  ASSERT_TRUE(response);
  const std::string redirect = *std::get<HandleUrlResponse::SelfIssue>(response->urlResponse).redirectURL;
  const std::string assertion = queryValue(redirect, "assertion");
  handle("corvane://register?token=" + token);  // refused: already used
  // Signing fails from here on, so the logs also cover the path of a refused signature and not
  // just successful calls.
  onAsk = [](auto completion) { completion(std::unexpected(AuthenticationFailure::generic("x"))); };
  handle("corvane://self-issue?nonce=" + nonce + "&redirect_uri=https://s.example/cb");

  auto point = enclave::Enclave::publicKey("nexal/" + keyIdOf("dave"));
  ASSERT_TRUE(point);
  // The hex of an uncompressed point starts with the format byte 04. Skipping those two digits and
  // taking 40 leaves the first 20 bytes of the X coordinate.
  const std::string pointHex = enclave::toHex(*point).substr(2, 40);
  const auto lines = logLines();
  // Without any lines the loop below would pass without having checked anything.
  ASSERT_FALSE(lines.empty());
  for (const auto& line : lines) {
    // For the long values only a leading piece is searched, so a line that holds a shortened copy
    // is caught too.
    for (const std::string& secret : {token, nonce, assertion.substr(0, 24), std::string("q1w2e3"), pointHex,
                                      profile.rootFingerprint.substr(0, 16)}) {
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }
}

TEST_F(LocalNexalTest, CreateProfileWithoutToken) {
  EXPECT_TRUE(await<void>([&](auto callback) {
    // A missing token does not stop a direct creation, and the profile still gets a chain of two.
    // The logo address is passed as an argument and not inside a URL, so its own '?' and '&' must
    // survive.
    core->createProfile("u-1", "u-1", "https://img.example/200/200/?random&t=1", std::nullopt, "https://enroll.example",
                        std::move(callback));
  }));
  auto list = profiles();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].handle, "u-1");
  EXPECT_EQ(list[0].logoURL, "https://img.example/200/200/?random&t=1");
  EXPECT_EQ(list[0].chain.size(), 2u);
  auto again = await<void>([&](auto callback) {
    core->createProfile("u-1", "u-1", "", std::nullopt, std::nullopt, std::move(callback));
  });
  ASSERT_FALSE(again);
  EXPECT_EQ(nameOf(again.error()), "profileExists");
}


// ---------------------------------------------------------------------------------------------
// Transfers: an exporter on `core` and an importer on `other`, two stores of one user meeting in
// a private runtime folder.

class TransferTest : public LocalNexalTest {
 protected:
  void SetUp() override {
    // The folder is created and limited to its owner before either core is made, since both are
    // given it as their meeting place. The mode is set explicitly because the one from creation
    // depends on the umask.
    std::filesystem::create_directory(*runtimeDir);
    std::filesystem::permissions(*runtimeDir, std::filesystem::perms::owner_all);
    LocalNexalTest::SetUp();
    other = makeAt(otherStore);
  }
  void TearDown() override {
    // Both engines call back into this fixture, so both are shut down before its members go.
    LocalNexal::shutdown(otherStore);
    LocalNexalTest::TearDown();
  }

  struct Export {
    std::future<std::expected<void, BridgeError>> result;
    std::string code;  // empty when the export failed before it had one
  };
  // Starts an export on `core` and waits for its code (or its early end).
  Export startExport(const std::vector<std::string>& handles) {
    struct Code {
      std::mutex mutex;
      bool given = false;
      std::promise<std::string> promise;
      void give(const std::string& text) {
        std::lock_guard lock(mutex);
        // exchange returns the old flag, so only the first call sets the promise. That may be the
        // code from the `started` status or the empty text from an export that ended without one.
        if (!std::exchange(given, true)) promise.set_value(text);
      }
    };
    auto result = std::make_shared<std::promise<std::expected<void, BridgeError>>>();
    auto code = std::make_shared<Code>();
    // The handler owns a share of `code`, because the export goes on and may report more statuses
    // after startExport has returned.
    auto exporter = core->copy(ExportProgressHandler([this, code](CoreExportStatus status) {
      {
        std::lock_guard lock(mutex);
        exportStatuses.push_back(status);
      }
      if (status.kind == CoreExportStatus::Case::started) code->give(status.text);
    }));
    Export out{result->get_future(), {}};
    auto codeFuture = code->promise.get_future();
    exporter->exportProfiles(handles, "", [result, code](auto answer) {
      // Releases the wait for the code when the export fails early. After a normal start a code
      // has already been given, and this call changes nothing.
      code->give("");
      result->set_value(std::move(answer));
    });
    if (codeFuture.wait_for(10s) == std::future_status::ready) out.code = codeFuture.get();
    return out;
  }
  static std::expected<void, BridgeError> finish(Export& started) {
    // Takes the result out of its future, so call it once for each export.
    if (started.result.wait_for(30s) != std::future_status::ready) return std::unexpected(BridgeError::coreError("no answer"));
    return started.result.get();
  }
  std::expected<std::vector<Profile>, BridgeError> importCode(const std::string& code) {
    auto importer = other->copy(ImportProgressHandler([this](CoreImportStatus status) {
      {
        std::lock_guard lock(mutex);
        importStatuses.push_back(status.kind);
        if (status.kind == CoreImportStatus::Case::manifestReceived) manifest = status.text;
      }
      // Called after the lock is released, because tests cancel transfers or write spool files
      // from here. It runs while importCode is still waiting, which lets a test step in at an
      // exact stage of the import.
      onImportStatus(status);
    }));
    return await<std::vector<Profile>>([&](auto callback) { importer->importProfiles(code, "", std::move(callback)); });
  }
  std::vector<Profile> otherProfiles() {
    return await<std::vector<Profile>>([&](auto callback) { other->getProfiles(std::move(callback)); }).value_or(std::vector<Profile>{});
  }
  std::filesystem::path spoolFolder() const { return *runtimeDir / "corvane-rendezvous"; }
  std::size_t spoolFiles() const {
    std::error_code ec;
    std::size_t count = 0;
    // The error_code keeps a missing spool folder from throwing: the count is then 0.
    for (auto it = std::filesystem::directory_iterator(spoolFolder(), ec); !ec && it != std::filesystem::directory_iterator(); ++it) ++count;
    return count;
  }
  static std::size_t keyFiles() {
    std::size_t count = 0;
    // Counts regular files in subfolders too, and those whose names start with a dot, so temporary
    // files left behind would show.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(std::getenv("CORVANE_KEYCHAIN_DIR")))
      count += entry.is_regular_file() ? 1 : 0;
    return count;
  }
  // An offer of these profiles with no core exporting it: the test plays the exporter, and holds
  // the offer as an exporter does while it runs.
  std::string offerWithoutExporter(const std::vector<Profile>& offered) {
    auto spool = detail::Spool::open(runtimeDir);
    EXPECT_TRUE(spool);
    const std::string code = detail::newCode();
    auto held = spool->writeHeld(code, detail::SpoolFile::offer, detail::encodeOffer(offered));
    EXPECT_TRUE(held);
    // The hold lasts as long as this object does. Clearing the vector has the effect of an
    // exporter that died, which one test uses on purpose.
    if (held) heldOffers.push_back(std::move(*held));
    return code;
  }
  std::vector<detail::HeldFile> heldOffers;

  std::filesystem::path otherStore = temp.path() / "other" / "catalog-rust.db";
  std::shared_ptr<Nexal> other;
  std::vector<CoreExportStatus> exportStatuses;
  std::vector<CoreImportStatus::Case> importStatuses;
  std::string manifest;
  std::function<void(const CoreImportStatus&)> onImportStatus = [](const CoreImportStatus&) {};
};

using ImportCase = CoreImportStatus::Case;

TEST_F(TransferTest, ExportAndImportWithKeysOfTheImportersOwn) {
  const Profile me = registerProfile("token=t1&handle=me&name=Me");
  registerProfile("token=t2&handle=you");
  // The importer already holds a "you" of its own: it is kept, not replaced.
  auto ownYou = await<HandleUrlResponse>([&](auto callback) {
    other->handleURL("corvane://register?token=t3&handle=you", TrustedSource::trustedSource, std::move(callback));
  });
  ASSERT_TRUE(ownYou);

  auto started = startExport({"me", "you"});
  // The code is nine upper-case letters or digits; the next step retypes it the way a person
  // might.
  ASSERT_EQ(started.code.size(), 9u);
  for (char c : started.code) EXPECT_TRUE(std::isupper(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)));
  // One transfer at a time per engine.
  for (auto busy : {await<void>([&](auto callback) { core->exportProfiles({"me"}, "", std::move(callback)); }).error(),
                    await<std::vector<Profile>>([&](auto callback) { core->importProfiles("X", "", std::move(callback)); }).error()})
    EXPECT_EQ(busy.localizedDescription(), LocalNexal::busyText("export"));

  // A code ABCDEFGHI becomes "ABC-DEF GHI" and then "abc-def ghi". The import has to ignore the
  // dash, the space and the case.
  std::string typed = started.code.substr(0, 3) + "-" + started.code.substr(3, 3) + " " + started.code.substr(6);
  for (char& c : typed) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto imported = importCode(typed);
  ASSERT_TRUE(imported) << imported.error().localizedDescription();
  // Waits for the exporter's end before the statuses and the spool folder are checked, since it
  // finishes on its own thread.
  ASSERT_TRUE(finish(started));
  EXPECT_EQ(exportStatuses, (std::vector<CoreExportStatus>{{CoreExportStatus::Case::started, started.code},
                                                           {CoreExportStatus::Case::received, ""}}));
  EXPECT_EQ(importStatuses, (std::vector<ImportCase>{ImportCase::started, ImportCase::requestsToSign,
                                                     ImportCase::receivedSigned, ImportCase::manifestReceived}));
  // Two profiles were offered, but the importer already has a "you", so only "me" is taken.
  EXPECT_EQ(manifest, "me");
  ASSERT_EQ(imported->size(), 1u);
  EXPECT_EQ(spoolFiles(), 0u);

  // Same root, a chain one longer whose tail is the exporter's chain, and a key of its own.
  const Profile copy = imported->front();
  EXPECT_EQ(copy.handle, "me");
  EXPECT_EQ(copy.name, "Me");
  EXPECT_EQ(copy.rootFingerprint, me.rootFingerprint);
  // The exporter's chain is leaf and root, so the copy has three certificates: the importer's new
  // leaf, the exporter's leaf and the root. The comparison below therefore starts one further in.
  ASSERT_EQ(copy.chain.size(), me.chain.size() + 1);
  EXPECT_TRUE(std::equal(me.chain.begin(), me.chain.end(), copy.chain.begin() + 1));
  EXPECT_NE(pointOf(parsePem(copy.chain[0]).get()), pointOf(parsePem(me.chain[0]).get()));
  EXPECT_EQ(otherProfiles().size(), 2u);
  // The importer signs in with its own key, which its new leaf certifies.
  auto signedIn = await<HandleUrlResponse>([&](auto callback) {
    // The handle is given because this store now holds two profiles.
    other->handleURL("corvane://self-issue?nonce=n1&handle=me&redirect_uri=https%3A%2F%2Fs.example%2Fcb",
                     TrustedSource::trustedSource, std::move(callback));
  });
  ASSERT_TRUE(signedIn);
  const std::string redirect = *std::get<HandleUrlResponse::SelfIssue>(signedIn->urlResponse).redirectURL;
  EXPECT_TRUE(verifies(parsePem(copy.chain[0]).get(), signInStatement("n1", "me", "https://s.example/cb"),
                       fromBase64Url(queryValue(redirect, "assertion"))));

  // Everything offered is there already: nothing new, an empty manifest.
  auto again = startExport({"me"});
  auto none = importCode(again.code);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // The first import left "me" in this field, so the empty value shows that the status was sent
  // again, with nothing in it.
  EXPECT_EQ(manifest, "");
  EXPECT_TRUE(finish(again));

  for (const auto& line : logLines()) {
    // Both forms are searched, the code as issued and as typed with dash, space and small letters.
    for (const auto& code : {started.code, again.code, typed}) EXPECT_EQ(line.find(code), std::string::npos) << line;
  }
}

TEST_F(TransferTest, LocalAuthenticationGuardsTheExport) {
  registerProfile("token=t1&handle=me");
  const std::vector<std::pair<AuthenticationFailure, std::string>> cases{
      {AuthenticationFailure::canceled(), "userCanceled"},
      {AuthenticationFailure::generic("locked"), "localAuthenticationFailed"},
      {AuthenticationFailure::notAvailable("no PAM service"), "localAuthenticationUnavailable"},
  };
  for (const auto& [failure, name] : cases) {
    // Copies the failure into the callback, which the core calls on its own thread.
    onAsk = [failure](auto completion) { completion(std::unexpected(failure)); };
    auto started = startExport({"me"});
    // No code means that the export failed before it offered anything. The spool folder is checked
    // for the same reason after the loop.
    EXPECT_TRUE(started.code.empty());
    auto result = finish(started);
    ASSERT_FALSE(result);
    EXPECT_EQ(nameOf(result.error()), name);
  }
  EXPECT_EQ(asks.back(), std::make_pair(std::optional<std::string>("export"), false));
  EXPECT_EQ(spoolFiles(), 0u);
  // Signing is allowed again, so the next failure can only come from the unknown handle.
  onAsk = [](auto completion) { completion({}); };
  auto unknown = startExport({"nobody"});
  EXPECT_EQ(nameOf(finish(unknown).error()), "notFound");
}

TEST_F(TransferTest, CancelStopsAnExportAndAnImportBeforeItsCommit) {
  EXPECT_TRUE(await<void>([&](auto callback) { core->cancel(std::move(callback)); }));  // idle: nothing to stop
  const Profile me = registerProfile("token=t1&handle=me");

  // A cancel on any value of the engine reaches the export.
  auto started = startExport({"me"});
  ASSERT_FALSE(started.code.empty());
  // The cancel comes from a new value made for the same store, which reaches the export started
  // through `core`.
  EXPECT_TRUE(await<void>([&](auto callback) { make()->cancel(std::move(callback)); }));
  auto result = finish(started);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), BridgeError::decodeError("export aborted"));
  EXPECT_EQ(spoolFiles(), 0u);
  // The aborted export took its offer with it, so its code now leads nowhere.
  auto gone = importCode(started.code);
  EXPECT_EQ(nameOf(gone.error()), "unknownToken");

  // An import waiting for its endorsements: its new key goes again, nothing is stored.
  const std::size_t keysBefore = keyFiles();
  // Cancels from inside the status callback and does not wait for the answer, since waiting here
  // would hold up the import itself. The offer is held but nobody endorses it, so this cancel is
  // what ends the import.
  onImportStatus = [this](const CoreImportStatus& status) {
    if (status.kind == ImportCase::requestsToSign) other->cancel([](auto) {});
  };
  auto aborted = importCode(offerWithoutExporter({me}));
  ASSERT_FALSE(aborted);
  EXPECT_EQ(aborted.error(), BridgeError::decodeError("import aborted"));
  EXPECT_TRUE(otherProfiles().empty());
  EXPECT_EQ(keyFiles(), keysBefore);
}

TEST_F(TransferTest, CancelAfterTheManifestKeepsTheImportedProfiles) {
  registerProfile("token=t1&handle=me");
  auto started = startExport({"me"});
  std::promise<std::expected<void, BridgeError>> canceled;
  // Cancels one stage later than the test before. Once the manifest is reported the profiles are
  // stored, so the cancel succeeds but takes nothing back.
  onImportStatus = [&](const CoreImportStatus& status) {
    if (status.kind == ImportCase::manifestReceived)
      other->cancel([&](std::expected<void, BridgeError> answer) { canceled.set_value(answer); });
  };
  auto imported = importCode(started.code);
  ASSERT_TRUE(imported) << imported.error().localizedDescription();
  // Waiting for the cancel's answer also keeps the promise alive, as the callback refers to it.
  EXPECT_TRUE(canceled.get_future().get());
  EXPECT_TRUE(finish(started));
  ASSERT_EQ(otherProfiles().size(), 1u);
  EXPECT_EQ(otherProfiles().front(), imported->front());
}

TEST_F(TransferTest, BothSidesTimeOut) {
  // The time-out is copied when a core is made, so both cores are made again.
  transferTimeout = 30ms;
  core = make();
  other = makeAt(otherStore);
  const Profile me = registerProfile("token=t1&handle=me");
  auto nobody = startExport({"me"});
  EXPECT_EQ(nameOf(finish(nobody).error()), "connectionTimeout");
  EXPECT_EQ(spoolFiles(), 0u);

  const std::size_t keysBefore = keyFiles();
  // The offer stays held, so its exporter counts as running and the import has to wait. Nobody
  // endorses it, which leaves the time-out as the only end.
  auto silent = importCode(offerWithoutExporter({me}));
  ASSERT_FALSE(silent);
  EXPECT_EQ(nameOf(silent.error()), "connectionTimeout");
  EXPECT_TRUE(otherProfiles().empty());
  EXPECT_EQ(keyFiles(), keysBefore);
}

TEST_F(TransferTest, DamagedSpoolFilesImportNothing) {
  const Profile me = registerProfile("token=t1&handle=me");
  // Opens the same folder as the cores do, so the test can reach the files of a transfer directly.
  const auto spool = detail::Spool::open(runtimeDir);
  ASSERT_TRUE(spool);
  // Each function spoils a complete offer in one way. The symlinked and the readable one keep
  // their content intact, so those must be refused for what the file is and not for what it says.
  const std::vector<std::pair<std::string, std::function<void(const std::filesystem::path&)>>> offers{
      {"tampered", [](const std::filesystem::path& file) {
         // Opened for reading and writing, which keeps the content. Flipping the lowest bit
         // guarantees a different byte. The stream must be repositioned between the read and the
         // write, and the read has moved it on to 41.
         std::fstream stream(file, std::ios::in | std::ios::out | std::ios::binary);
         stream.seekg(40);
         const char byte = static_cast<char>(stream.get() ^ 0x01);
         stream.seekp(40);
         stream.put(byte);
       }},
      {"truncated", [](const std::filesystem::path& file) { std::filesystem::resize_file(file, 20); }},
      {"symlinked", [](const std::filesystem::path& file) {
         // Moved out of the spool folder, into the one above it, so that the link is what stands
         // under the offer's name.
         const auto moved = file.parent_path().parent_path() / "moved";
         std::filesystem::rename(file, moved);
         std::filesystem::create_symlink(moved, file);
       }},
      {"readable by others", [](const std::filesystem::path& file) { ::chmod(file.c_str(), 0644); }},
  };
  for (const auto& [label, damage] : offers) {
    SCOPED_TRACE(label);
    const std::string code = offerWithoutExporter({me});
    damage(spool->pathOf(code, detail::SpoolFile::offer));
    // Cleared for each case, because the check below expects a damaged offer to fail before even
    // the first status is reported.
    importStatuses.clear();
    auto result = importCode(code);
    ASSERT_FALSE(result);
    EXPECT_EQ(nameOf(result.error()), "invalidData");
    EXPECT_TRUE(importStatuses.empty());
    spool->remove(code, detail::SpoolFile::offer);
  }

  // An endorsement that certifies another key than the importer's.
  const std::size_t keysBefore = keyFiles();
  std::string code = offerWithoutExporter({me});
  // Plays the exporter and answers with its own leaf. That is a real certificate for "me", but for
  // the exporter's key, so only a comparison with the importer's new key can expose it.
  onImportStatus = [&](const CoreImportStatus& status) {
    if (status.kind != ImportCase::requestsToSign) return;
    EXPECT_TRUE(spool->write(code, detail::SpoolFile::endorsement,
                             detail::encodeEndorsements({{"me", me.chain.front()}}), true));
  };
  auto forged = importCode(code);
  ASSERT_FALSE(forged);
  EXPECT_EQ(nameOf(forged.error()), "invalidData");
  EXPECT_TRUE(otherProfiles().empty());
  EXPECT_EQ(keyFiles(), keysBefore);
}

// An offer whose exporter died (nobody holds it) fails its importer at once and goes; so does an
// import whose exporter dies while it waits. Files older than the transfer time-out go when a
// transfer starts, unless a running exporter holds them.
TEST_F(TransferTest, ADeadExportersOfferFailsItsImporterAtOnce) {
  const Profile me = registerProfile("token=t1&handle=me");
  auto spool = detail::Spool::open(runtimeDir);
  ASSERT_TRUE(spool);
  const std::string code = detail::newCode();
  // Written without a hold, which is how an offer looks after its exporter has died.
  ASSERT_TRUE(spool->write(code, detail::SpoolFile::offer, detail::encodeOffer({me}), false));
  const auto started = std::chrono::steady_clock::now();
  auto orphaned = importCode(code);
  ASSERT_FALSE(orphaned);
  EXPECT_EQ(nameOf(orphaned.error()), "unknownToken");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);  // not the ten-minute wait
  EXPECT_FALSE(spool->exists(code, detail::SpoolFile::offer));

  // The exporter goes away while the importer waits for its endorsements.
  const std::size_t keysBefore = keyFiles();
  const std::string waiting = offerWithoutExporter({me});
  onImportStatus = [this](const CoreImportStatus& status) {
    // Releases the hold in the middle of the wait. The test thread is blocked in importCode
    // meanwhile, so nothing else touches the vector.
    if (status.kind == ImportCase::requestsToSign) heldOffers.clear();
  };
  auto abandoned = importCode(waiting);
  ASSERT_FALSE(abandoned);
  EXPECT_EQ(nameOf(abandoned.error()), "unknownToken");
  EXPECT_TRUE(otherProfiles().empty());
  EXPECT_EQ(keyFiles(), keysBefore);

  // Old leftovers go when the next transfer starts; an old offer still held stays.
  onImportStatus = [](const CoreImportStatus&) {};
  // The callback above was reset first, as it would have released this hold too.
  const std::string heldCode = offerWithoutExporter({me});
  const std::string oldCode = detail::newCode();
  ASSERT_TRUE(spool->write(oldCode, detail::SpoolFile::request, "{}", false));
  // One hour is well past the default time-out. Both files get this same age, so the hold is the
  // only reason why one may stay.
  const auto old = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
  std::filesystem::last_write_time(spool->pathOf(oldCode, detail::SpoolFile::request), old);
  std::filesystem::last_write_time(spool->pathOf(heldCode, detail::SpoolFile::offer), old);
  // The new code was never offered, so this import fails, but starting it is enough to trigger the
  // clean-up.
  EXPECT_EQ(nameOf(importCode(detail::newCode()).error()), "unknownToken");
  EXPECT_FALSE(spool->exists(oldCode, detail::SpoolFile::request));
  EXPECT_TRUE(spool->exists(heldCode, detail::SpoolFile::offer));
}

TEST_F(TransferTest, AnUnsafeOrMissingSpoolFolderIsRefused) {
  // Each function prepares a folder and returns the runtime path to use. The first returns an
  // empty path and not an empty optional.
  const std::vector<std::pair<std::string, std::function<std::optional<std::filesystem::path>()>>> cases{
      {"no runtime folder", [] { return std::optional<std::filesystem::path>(std::filesystem::path()); }},
      {"symbolic link", [this] {
         const auto target = temp.path() / "elsewhere";
         std::filesystem::create_directory(target);
         // The target is private to its owner, so the link itself is the only thing left to object
         // to.
         std::filesystem::permissions(target, std::filesystem::perms::owner_all);
         const auto base = temp.path() / "linked";
         std::filesystem::create_directory(base);
         std::filesystem::create_directory_symlink(target, base / "corvane-rendezvous");
         return std::optional(base);
       }},
      {"open to others", [this] {
         const auto base = temp.path() / "wide";
         std::filesystem::create_directories(base / "corvane-rendezvous");
         ::chmod((base / "corvane-rendezvous").c_str(), 0755);
         return std::optional(base);
       }},
  };
  registerProfile("token=t1&handle=me");
  for (const auto& [label, setUp] : cases) {
    SCOPED_TRACE(label);
    runtimeDir = setUp();
    // The runtime folder is copied when a core is made. The store stays the same, so the profile
    // registered above is still there to export.
    core = make();
    auto started = startExport({"me"});
    EXPECT_EQ(nameOf(finish(started).error()), "serviceUnavailable");
    // The code has the right length but was never offered. The folder must be refused before the
    // code is looked up, or the error would be unknownToken.
    auto imported = await<std::vector<Profile>>([&](auto callback) { core->importProfiles("AAAAAAAAA", "", std::move(callback)); });
    EXPECT_EQ(nameOf(imported.error()), "serviceUnavailable");
  }
}

}  // namespace
}  // namespace platform::nexal

namespace platform::nexal {
namespace {

TEST(LocalNexalCrashTest, RefusedInProduction) {
  testing::TempDir temp;
  LocalNexalOptions options;
  options.storePath = temp.path() / "core.db";
  // The refusal must come back as an ordinary answer, as an abort here would end the whole test
  // program.
  options.isProduction = true;
  auto core = LocalNexal::make(options);
  auto answer = await<void>([&](auto callback) { core->crashTest(std::move(callback)); });
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().localizedDescription(), "crashTest: not available in production");
  // There is no fixture here to shut the engine down, so the test does it before its temporary
  // folder is removed.
  LocalNexal::shutdown(options.storePath);
}

TEST(LocalNexalCrashTestDeathTest, AbortsOutsideProduction) {
  // This style starts the test program afresh for the child process. The plain style only forks,
  // which is unreliable once other threads are running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The call itself may return before the abort, which is why the block then sleeps: a child still
  // alive after 10 seconds leaves the block and fails the test. The empty pattern accepts any
  // error output.
  EXPECT_DEATH(
      {
        testing::TempDir temp;
        LocalNexalOptions options;
        options.storePath = temp.path() / "core.db";
        auto core = LocalNexal::make(options);
        core->crashTest([](auto) {});
        std::this_thread::sleep_for(std::chrono::seconds(10));
      },
      "");
}

}  // namespace
}  // namespace platform::nexal
