/*
 * Hands profiles from one store to another without sending a private key: the importing side makes
 * a new key for each profile it lacks, and the exporting side signs that key's public half with
 * the profile's own key. exportWith and importWith are the two ends of one conversation, in fixed
 * order: offer, request, endorsements, acknowledgement. Each talks through a meeting object, so
 * only its opening depends on whether config.rendezvousUrl is empty (spool) or set (broker).
 * Cancellation is state of the shared Engine, which both ends check between steps.
 */
#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "Chain.h"
#include "CrashPoint.h"
#include "Engine.h"
#include "Keys.h"
#include "Rendezvous.h"
#include "Transfer.h"
#include "enclave/Enclave.h"

namespace platform::nexal::detail {

// ---------------------------------------------------------------------------------------------
// Transfers: through the rendezvous spool between two data folders of this machine, or through
// the rendezvous broker between two computers (when the build names one).

BridgeError rendezvous(std::string_view name) { return named("rendezvous", name); }

// The end of a wait that did not bring what it waited for.
BridgeError waitFailure(const Config& config, Engine::Wait waited, std::string_view operation, std::string_view aborted) {
  // A cancel returns the caller's own `aborted` text as a decodeError. Ready shares the timeout's
  // ending, so every value of the enum yields an error.
  switch (waited) {
    case Engine::Wait::stopping: return shuttingDown();
    case Engine::Wait::canceled:
      log(config, LogType::info, std::string(operation) + ": canceled");
      return BridgeError::decodeError(std::string(aborted));
    case Engine::Wait::timedOut:
    case Engine::Wait::ready: break;
  }
  log(config, LogType::error, std::string(operation) + ": the other device did not answer in time");
  return rendezvous("connectionTimeout");
}

// Succeeds only once the importer's acknowledgement has arrived. Until sendEndorsements is called,
// no signature made here has left this side, so an earlier return gives the importer nothing it
// could store.
std::expected<void, BridgeError> exportWith(const Config& config, Engine& engine, const std::vector<std::string>& handles,
                                            const ExportProgressHandler& progress) {
  // The profiles and their keys first: nobody is asked anything for an export that cannot be made.
  std::vector<detail::StoredProfile> offered;
  {
    // The inner scope gives the connection up before the waits for the user and the other device;
    // what is needed later is copied into `offered`.
    auto connection = engine.connection();
    if (!connection) return std::unexpected(storeFailure(connection.error()));
    for (const auto& handle : handles) {
      auto found = (**connection)->find(handle);
      if (!found) return std::unexpected(storeFailure(found.error()));
      // One unknown handle fails the whole export rather than shortening the offer.
      if (!*found) return std::unexpected(named("profile", "notFound"));
      offered.push_back(std::move(**found));
    }
  }
  // Reached with nothing offered only when `handles` itself is empty, since an unknown handle has
  // already returned.
  if (offered.empty()) return std::unexpected(named("profile", "notFound"));
  for (const auto& stored : offered) {
    if (auto usable = detail::checkKey(keyHandle(stored.keyId)); !usable) {
      log(config, LogType::error, "export: the key of " + stored.profile.handle + " cannot be used");
      return std::unexpected(BridgeError::coreError("cannot export: " + usable.error()));
    }
  }

  using Authenticated = std::expected<void, AuthenticationFailure>;
  // Without an askToSign handler the completion is dropped uncalled, and the outcome rests with
  // waitFor, which is handed notAvailable below.
  std::function<void(std::function<void(Authenticated)>)> ask = [&](std::function<void(Authenticated)> completion) {
    if (config.askToSign) config.askToSign(std::string("export"), false, std::move(completion));
  };
  // Two layers: the outer one is empty when the engine is shutting down, the inner one holds the
  // user's answer.
  auto authenticated = waitFor<Authenticated>(engine, ask, std::unexpected(AuthenticationFailure::notAvailable()));
  if (!authenticated) return std::unexpected(shuttingDown());
  if (!*authenticated) {
    if (authenticated->error().kind == AuthenticationFailure::Case::canceled) {
      log(config, LogType::info, "export: canceled by the user");
      return std::unexpected(BridgeError::structured("rendezvous", "userCanceled", kUserCanceledMessage));
    }
    return std::unexpected(authenticationFailure(config, "rendezvous", authenticated->error(), "export"));
  }
  // Picks up a cancel that came during the prompt, before an offer is opened.
  if (engine.transferCanceled()) return std::unexpected(BridgeError::decodeError(std::string(kExportAborted)));

  std::vector<Profile> profiles;
  for (const auto& stored : offered) profiles.push_back(stored.profile);
  const std::string offerJson = detail::encodeOffer(profiles);
  std::unique_ptr<ExportMeeting> meeting;
  std::string code;
  // In both branches code() is read before the move, which leaves the pointer in `opened` null.
  if (config.rendezvousUrl.empty()) {
    auto opened = offerThroughSpool(config, engine, offerJson);
    if (!opened) return std::unexpected(opened.error());
    code = (*opened)->code();
    meeting = std::move(*opened);
  } else {
    auto opened = offerThroughBroker(config, engine, offerJson);
    if (!opened) return std::unexpected(opened.error());
    code = (*opened)->code();
    meeting = std::move(*opened);
  }
  log(config, LogType::info, fmt::format("export: offering {} profiles", offered.size()));
  // The code must be reported before awaitRequest blocks: the importer needs it to open the offer,
  // so no request could come otherwise.
  if (progress) progress(CoreExportStatus{CoreExportStatus::Case::started, code});

  auto requestText = meeting->awaitRequest();
  if (!requestText) return std::unexpected(requestText.error());
  auto requests = detail::decodeRequest(*requestText);
  if (!requests) {
    log(config, LogType::error, "export: " + requests.error());
    return std::unexpected(rendezvous("invalidData"));
  }
  std::vector<detail::Endorsement> endorsements;
  // The importer may ask for fewer profiles than were offered: with a, b and c offered and only b
  // missing there, one request comes and one endorsement goes back. No requests at all gives an
  // empty list, which is still sent. A handle outside the offer fails the whole export before
  // anything is sent.
  for (const auto& request : *requests) {
    auto stored = std::find_if(offered.begin(), offered.end(),
                               [&](const detail::StoredProfile& entry) { return entry.profile.handle == request.handle; });
    if (stored == offered.end()) {
      log(config, LogType::error, "export: a request names a profile that was not offered");
      return std::unexpected(rendezvous("invalidData"));
    }
    // The front of the chain is the certificate of the key that signs here; the importer puts the
    // new certificate before it.
    auto certificate = detail::endorseKey(request.publicKey, stored->profile.chain.front(), keyHandle(stored->keyId),
                                          "nexal " + request.handle);
    if (!certificate) return std::unexpected(BridgeError::coreError("cannot endorse a key: " + certificate.error()));
    endorsements.push_back({request.handle, std::move(*certificate)});
    log(config, LogType::info, "export: endorsed " + request.handle);
  }
  // A cancel that came while the keys were endorsed keeps the endorsements here.
  if (engine.transferCanceled()) {
    log(config, LogType::info, "export: canceled");
    return std::unexpected(BridgeError::decodeError(std::string(kExportAborted)));
  }
  // The point of no return: once these are out, the importer can finish its chains and store the
  // profiles, whatever happens on this side.
  if (auto sent = meeting->sendEndorsements(detail::encodeEndorsements(endorsements)); !sent)
    return std::unexpected(sent.error());

  if (auto ack = meeting->awaitAck(); !ack) {
    // A cancel is told from other decode errors by its text. It gets a different message here,
    // because the other device may already hold the profiles; other errors pass unchanged.
    if (ack.error().kind() == BridgeError::Case::decodeError && ack.error().localizedDescription() == kExportAborted) {
      log(config, LogType::error, "export: canceled after the endorsements went out; the other device may hold the profiles");
      return std::unexpected(BridgeError::decodeError(std::string(kExportAbortedAfterEndorsements)));
    }
    return std::unexpected(ack.error());
  }
  log(config, LogType::info, "export: received");
  if (progress) progress(CoreExportStatus{CoreExportStatus::Case::received, ""});
  return {};
}

// Returns only the profiles added now, so an offer already held in full gives an empty list; the
// conversation still runs to its end, so that the exporter gets its acknowledgement. Either every
// new profile is stored or none is.
std::expected<std::vector<Profile>, BridgeError> importWith(const Config& config, Engine& engine, std::string_view typed,
                                                            const ImportProgressHandler& progress) {
  const BridgeError aborted = BridgeError::decodeError(std::string(kImportAborted));
  if (config.rendezvousUrl.empty()) {
    // The spool's folder is checked before the code, as it always was.
    if (auto spool = openSpool(config, "import"); !spool) return std::unexpected(spool.error());
  }
  const auto normalized = detail::normalizeCode(typed);
  if (!normalized) {
    log(config, LogType::info, "import: the code is malformed");
    return std::unexpected(rendezvous("unknownToken"));
  }
  const std::string& code = *normalized;
  auto meeting = config.rendezvousUrl.empty() ? openSpoolOffer(config, engine, code) : openBrokerOffer(config, engine, code);
  if (!meeting) return std::unexpected(meeting.error());
  auto offered = detail::decodeOffer((*meeting)->offer());
  if (!offered) {
    log(config, LogType::error, "import: " + offered.error());
    return std::unexpected(rendezvous("invalidData"));
  }
  if (progress) progress(CoreImportStatus{CoreImportStatus::Case::started, ""});
  if (engine.transferCanceled()) return std::unexpected(aborted);
  // New keys for the profiles this store does not hold yet; removed again unless committed.
  struct NewKey {
    // Points into the decoded offer, which must stay unchanged and outlive the keys.
    const Profile* offered;
    std::string keyId;
    std::vector<std::uint8_t> point;
  };
  // Held until the function returns, unlike in the export. It is declared before `keys`, and so
  // destroyed after it, because the destructor of Keys still uses the connection.
  auto connection = engine.connection();
  if (!connection) return std::unexpected(storeFailure(connection.error()));
  auto storeId = (**connection)->storeId();
  if (!storeId) return std::unexpected(storeFailure(storeId.error()));
  // Undoes the new keys on every early return. It may also meet ids whose key does not exist yet,
  // as when makeKey fails on the second of three.
  struct Keys {
    std::vector<NewKey> keys;
    Connection* db = nullptr;
    bool keep = false;
    explicit Keys(Connection* db) : db(db) {}
    Keys(const Keys&) = delete;
    Keys& operator=(const Keys&) = delete;
    // Keys go first and their pending entries after, so a process killed in between leaves the
    // rest to the sweep.
    ~Keys() {
      if (keep) return;
      std::vector<std::string> ids;
      for (const auto& key : keys) {
        (void)enclave::Enclave::deleteKey(keyHandle(key.keyId));
        ids.push_back(key.keyId);
      }
      (void)db->dropPending(ids);
    }
  } keys(&***connection);
  for (const auto& profile : *offered) {
    auto existing = (**connection)->find(profile.handle);
    if (!existing) return std::unexpected(storeFailure(existing.error()));
    // The second test catches a handle repeated within the offer. With b in the store and a, b, a
    // offered, one key is made, for the first a; the other two are logged as present.
    if (*existing || std::any_of(keys.keys.begin(), keys.keys.end(),
                                 [&](const NewKey& key) { return key.offered->handle == profile.handle; })) {
      log(config, LogType::info, "import: already present " + profile.handle);
      continue;
    }
    keys.keys.push_back({&profile, newUuid(), {}});
  }
  // Recorded as pending before any of them is made, in a transaction of their own.
  std::vector<detail::PendingKey> pending;
  for (const auto& key : keys.keys) pending.push_back(ownPending(key.keyId));
  if (auto recorded = (**connection)->addPending(pending); !recorded) {
    // No key has been made yet, so the destructor is left nothing to delete.
    keys.keys.clear();
    return std::unexpected(storeFailure(recorded.error()));
  }
  std::vector<detail::KeyRequest> requests;
  for (auto& key : keys.keys) {
    // The key is made with the store's id because the sweep removes only keys that carry it.
    if (auto made = detail::makeKey(keyHandle(key.keyId), *storeId); !made)
      return std::unexpected(BridgeError::coreError("cannot create the profile's key: " + made.error()));
    auto point = enclave::Enclave::publicKey(keyHandle(key.keyId));
    if (!point) return std::unexpected(BridgeError::coreError("cannot read the profile's key: " + point.error().text()));
    // Kept beyond the request: the endorsed chain is later verified against this same point.
    key.point.assign(point->begin(), point->end());
    requests.push_back({key.offered->handle, key.point});
  }
  if (auto sent = (*meeting)->sendRequest(detail::encodeRequest(requests)); !sent) return std::unexpected(sent.error());
  if (progress) progress(CoreImportStatus{CoreImportStatus::Case::requestsToSign, ""});

  auto endorsementText = (*meeting)->awaitEndorsements();
  if (!endorsementText) return std::unexpected(endorsementText.error());
  auto endorsements = detail::decodeEndorsements(*endorsementText);
  if (!endorsements) {
    log(config, LogType::error, "import: " + endorsements.error());
    return std::unexpected(rendezvous("invalidData"));
  }
  std::vector<detail::NewProfile> entries;
  const std::string created = formatCreated(std::chrono::system_clock::now());
  // Goes by the keys made here, not by the endorsements received: a missing endorsement fails the
  // import, one for another handle is ignored.
  for (const auto& key : keys.keys) {
    auto endorsement = std::find_if(endorsements->begin(), endorsements->end(),
                                    [&](const detail::Endorsement& entry) { return entry.handle == key.offered->handle; });
    if (endorsement == endorsements->end()) {
      log(config, LogType::error, "import: no endorsement for " + key.offered->handle);
      return std::unexpected(rendezvous("invalidData"));
    }
    Profile profile = *key.offered;
    // The endorsement becomes the new front: an offered chain [A, R] with endorsement E becomes
    // [E, A, R], one longer with each transfer.
    profile.chain.insert(profile.chain.begin(), endorsement->certificate);
    if (auto verified = detail::verifyChain(profile.chain, key.point, profile.rootFingerprint); !verified) {
      log(config, LogType::error, "import: the endorsement of " + profile.handle + " is invalid: " + verified.error());
      return std::unexpected(rendezvous("invalidData"));
    }
    // The time of this import replaces the one in the offer.
    profile.created = created;
    entries.push_back({{std::move(profile), key.keyId}, std::nullopt, std::nullopt});
  }
  if (progress) progress(CoreImportStatus{CoreImportStatus::Case::receivedSigned, ""});

  // Asked right before the store is written. A refusal counts as a cancel, and the new keys are
  // removed on return; past this point the function no longer looks for one.
  if (!engine.commitTransfer()) {
    log(config, LogType::info, "import: canceled");
    return std::unexpected(aborted);
  }
  if (auto stored = (**connection)->insertAll(entries); !stored) {
    log(config, LogType::error, "import: the profiles could not be stored");
    // A handle that was free when looked up can have been taken during the wait, which is reported
    // as profileExists.
    return std::unexpected(stored.error().kind == StoreError::Case::handleTaken ? named("profile", "profileExists")
                                                                                 : storeFailure(stored.error()));
  }
  // Set only after the commit: the stored rows now sign with these keys, and deleting them would
  // leave the profiles unusable.
  keys.keep = true;
  // Acknowledged as soon as they are stored: the exporter counts the transfer as done only then,
  // and nothing after this point can undo it.
  detail::crashPoint("import.stored");
  (*meeting)->sendAck(R"({"version":1})");
  std::vector<Profile> imported;
  std::string manifest;
  // The manifest joins the handles with a bar, as in "a|b", and is empty when nothing was added.
  // Each handle is read before its profile is moved out.
  for (auto& entry : entries) {
    log(config, LogType::info, "import: added " + entry.stored.profile.handle);
    if (!manifest.empty()) manifest += "|";
    manifest += entry.stored.profile.handle;
    imported.push_back(std::move(entry.stored.profile));
  }
  if (progress) progress(CoreImportStatus{CoreImportStatus::Case::manifestReceived, manifest});
  return imported;
}

}  // namespace platform::nexal::detail
