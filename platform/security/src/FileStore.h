// The keychain's storage: one file per record (a certificate, or both halves of a key pair) in
// a private folder. Writers hold an exclusive lock on the folder's lock file and replace files
// atomically by rename, so readers need no lock and always see whole records.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>

#include "platform/security/Security.h"

namespace platform::security {

struct StoredItem {
  std::string itemClass;
  Dictionary attributes;  // Booleans, integers, texts and bytes only
  Bytes value;            // certificate DER, or key material
};

struct Record {
  std::string fileName;
  std::uint64_t sequence = 0;  // creation order, increasing across processes
  std::string pairId;          // shared by the items created together
  std::vector<StoredItem> items;
};

using RecordPtr = std::shared_ptr<const Record>;

class FileStore {
 public:
  explicit FileStore(std::filesystem::path folder) : folder_(std::move(folder)) {}
  const std::filesystem::path& folder() const { return folder_; }

  // Every readable record, oldest first. A missing folder holds no records.
  std::expected<std::vector<RecordPtr>, OSStatus> readAll() const;

  class Transaction {
   public:
    // The records as they stand under the lock, read on first use.
    std::expected<const std::vector<RecordPtr>*, OSStatus> records();
    // Stores the items as one new record with the next sequence number.
    OSStatus add(std::vector<StoredItem> items);
    // Replaces a record's file with its current items, or removes it when none are left.
    OSStatus rewrite(const Record& record);

   private:
    friend class FileStore;
    explicit Transaction(const FileStore& store) : store_(store) {}
    const FileStore& store_;
    std::optional<std::vector<RecordPtr>> records_;
  };

  // Runs a change under the exclusive lock, creating the folder when needed.
  OSStatus update(const std::function<OSStatus(Transaction&)>& change);

 private:
  OSStatus writeRecord(const Record& record) const;
  std::filesystem::path folder_;

  // Parsed records by file name, with the identity of the file they were read from. Files are
  // only ever replaced by rename, so a file with the same name, inode, size and change time
  // holds the same record, and reading it again can be skipped.
  struct Cached {
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t changed = 0;  // ctime in nanoseconds
    RecordPtr record;
  };
  mutable std::mutex cacheMutex_;
  mutable std::map<std::string, Cached, std::less<>> cache_;
};

}  // namespace platform::security
