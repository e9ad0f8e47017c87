/*
 * Turns attribute dictionaries into lookups and changes on a FileStore, and key requests into
 * calls to the crypto functions. A lookup reduces its query to a Selector the index can answer;
 * find then checks the remaining attributes on the records read, while locate, locateEach and
 * keyLabels stop at what the index and file status tell. Adding, deleting and storing a new pair
 * each run as one change inside FileStore::update, so a check and the write that depends on it
 * share one lock. The Sec* item and key-creation calls go to one process-wide keychain; signing,
 * encryption and export need only the key.
 */
#include "platform/security/Keychain.h"

#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <mutex>

#include "FileStore.h"
#include "Internal.h"
#include "platform/security/Crypto.h"

namespace platform::security {

// A status outside this list gives no text instead of a generic one, so the caller picks the
// fallback; statusError uses "system error" and keeps the number in the error's code.
std::optional<std::string> SecCopyErrorMessageString(OSStatus status) {
  switch (status) {
    case errSecSuccess: return "No error.";
    case errSecUnimplemented: return "Function or operation not implemented.";
    case errSecIO: return "I/O error.";
    case errSecParam: return "One or more parameters passed to a function were not valid.";
    case errSecDuplicateItem: return "The specified item already exists in the keychain.";
    case errSecItemNotFound: return "The specified item could not be found in the keychain.";
    case errSecDecode: return "Unable to decode the provided data.";
    default: return std::nullopt;
  }
}

Error statusError(OSStatus status) { return makeError(status, SecCopyErrorMessageString(status).value_or("system error")); }

namespace {

// Stands in when a keychain is given no enclave: its refusal makes createRandomKey fail for an
// enclave token before any key is generated.
class AbsentSecureEnclave final : public SecureEnclave {
 public:
  std::expected<void, Error> admitKey() override {
    return std::unexpected(makeError(errSecUnimplemented, "This system has no Secure Enclave."));
  }
};

// Query entries that steer the search rather than match attributes.
bool isControlKey(std::string_view key) {
  // A new steering entry must be listed here, or matches would look for it among the item's
  // attributes, not find it, and reject every item. The class is listed because it is kept in
  // StoredItem::itemClass, not in the attributes.
  return key == kSecClass || key == kSecReturnRef || key == kSecReturnData || key == kSecReturnAttributes ||
         key == kSecMatchLimit;
}

// An absent entry counts as false.
bool flag(const Dictionary& query, std::string_view key) {
  const bool* value = query.get<bool>(key);
  return value && *value;
}

// An item matches when it has every attribute the query names with an equal value; attributes the
// query leaves out do not matter. A query holding only a class and control entries therefore
// matches every item of that class, for remove as well as for find.
bool matches(const StoredItem& item, const std::string& itemClass, const Dictionary& query) {
  if (item.itemClass != itemClass) return false;
  for (const auto& [key, wanted] : query.entries()) {
    if (isControlKey(key)) continue;
    const Value* have = item.attributes.find(key);
    if (!have || !(*have == wanted)) return false;
  }
  return true;
}

// Nothing for an absent class or one other than key and certificate; the callers answer that with
// errSecParam.
std::optional<std::string> classOf(const Dictionary& query) {
  const auto* itemClass = query.get<std::string>(kSecClass);
  if (!itemClass || (*itemClass != kSecClassKey && *itemClass != kSecClassCertificate)) return std::nullopt;
  return *itemClass;
}

// The key an item holds: a private item keeps its scalar and public point, a public item its point.
std::expected<Key, Error> keyOf(const StoredItem& item) {
  if (item.attributes.is(kSecAttrKeyClass, kSecAttrKeyClassPrivate)) {
    // The length is checked before the value is split, since taking a span's first bytes beyond
    // its end is undefined. With a 32-byte scalar and a 65-byte point the value is 97 bytes: 0 to
    // 31 are the scalar, 32 to 96 the point, in the order createRandomKey writes them.
    if (item.value.size() != crypto::kScalarSize + crypto::kPointSize) return std::unexpected(statusError(errSecDecode));
    const ByteView value(item.value);
    return crypto::storedPrivateKey(value.first(crypto::kScalarSize), value.subspan(crypto::kScalarSize));
  }
  return crypto::storedPublicKey(item.value);
}

// Copies the storable entries (Booleans, integers, texts, bytes) of a dictionary.
void copyStorable(const Dictionary& from, Dictionary& to) {
  // Other kinds of value, such as a certificate reference or the nested dictionaries of a key
  // request, are passed over, because a StoredItem holds only these four. Entries copied later
  // replace earlier ones of the same name, which createRandomKey uses to let a half's own
  // attributes win.
  for (const auto& [key, value] : from.entries())
    if (std::holds_alternative<bool>(value) || std::holds_alternative<std::int64_t>(value) ||
        std::holds_alternative<std::string>(value) || std::holds_alternative<Bytes>(value))
      to.set(key, value);
}

// Guards currentKeychain, both its creation on first use and its replacement.
std::mutex currentMutex;
std::shared_ptr<Keychain> currentKeychain;

// Guards the function that logHandler points to, not the calls made to it.
std::mutex logMutex;
// Never destroyed: a keychain may still be used while the program exits.
auto* const logHandler = new std::function<void(const std::string&)>();

}  // namespace

std::shared_ptr<SecureEnclave> absentSecureEnclave() { return std::make_shared<AbsentSecureEnclave>(); }

// A null enclave is replaced here, so enclave_ is set from the start and createRandomKey can call
// it without a check.
Keychain::Keychain(std::filesystem::path folder, std::shared_ptr<SecureEnclave> enclave)
    : store_(std::make_unique<FileStore>(std::move(folder))), enclave_(enclave ? std::move(enclave) : absentSecureEnclave()) {}

// Defined here because destroying the unique_ptr to FileStore needs the complete type, which this
// source includes.
Keychain::~Keychain() = default;

const std::filesystem::path& Keychain::folder() const { return store_->folder(); }

std::size_t Keychain::fileReads() const { return store_->fileReads(); }

// Takes the first variable that holds an absolute path; an unset, empty or relative value is
// passed over. With no override, a relative XDG_DATA_HOME of "data" and a HOME of "/home/u", the
// result is /home/u/.local/share/corvane/keychain. The override is used as it is, with no
// subfolder added. When none qualifies the path is empty.
std::filesystem::path Keychain::defaultFolder() {
  auto absolute = [](const char* value) -> std::optional<std::filesystem::path> {
    if (!value || value[0] != '/') return std::nullopt;
    return std::filesystem::path(value);
  };
  if (auto overridden = absolute(std::getenv("CORVANE_KEYCHAIN_DIR"))) return *overridden;
  if (auto data = absolute(std::getenv("XDG_DATA_HOME"))) return *data / "corvane" / "keychain";
  if (auto home = absolute(std::getenv("HOME"))) return *home / ".local" / "share" / "corvane" / "keychain";
  return {};
}

std::shared_ptr<Keychain> Keychain::current() {
  std::lock_guard lock(currentMutex);
  // The environment is read only when a keychain has to be made, so later changes to the variables
  // do not move an existing one. Creating it under the lock gives threads that arrive together the
  // same keychain.
  if (!currentKeychain) currentKeychain = std::make_shared<Keychain>(defaultFolder());
  return currentKeychain;
}

// Callers that already hold the previous keychain keep it alive through their shared pointer.
// Setting null makes the next current() build a default one again.
void Keychain::setCurrent(std::shared_ptr<Keychain> keychain) {
  std::lock_guard lock(currentMutex);
  currentKeychain = std::move(keychain);
}

void Keychain::setLogHandler(std::function<void(const std::string& line)> handler) {
  std::lock_guard lock(logMutex);
  *logHandler = std::move(handler);
}

void logLine(const std::string& line) {
  std::function<void(const std::string&)> handler;
  {
    std::lock_guard lock(logMutex);
    // The handler is copied out and called after the lock is released, so it may itself log or
    // replace the handler without deadlocking. A call already under way can still reach the old
    // handler after setLogHandler returns.
    handler = *logHandler;
  }
  if (handler) {
    handler(line);
  } else {
    std::fprintf(stderr, "%s\n", line.c_str());
  }
}

namespace {
// What the index can narrow a query down to.
Selector selectorOf(const std::string& itemClass, const Dictionary& query) {
  // The selector's pointers refer to values inside the query, so it must not outlive the query. An
  // entry that is missing leaves its pointer null, and the index is then not narrowed by it.
  Selector selector{itemClass};
  selector.label = query.get<std::string>(kSecAttrLabel);
  selector.tag = query.get<Bytes>(kSecAttrApplicationTag);
  selector.store = query.get<std::string>(kCorvaneAttrStoreId);
  return selector;
}
}  // namespace

// A null result asks only whether something matches. On failure the caller's vector is left
// untouched, and the error's description is dropped in favour of its code.
OSStatus Keychain::copyMatching(const Dictionary& query, std::vector<ItemResult>* result) {
  auto found = find(query);
  if (!found) return static_cast<OSStatus>(found.error().code);
  if (result) *result = std::move(*found);
  return errSecSuccess;
}

// Always asks for keys, whatever class the query names. Only its label, application tag and store
// id narrow the answer; other attributes have no effect, as no record is read to check them.
std::expected<std::vector<std::string>, Error> Keychain::keyLabels(const Dictionary& query) {
  auto labels = store_->indexedLabels(selectorOf(std::string(kSecClassKey), query));
  if (!labels) return std::unexpected(makeError(labels.error().status, labels.error().description));
  return std::move(*labels);
}

// Succeeds when at least one listed file is present, without opening it. Attributes the index does
// not hold, such as the key class, are not compared, so a later find with the same query can still
// come back empty.
std::expected<void, Error> Keychain::locate(const Dictionary& query) {
  const auto itemClass = classOf(query);
  if (!itemClass) return std::unexpected(statusError(errSecParam));
  auto located = store_->locateMatching(selectorOf(*itemClass, query));
  if (!located) return std::unexpected(makeError(located.error().status, located.error().description));
  if (located->present > 0) return {};
  if (!located->rejected.empty()) return std::unexpected(makeError(errSecItemNotFound, located->rejected.back()));
  return std::unexpected(statusError(errSecItemNotFound));
}

std::expected<std::map<std::size_t, Error>, Error> Keychain::locateEach(const Dictionary& query,
                                                                        std::span<const std::string_view> labels) {
  const auto itemClass = classOf(query);
  if (!itemClass) return std::unexpected(statusError(errSecParam));
  auto located = store_->locateEach(selectorOf(*itemClass, query), labels);
  if (!located) return std::unexpected(makeError(located.error().status, located.error().description));
  // Keyed by the label's position in the input and holding only labels without a usable file: for
  // three labels of which only the second is absent, the map has the single key 1. An empty map
  // means all were found.
  std::map<std::size_t, Error> missing;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (located->present[i]) continue;
    const auto rejected = located->rejected.find(i);
    missing.emplace(i, rejected != located->rejected.end() ? makeError(errSecItemNotFound, rejected->second.back())
                                                          : statusError(errSecItemNotFound));
  }
  return missing;
}

std::expected<std::vector<ItemResult>, Error> Keychain::find(const Dictionary& query) {
  const auto itemClass = classOf(query);
  if (!itemClass) return std::unexpected(statusError(errSecParam));
  // The selector may let through more than the query wants, since the index knows only some
  // attributes; matches makes the final choice below.
  auto candidates = store_->readMatching(selectorOf(*itemClass, query));
  if (!candidates) return std::unexpected(makeError(candidates.error().status, candidates.error().description));
  const auto& records = candidates->records;
  const auto* limit = query.get<std::string>(kSecMatchLimit);
  // Any other limit, or none, means a single result.
  const bool all = limit && *limit == kSecMatchLimitAll;
  // Several items can match where one is asked for (two pairs made for one handle); the newest
  // record wins, so every lookup of a handle takes the same pair.
  std::vector<std::pair<const StoredItem*, const Record*>> found;
  // for_each cannot stop early, so the found.empty() test is what keeps a single lookup to its
  // first match. Within a record the items are tried in their stored order.
  auto visit = [&](const RecordPtr& record) {
    for (const auto& item : record->items)
      if ((all || found.empty()) && matches(item, *itemClass, query)) found.emplace_back(&item, record.get());
  };
  // If records 1, 2 and 3 are read and 2 and 3 match, a lookup for all gives 2 then 3, while a
  // lookup for one starts from the end and gives 3.
  if (all)
    std::for_each(records.begin(), records.end(), visit);
  else
    std::for_each(records.rbegin(), records.rend(), visit);
  if (found.empty()) {
    // A file the index names for this query that cannot be used says why nothing was found.
    if (!candidates->rejected.empty()) return std::unexpected(makeError(errSecItemNotFound, candidates->rejected.back()));
    return std::unexpected(statusError(errSecItemNotFound));
  }

  std::vector<ItemResult> results;
  // These are plain pointers into the records, which stay alive because candidates holds them
  // until the function returns.
  for (const auto& [item, record] : found) {
    ItemResult entry;
    // Only keys get a reference; a certificate comes back as data and attributes.
    const bool isKey = item->itemClass == kSecClassKey;
    if (flag(query, kSecReturnRef) && isKey) {
      auto key = keyOf(*item);
      // One key that does not decode fails the whole lookup, even when all matches were asked for
      // and others are good.
      if (!key)
        return std::unexpected(makeError(errSecDecode, fmt::format("The keychain file {} holds a key that does not decode.",
                                                                   (folder() / record->fileName).string())));
      entry.ref = std::move(*key);
    }
    // Private key material never leaves the store as data.
    if (flag(query, kSecReturnData) && !(isKey && item->attributes.is(kSecAttrKeyClass, kSecAttrKeyClassPrivate)))
      entry.data = item->value;
    if (flag(query, kSecReturnAttributes)) {
      // The class is put back into a copy, because stored attributes do not carry it.
      Dictionary attributes = item->attributes;
      attributes.set(kSecClass, item->itemClass);
      entry.attributes = std::move(attributes);
    }
    results.push_back(std::move(entry));
  }
  return results;
}

OSStatus Keychain::add(const Dictionary& attributes) {
  if (!attributes.is(kSecClass, kSecClassCertificate)) return errSecParam;
  std::optional<Certificate> certificate;
  if (const auto* ref = attributes.get<Certificate>(kSecValueRef); ref && ref->data())
    certificate = *ref;
  else if (const auto* der = attributes.get<Bytes>(kSecValueData))
    certificate = SecCertificateCreateWithData(*der);
  // Data that was given but yielded no certificate is a decoding error; having neither a usable
  // reference nor data is a parameter error. A usable reference takes precedence over data.
  if (!certificate) return attributes.contains(kSecValueData) ? errSecDecode : errSecParam;

  const CertificateData& cert = *certificate->data();
  StoredItem item{std::string(kSecClassCertificate), {}, cert.der};
  item.attributes.set(kSecAttrSerialNumber, cert.serialNumber);
  item.attributes.set(kSecAttrIssuer, cert.issuer);
  item.attributes.set(kSecAttrSubject, cert.subject);
  if (cert.label) item.attributes.set(kSecAttrLabel, *cert.label);
  Dictionary own = attributes;
  // The class already sits in the item's own field and must not be stored as an attribute too.
  own.erase(kSecClass);
  copyStorable(own, item.attributes);

  // The duplicate check and the add share one lock, so two processes adding the same certificate
  // cannot both find it absent. The change moves the item out, so it can run only once.
  return store_->update([&](FileStore::Transaction& transaction) {
    // The index does not hold issuers or serial numbers, so every certificate record is a
    // candidate here.
    auto records = transaction.records(Selector{std::string(kSecClassCertificate)});
    if (!records) return records.error();
    // One certificate is one issuer and serial number; different issuers may share a serial.
    const Dictionary identity{{std::string(kSecAttrIssuer), cert.issuer}, {std::string(kSecAttrSerialNumber), cert.serialNumber}};
    for (const auto& record : *records)
      for (const auto& stored : record->items)
        if (matches(stored, std::string(kSecClassCertificate), identity)) return errSecDuplicateItem;
    return transaction.add({std::move(item)});
  });
}

// Deletes all matching items, not just the newest, and gives errSecItemNotFound when there were
// none. It stops at the first record that cannot be rewritten and returns that status.
OSStatus Keychain::remove(const Dictionary& query) {
  const auto itemClass = classOf(query);
  if (!itemClass) return errSecParam;
  // A store that was never written holds nothing to delete; do not create it for that.
  return store_->update([&](FileStore::Transaction& transaction) {
    auto records = transaction.records(selectorOf(*itemClass, query));
    if (!records) return records.error();
    bool removed = false;
    for (const auto& stored : *records) {
      if (std::none_of(stored->items.begin(), stored->items.end(),
                       [&](const StoredItem& item) { return matches(item, *itemClass, query); }))
        continue;
      // Stored records are shared and const, so the items are erased from a copy. Deleting only
      // the private half of a pair leaves a record with the public item, which rewrite writes
      // back; deleting both leaves it empty, and rewrite removes the file.
      Record record = *stored;
      std::erase_if(record.items, [&](const StoredItem& item) {
        if (!matches(item, *itemClass, query)) return false;
        // The cache finds keys by their exact stored bytes, so the item's value is passed before
        // the item is erased.
        if (item.itemClass == kSecClassKey) crypto::forgetStoredKey(item.value);
        return true;
      });
      removed = true;
      if (const OSStatus status = transaction.rewrite(record); status != errSecSuccess) return status;
    }
    return removed ? errSecSuccess : errSecItemNotFound;
  }, FileStore::Missing::notFound);
}

std::expected<Key, Error> Keychain::createRandomKey(const Dictionary& parameters) {
  const auto* size = parameters.get<std::int64_t>(kSecAttrKeySizeInBits);
  // The size must be present as an integer and equal 256; there is no default for a missing one.
  if (!parameters.is(kSecAttrKeyType, kSecAttrKeyTypeECSECPrimeRandom) || !size || *size != 256)
    return std::unexpected(makeError(errSecParam, "Only 256-bit elliptic-curve keys (P-256) are supported."));
  const auto* token = parameters.get<std::string>(kSecAttrTokenID);
  if (token) {
    if (*token != kSecAttrTokenIDSecureEnclave) return std::unexpected(makeError(errSecParam, "Unknown key token."));
    // Asked before the key is generated, so a refusal leaves nothing to undo.
    if (auto admitted = enclave_->admitKey(); !admitted) return std::unexpected(admitted.error());
  }
  auto key = crypto::generateKey();
  // A generation error and a key not marked permanent both return here, with the store untouched.
  if (!key || !flag(parameters, kSecAttrIsPermanent)) return key;

  Dictionary common;
  copyStorable(parameters, common);
  common.erase(kSecClass);
  // Builds one item of the pair, with later steps overriding earlier ones: shared attributes, then
  // the half's nested ones, then the key class. With a shared label "a" and a nested private label
  // "b", the private item is labelled "b" and the public one "a". The key class comes last so that
  // no caller's entry can mislabel a half, which keyOf relies on to read the value.
  auto half = [&](std::string_view keyClass, std::string_view nested, Bytes value) {
    StoredItem item{std::string(kSecClassKey), common, std::move(value)};
    if (const auto* own = parameters.get<std::shared_ptr<const Dictionary>>(nested); own && *own)
      copyStorable(**own, item.attributes);
    item.attributes.set(kSecAttrKeyClass, std::string(keyClass));
    return item;
  };
  // Scalar first, then point, as keyOf splits it. SecKeyCopyExternalRepresentation uses the
  // opposite order, so its output is not a stored value.
  Bytes material = crypto::privateScalar(*key);
  const Bytes& point = crypto::publicPoint(*key);
  material.insert(material.end(), point.begin(), point.end());
  // Both halves go into one record, and so into one file that appears whole or not at all.
  std::vector<StoredItem> pair;
  pair.push_back(half(kSecAttrKeyClassPrivate, kSecPrivateKeyAttrs, std::move(material)));
  pair.push_back(half(kSecAttrKeyClassPublic, kSecPublicKeyAttrs, point));
  StoreFailure failure;
  const OSStatus status = store_->update([&](FileStore::Transaction& transaction) { return transaction.add(std::move(pair)); },
                                         FileStore::Missing::create, &failure);
  // The description is filled in when the store itself cannot be used; a status without one falls
  // back to its standard message. The new key is not returned when storing it failed.
  if (status != errSecSuccess)
    return std::unexpected(failure.description.empty() ? statusError(status) : makeError(status, failure.description));
  return key;
}

// The Sec* calls, on the current keychain.

OSStatus SecItemAdd(const Dictionary& attributes) { return Keychain::current()->add(attributes); }

OSStatus SecItemCopyMatching(const Dictionary& query, std::vector<ItemResult>* result) {
  // The shared pointer from current() lasts until the call ends, so a setCurrent on another thread
  // cannot destroy the keychain in use.
  return Keychain::current()->copyMatching(query, result);
}

OSStatus SecItemDelete(const Dictionary& query) { return Keychain::current()->remove(query); }

std::expected<Key, Error> SecKeyCreateRandomKey(const Dictionary& parameters) {
  return Keychain::current()->createRandomKey(parameters);
}

// Only an empty protection class is refused; the flags are carried as given, without checking
// their bits.
std::expected<AccessControl, Error> SecAccessControlCreateWithFlags(std::string_view protection, std::uint64_t flags) {
  if (protection.empty()) return std::unexpected(makeError(errSecParam, "An access control needs a protection class."));
  return AccessControl{std::string(protection), flags};
}

std::expected<Bytes, Error> SecKeyCopyExternalRepresentation(const Key& key) {
  if (!key) return std::unexpected(statusError(errSecParam));
  // A public key exports its X9.63 point; a private key the point followed by its scalar.
  Bytes out = crypto::publicPoint(key);
  if (key.isPrivate()) out.insert(out.end(), crypto::privateScalar(key).begin(), crypto::privateScalar(key).end());
  return out;
}

namespace {
Error wrongAlgorithm(std::string_view algorithm) {
  return makeError(errSecParam, "The key does not support the algorithm " + std::string(algorithm) + ".");
}
}  // namespace

std::expected<Bytes, Error> SecKeyCreateSignature(const Key& key, std::string_view algorithm, ByteView data) {
  // The data is passed on without hashing, so the caller supplies the SHA-256 digest, not the
  // message.
  if (algorithm != kSecKeyAlgorithmECDSASignatureDigestX962SHA256) return std::unexpected(wrongAlgorithm(algorithm));
  return crypto::signDigest(key, data);
}

std::expected<Bytes, Error> SecKeyCreateEncryptedData(const Key& key, std::string_view algorithm, ByteView plaintext) {
  // Sealing and opening accept the same single algorithm, so the two checks must change together.
  if (algorithm != kSecKeyAlgorithmECIESEncryptionStandardX963SHA256AESGCM) return std::unexpected(wrongAlgorithm(algorithm));
  return crypto::eciesSeal(key, plaintext);
}

std::expected<Bytes, Error> SecKeyCreateDecryptedData(const Key& key, std::string_view algorithm, ByteView ciphertext) {
  if (algorithm != kSecKeyAlgorithmECIESEncryptionStandardX963SHA256AESGCM) return std::unexpected(wrongAlgorithm(algorithm));
  return crypto::eciesOpen(key, ciphertext);
}

}  // namespace platform::security
