// The keychain behind the Sec* calls: items in a per-user file store, and the Secure Enclave
// gate that decides whether a key may be created with the Secure Enclave token.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string_view>

#include "platform/security/Security.h"

namespace platform::security {

class FileStore;

// Decides whether a key can be created with the Secure Enclave token.
class SecureEnclave {
 public:
  virtual ~SecureEnclave() = default;
  // Nothing when the enclave may create the key; otherwise the error the creation fails with.
  virtual std::expected<void, Error> admitKey() = 0;
};

// Linux has no Secure Enclave: every creation fails with errSecUnimplemented (-4).
std::shared_ptr<SecureEnclave> absentSecureEnclave();

class Keychain {
 public:
  explicit Keychain(std::filesystem::path folder,
                    std::shared_ptr<SecureEnclave> enclave = absentSecureEnclave());
  ~Keychain();
  Keychain(const Keychain&) = delete;
  Keychain& operator=(const Keychain&) = delete;

  // The user's store: $CORVANE_KEYCHAIN_DIR when set, else <XDG data home>/corvane/keychain.
  // Only a folder owned by the effective user and writable by no one else is used; otherwise
  // every call fails (errSecIO, or an error naming the folder and the reason).
  // Empty when neither that variable, XDG_DATA_HOME nor HOME gives an absolute folder.
  static std::filesystem::path defaultFolder();

  // The keychain the Sec* calls use. Until setCurrent() is called it is the user's store.
  static std::shared_ptr<Keychain> current();
  // Replaces the current keychain (tests); nullptr goes back to the user's store.
  static void setCurrent(std::shared_ptr<Keychain> keychain);
  // Where the keychains of this process say what they did on their own (an index that could not
  // be trusted, set aside): a line for the program's log. Standard error until set; an empty
  // handler goes back to it. Called from any thread.
  static void setLogHandler(std::function<void(const std::string& line)> handler);

  const std::filesystem::path& folder() const;
  // Item files read from disk so far: a file is read again only once it has changed.
  std::size_t fileReads() const;

  OSStatus add(const Dictionary& attributes);
  OSStatus copyMatching(const Dictionary& query, std::vector<ItemResult>* result);
  // copyMatching with an error object: where the store cannot be used, or the file that should
  // hold the item cannot be, the description names the file or folder and the reason.
  std::expected<std::vector<ItemResult>, Error> find(const Dictionary& query);
  // The labels of the keys that may match the query's label, application tag and store id
  // (kCorvaneAttrStoreId), in creation order, from the store's index alone: no key is read.
  std::expected<std::vector<std::string>, Error> keyLabels(const Dictionary& query);
  // Whether an item the query's class, label, application tag and store id name is there, in a
  // file the store trusts, from the index and the file's status alone: no item is read, so a
  // damaged file is not noticed. The error is find()'s for an item that is not there.
  std::expected<void, Error> locate(const Dictionary& query);
  // locate() of the query with each of the labels in turn as its label, from one pass over the
  // store's index however many labels there are: the labels whose item is not there, by their
  // place among the labels, with locate()'s error (none when all are there). Only a store that
  // cannot be used fails the call.
  std::expected<std::map<std::size_t, Error>, Error> locateEach(const Dictionary& query,
                                                                std::span<const std::string_view> labels);
  std::expected<std::map<std::size_t, Error>, Error> locateEach(const Dictionary& query,
                                                                const std::vector<std::string>& labels) {
    const std::vector<std::string_view> views(labels.begin(), labels.end());
    return locateEach(query, views);
  }
  OSStatus remove(const Dictionary& query);
  std::expected<Key, Error> createRandomKey(const Dictionary& parameters);

 private:
  std::unique_ptr<FileStore> store_;
  std::shared_ptr<SecureEnclave> enclave_;
};

}  // namespace platform::security
