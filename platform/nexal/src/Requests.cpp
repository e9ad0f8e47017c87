/*
 * Carries out a request URL: handleRequest works out its shape and hands it to registerWith or
 * signIn, which return a response or a BridgeError. Both read the parameters and the store first,
 * then ask for consent (signIn can skip this), then for device authentication, and only then make
 * a key or sign. registerWith ends in addProfile, which makes the key and its chain and stores the
 * profile; signIn ends in a signature added to the redirect URL. A wait can end without an answer
 * because the engine is stopping, and that case is tested before the answer is read.
 */
#include <openssl/sha.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "Chain.h"
#include "CrashPoint.h"
#include "Engine.h"
#include "Keys.h"
#include "RequestUrl.h"
#include "SameSite.h"
#include "enclave/Enclave.h"

namespace platform::nexal {

namespace {

using detail::addProfile;
using detail::authenticationFailure;
using detail::Config;
using detail::Connection;
using detail::Engine;
using detail::keyHandle;
using detail::kUserCanceledMessage;
using detail::log;
using detail::named;
using detail::newUuid;
using detail::shuttingDown;
using detail::storeFailure;
using detail::waitFor;

constexpr std::string_view kSelfIssue = "self-issue";
constexpr std::string_view kRegister = "register";

// Base64 made fit for a URL query: padding dropped, "+" and "/" replaced. The bytes FB FF give
// "+/8=" and come out as "-_8", so signIn can add the result to the redirect without
// percent-encoding it.
std::string base64Url(const enclave::Bytes& bytes) {
  std::string text = enclave::toBase64(bytes);
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return text;
}

std::string hostOf(std::string_view url) {
  const auto start = url.find("://");
  std::string_view authority = url.substr(start == std::string_view::npos ? 0 : start + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  const auto at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  return std::string(authority);
}

// Takes the configured clock when there is one, so `exp` can be checked against a chosen time.
std::int64_t nowSeconds(const Config& config) {
  const auto now = config.clock ? config.clock() : std::chrono::system_clock::now();
  return std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
}

// Returns 32 raw bytes, not hex. They stand for the token in the store and are what the enclave
// signs in signIn.
std::vector<std::uint8_t> sha256(std::string_view text) {
  std::vector<std::uint8_t> digest(SHA256_DIGEST_LENGTH);
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
  return digest;
}

// Asks for local authentication before a key signs (or is made) and waits; none when the engine
// stops meanwhile. A completion dropped uncalled counts as `notAvailable`.
std::optional<std::expected<void, AuthenticationFailure>> askToSign(const Config& config, Engine& engine,
                                                                    std::optional<std::string> operation) {
  using Authenticated = std::expected<void, AuthenticationFailure>;
  std::function<void(std::function<void(Authenticated)>)> ask = [&](std::function<void(Authenticated)> completion) {
    // With no askToSign configured the completion goes uncalled, so the fallback passed to waitFor
    // is the answer and no key gets made.
    if (config.askToSign) config.askToSign(operation, false, std::move(completion));
  };
  return waitFor<Authenticated>(engine, ask, std::unexpected(AuthenticationFailure::notAvailable()));
}

// Asks the person through the prompt and waits: true agrees, false declines, none when the
// engine stops meanwhile.
std::optional<bool> askConsent(const Config& config, Engine& engine, const AuthenticationPrompt& prompt) {
  std::function<void(std::function<void(bool)>)> ask = [&](std::function<void(bool)> completion) {
    // A missing prompt counts as a refusal: the completion goes uncalled and the fallback, false,
    // stands as the answer.
    if (config.authenticationPrompt) config.authenticationPrompt(prompt, std::move(completion));
  };
  return waitFor<bool>(engine, ask, false);
}

// Turns a registration link into a stored profile. The lookups made before the prompts only spare
// the person a pointless question; addProfile repeats them, because the store can change while the
// person decides.
std::expected<HandleUrlResponse, BridgeError> registerWith(const Config& config, Engine& engine,
                                                           std::string_view query) {
  constexpr std::string_view domain = "registration";
  auto request = detail::readRegister(query, nowSeconds(config));
  if (!request) return std::unexpected(named(domain, request.error()));
  auto connection = engine.connection();
  if (!connection) return std::unexpected(storeFailure(connection.error()));
  // A link with nothing but a token gives a profile whose handle and name are the same new UUID,
  // since the name falls back to the handle.
  Profile profile(request->handle.value_or(newUuid()), "");
  profile.name = request->name.value_or(profile.handle);
  profile.logoURL = request->logo.value_or("");
  profile.loginURI = request->loginUri;
  // The store is asked about the hash, not the token. The same hash goes on to addProfile, so
  // lookup and insert agree on what counts as used.
  const auto tokenHash = sha256(request->token);
  // Nobody is asked about a registration that cannot be stored.
  if (auto used = (**connection)->tokenUsed(tokenHash); !used || *used)
    return std::unexpected(used ? named(domain, "alreadyRegistered") : storeFailure(used.error()));
  // The condition holds for a failed lookup as well as for a hit. The conditional expression then
  // tells them apart: a taken handle gives profileExists, a failed read gives the store's error.
  if (auto existing = (**connection)->find(profile.handle); !existing || *existing)
    return std::unexpected(existing ? named(domain, "profileExists") : storeFailure(existing.error()));

  // A registration link can come from any page, and there is no service here to vouch for its
  // token: the person agrees to every new profile before a key is made.
  const std::string site = profile.loginURI ? detail::urlHost(*profile.loginURI).value_or("") : "";
  // The site comes from the link's own login address. Without a usable one the title reads "A
  // page" and the Site row "-".
  const AuthenticationPrompt prompt{site.empty() ? std::string("A page") : site,
                                    {{"Profile", profile.name}, {"Site", site.empty() ? "-" : site},
                                     {"Handle", profile.handle}},
                                    AuthenticationPrompt::Operation::registration};
  // The answer has two layers: no value means the engine is stopping, a value of false means the
  // person declined. The outer layer has to be tested first, since reading an empty optional is
  // undefined.
  const auto allowed = askConsent(config, engine, prompt);
  if (!allowed) return std::unexpected(shuttingDown());
  if (!*allowed) {
    log(config, LogType::info, "handleURL: registration declined");
    return std::unexpected(BridgeError::structured(domain, "userCanceled", kUserCanceledMessage));
  }
  // The new key will sign for the person: the device owner confirms before it exists.
  auto authenticated = askToSign(config, engine, "register");
  if (!authenticated) return std::unexpected(shuttingDown());
  if (!*authenticated) {
    // Only a cancellation by the person becomes userCanceled; other failures, notAvailable among
    // them, go through authenticationFailure.
    if (authenticated->error().kind == AuthenticationFailure::Case::canceled) {
      log(config, LogType::info, "handleURL: registration canceled");
      return std::unexpected(BridgeError::structured(domain, "userCanceled", kUserCanceledMessage));
    }
    return std::unexpected(authenticationFailure(config, domain, authenticated->error(), "handleURL"));
  }
  // `profile` is moved from here. The log line and the response use the returned one, which also
  // has the chain, root fingerprint and creation time filled in.
  auto added = addProfile(config, ***connection, domain, std::move(profile), std::nullopt, tokenHash);
  if (!added) return std::unexpected(added.error());
  log(config, LogType::info, "handleURL: registered " + added->handle);
  return HandleUrlResponse{HandleUrlResponse::Registration{std::move(*added), std::string(kRegister)}};
}

// The site a profile signs for: its login address, else the allowed origin.
std::string_view siteOf(const Config& config, const Profile& profile) {
  // The view points into `profile` or `config` and is good only while that object lives unchanged.
  return profile.loginURI ? std::string_view(*profile.loginURI) : std::string_view(config.allowedOrigin);
}

// The profile for a sign-in without a handle (the rule in Nexal.h), among those whose key can
// sign. Only the keys of the profiles the rule may pick are looked at.
std::expected<std::optional<detail::StoredProfile>, BridgeError> chooseProfile(const Config& config, Connection& db,
                                                                               std::string_view redirectUri) {
  auto all = db.storedProfiles();
  if (!all) return std::unexpected(storeFailure(all.error()));
  // Key check results by the address of the stored row. The addresses hold because `all` is not
  // changed after this point.
  std::map<const detail::StoredProfile*, bool> checked;
  auto usable = [&](const detail::StoredProfile& stored) {
    // try_emplace adds an entry only on the first call for a row, so checkKey runs once per row,
    // even when one that failed in the site pass is tried again as the default or the only
    // profile.
    auto [at, added] = checked.try_emplace(&stored, false);
    if (added) at->second = detail::checkKey(keyHandle(stored.keyId)).has_value();
    return at->second;
  };
  const std::optional<std::string> preferred = config.defaultProfile ? config.defaultProfile() : std::nullopt;
  auto isDefault = [&](const detail::StoredProfile& stored) { return preferred && stored.profile.handle == *preferred; };
  std::vector<const detail::StoredProfile*> matching;
  for (const auto& stored : *all)
    if (detail::sameSite(redirectUri, siteOf(config, stored.profile)) && usable(stored)) matching.push_back(&stored);
  // A single match wins even when another profile is the default. The default counts only between
  // several matches or when there is none.
  if (matching.size() == 1) return *matching.front();
  if (!matching.empty()) {
    for (const auto* stored : matching)
      if (isDefault(*stored)) return *stored;
    // `created` is fixed-width UTC, so the text order is the time order; ties keep the later row.
    const auto* newest = matching.front();
    for (const auto* stored : matching)
      if (stored->profile.created >= newest->profile.created) newest = stored;
    return *newest;
  }
  // A profile picked from here on belongs to another site than the redirect. signIn finds that out
  // with the same comparison and asks for consent, even for a trusted source.
  for (const auto& stored : *all)
    if (isDefault(stored) && usable(stored)) return stored;
  if (all->size() == 1 && usable(all->front())) return all->front();
  // An empty optional is a success with nothing to pick, which signIn reports as notFound. The
  // error side is kept for store failures.
  return std::optional<detail::StoredProfile>();
}

// Answers a sign-in request with a redirect URL that carries a signed assertion. The profile has
// to be settled first, because the prompt names it and its site decides whether the prompt can be
// skipped.
std::expected<HandleUrlResponse, BridgeError> signIn(const Config& config, Engine& engine, std::string_view query,
                                                     TrustedSource trusted) {
  constexpr std::string_view domain = "signing";
  auto request = detail::readSignIn(query, nowSeconds(config));
  if (!request) return std::unexpected(named(domain, request.error()));

  std::optional<detail::StoredProfile> chosen;
  {
    // This handle on the store ends with the block, so it is not held while the person is being
    // asked; `chosen` carries the profile out.
    auto connection = engine.connection();
    if (!connection) return std::unexpected(storeFailure(connection.error()));
    Connection& db = ***connection;
    // A handle named in the request is looked up as it is, whatever site its profile has. The site
    // comparison below then decides about the prompt.
    if (request->handle) {
      auto found = db.find(*request->handle);
      if (!found) return std::unexpected(storeFailure(found.error()));
      chosen = std::move(*found);
    } else {
      auto found = chooseProfile(config, db, request->redirectUri);
      if (!found) return std::unexpected(found.error());
      chosen = std::move(*found);
    }
  }
  if (!chosen) return std::unexpected(named(domain, "notFound"));
  // Refers into `chosen`, which must stay unchanged until the response is built.
  const Profile& profile = chosen->profile;
  // Nobody is asked anything for a key that cannot sign.
  if (auto usable = detail::checkKey(keyHandle(chosen->keyId)); !usable) {
    log(config, LogType::error, "handleURL: the key of " + profile.handle + " cannot be used");
    return std::unexpected(BridgeError::coreError("cannot sign: " + usable.error()));
  }
  // Declining the prompt and canceling the authentication give the caller the same error; only the
  // log lines tell them apart.
  const BridgeError canceled = BridgeError::structured(domain, "userCanceled", kUserCanceledMessage);

  // Trust covers only the profile's own site: a trusted request that sends the assertion
  // elsewhere is asked about like any other.
  const bool silent =
      trusted == TrustedSource::trustedSource && detail::sameSite(request->redirectUri, siteOf(config, profile));
  if (!silent) {
    const std::string site = hostOf(request->redirectUri);
    // The app name is whatever the request says, so it serves as the title only. The Site row
    // shows the host the assertion will be sent to.
    const AuthenticationPrompt prompt{request->app.value_or(site),
                                      {{"Profile", profile.name}, {"Handle", profile.handle}, {"Site", site}}};
    auto allowed = askConsent(config, engine, prompt);
    if (!allowed) return std::unexpected(shuttingDown());
    if (!*allowed) {
      log(config, LogType::info, "handleURL: sign-in declined for " + profile.handle);
      return std::unexpected(canceled);
    }
  }

  using Authenticated = std::expected<void, AuthenticationFailure>;
  // Runs for silent requests too: trust replaces the consent prompt, not the authentication. No
  // operation is named here, where registration passes "register".
  std::function<void(std::function<void(Authenticated)>)> ask = [&](std::function<void(Authenticated)> completion) {
    if (config.askToSign) config.askToSign(std::nullopt, false, std::move(completion));
  };
  auto authenticated = waitFor<Authenticated>(engine, ask, std::unexpected(AuthenticationFailure::notAvailable()));
  if (!authenticated) return std::unexpected(shuttingDown());
  if (!*authenticated) {
    if (authenticated->error().kind == AuthenticationFailure::Case::canceled) {
      log(config, LogType::info, "handleURL: sign-in canceled for " + profile.handle);
      return std::unexpected(canceled);
    }
    return std::unexpected(authenticationFailure(config, domain, authenticated->error(), "handleURL"));
  }

  // The nonce, handle and redirect address all go into the signed statement, which ties the
  // assertion to this one request.
  const auto digest = sha256(signInStatement(request->nonce, profile.handle, request->redirectUri));
  auto signature = enclave::Enclave::sign(keyHandle(chosen->keyId), digest);
  if (!signature) {
    log(config, LogType::error, "handleURL: signing failed for " + profile.handle);
    return std::unexpected(BridgeError::coreError("cannot sign: " + signature.error().text()));
  }
  // A handle may contain characters that mean something in a query: "a b&c" is sent as
  // "a%20b%26c".
  const std::string redirect = detail::appendQuery(
      request->redirectUri, "handle=" + detail::percentEncode(profile.handle) + "&assertion=" + base64Url(*signature));
  log(config, LogType::info, "handleURL: signed in with " + profile.handle);
  return HandleUrlResponse{HandleUrlResponse::SelfIssue{profile, std::string(kSelfIssue), redirect}};
}

}  // namespace

namespace detail {

// Makes the key and chain of a new profile and stores it; the key is removed again when the
// profile cannot be stored.
std::expected<Profile, BridgeError> addProfile(const Config& config, Connection& connection, std::string_view domain,
                                               Profile profile, std::optional<std::string> enrollUri,
                                               std::optional<std::vector<std::uint8_t>> tokenHash) {
  // A caller that passes no token hash skips this check, and the profile is stored without one.
  if (tokenHash) {
    auto used = connection.tokenUsed(*tokenHash);
    if (!used) return std::unexpected(storeFailure(used.error()));
    if (*used) return std::unexpected(named(domain, "alreadyRegistered"));
  }
  auto existing = connection.find(profile.handle);
  if (!existing) return std::unexpected(storeFailure(existing.error()));
  if (*existing) return std::unexpected(named(domain, "profileExists"));

  // The keys are named after a fresh id, not the handle, so two attempts at the same handle never
  // work on each other's keys.
  const std::string keyId = newUuid();
  const std::string deviceKey = keyHandle(keyId);
  const std::string rootKey = rootKeyHandle(keyId);
  // Read before the pending record is written, so a failure here leaves nothing to undo.
  auto storeId = connection.storeId();
  if (!storeId) return std::unexpected(storeFailure(storeId.error()));
  // Recorded before the keys exist, so a kill from here on leaves keys the next sweep can tell
  // from those still being made.
  if (auto pending = connection.addPending({ownPending(keyId)}); !pending)
    return std::unexpected(storeFailure(pending.error()));
  // Undoes the steps after the pending record. It names both keys whether or not they exist and
  // ignores the results, as the caller already has an error to return. The record goes last: a
  // kill in between still leaves it for the sweep.
  auto abandon = [&] {
    (void)enclave::Enclave::deleteKey(deviceKey);
    (void)enclave::Enclave::deleteKey(rootKey);
    (void)connection.dropPending({keyId});
  };
  if (auto made = detail::makeKey(deviceKey, *storeId); !made) {
    abandon();
    return std::unexpected(BridgeError::coreError("cannot create the profile's key: " + made.error()));
  }
  detail::crashPoint("register.keyMade");
  // The per-profile root signs once, here, and is removed right after.
  auto rootMade = detail::makeKey(rootKey, *storeId);
  // A failure to make the root key is put into the same result as a failure to issue the chain, so
  // the root is deleted in one place and one check covers both.
  auto chain = rootMade ? detail::issueChain(deviceKey, rootKey, "nexal " + keyId)
                        : std::expected<detail::IssuedChain, std::string>(std::unexpected(rootMade.error()));
  detail::crashPoint("register.rootMade");
  (void)enclave::Enclave::deleteKey(rootKey);
  if (!chain) {
    abandon();
    return std::unexpected(BridgeError::coreError("cannot certify the profile's key: " + chain.error()));
  }
  profile.chain = std::move(chain->pem);
  profile.rootFingerprint = std::move(chain->rootFingerprint);
  profile.created = formatCreated(std::chrono::system_clock::now());
  // `entry` takes a copy of the profile, because the finished one is still needed for the log line
  // and the return value.
  detail::NewProfile entry{{profile, keyId}, std::move(enrollUri), std::move(tokenHash)};
  if (auto stored = connection.insert(entry); !stored) {
    abandon();
    // The insert has the last word: handle or token may have been taken since the checks at the
    // top, and the caller gets the same error names as from those.
    switch (stored.error().kind) {
      case StoreError::Case::handleTaken: return std::unexpected(named(domain, "profileExists"));
      case StoreError::Case::tokenUsed: return std::unexpected(named(domain, "alreadyRegistered"));
      case StoreError::Case::failure: return std::unexpected(storeFailure(stored.error()));
    }
  }
  log(config, LogType::info, "createProfile: " + profile.handle);
  return profile;
}

// Picks the handler by the URL's shape. `trusted` reaches signIn only, so a registration is put to
// the person whatever its source.
std::expected<HandleUrlResponse, BridgeError> handleRequest(const Config& config, Engine& engine,
                                                            const std::string& url, TrustedSource trusted) {
  auto request = detail::splitRequestUrl(url, std::nullopt);
  if (!request) return std::unexpected(named("url", detail::kInvalidToken));
  if (request->kind == detail::RequestKind::registration) return registerWith(config, engine, request->query);
  return signIn(config, engine, request->query, trusted);
}

}  // namespace detail

}  // namespace platform::nexal
