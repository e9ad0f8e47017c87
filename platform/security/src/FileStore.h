// The keychain's storage: one file per record (a certificate, or both halves of a key pair) in
// a private folder. Writers hold an exclusive lock on the folder's lock file and replace files
// atomically by rename, so readers need no lock and always see whole records.
//
// Beside the records, the folder keeps an index (".index"): for each record file, in creation
// order, the class, label, application tag and store id of its items. Writers append to it under
// the lock (a line per item added, a line per file removed or replaced) and rewrite it whole when
// most of its lines are stale; readers map it, search it for the label, tag or store id a lookup
// names, and read only the record files it lists for them. A folder without an index is indexed
// once, under the lock, from its record files; so is one whose index is not the user's own
// private regular file, which is first set aside (never followed, read or written).
//
// The index also records the folder's modification time as of its last write ("=" lines), so a
// writer that does not keep the index (an older version) is noticed from the folder's status
// alone, which every lookup reads anyway: when the time differs, the folder is listed once under
// the lock, and the record files the index lacks are read and added (and the ones gone dropped).
// A writer sets the folder's time to just before the clock's current tick and records that, so
// no later change can carry the same time.
//
// Only the owner may put keys into the store. The folder is opened without following a link and
// must belong to the effective user and be writable by nobody else; every file is reached
// relative to that open folder. A record file is used only when it is a regular file of the
// effective user with no group or other permissions; anything else is skipped, never deleted.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "platform/foundation/UniqueFd.h"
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

// What a lookup asks for, as far as the index can answer it: the class, and the label,
// application tag and store id where the query names them.
struct Selector {
  std::string itemClass;
  const std::string* label = nullptr;
  const Bytes* tag = nullptr;
  const std::string* store = nullptr;
};

// Records a lookup may match, oldest first, and why a file the index names could not be used.
struct Candidates {
  std::vector<RecordPtr> records;
  std::vector<std::string> rejected;  // "The keychain file <path> <reason>."
};

// Why the store cannot be used: the status for calls that return a bare status, and a
// description naming the folder and the reason for calls that return an error object.
struct StoreFailure {
  OSStatus status = errSecIO;
  std::string description;
};

using Fd = platform::foundation::UniqueFd;

class FileStore {
 public:
  // Record files above this size are skipped unread: a key pair's record is under 1 KiB.
  static constexpr off_t kMaxRecordSize = 1 << 20;

  explicit FileStore(std::filesystem::path folder) : folder_(std::move(folder)) {}
  const std::filesystem::path& folder() const { return folder_; }

  // Every usable record, oldest first. A missing folder holds no records.
  std::expected<std::vector<RecordPtr>, StoreFailure> readAll() const;
  // The usable records the index lists for the selector, oldest first; indexes the folder first
  // when it has no index yet.
  std::expected<Candidates, StoreFailure> readMatching(const Selector& selector);
  // How many of the files the index lists for the selector are there as trusted files, and why
  // the others cannot be used; no file is read.
  struct Located {
    std::size_t present = 0;
    std::vector<std::string> rejected;  // as in Candidates
  };
  std::expected<Located, StoreFailure> locateMatching(const Selector& selector);
  // The labels of the items the index lists for the selector, without reading any record.
  std::expected<std::vector<std::string>, StoreFailure> indexedLabels(const Selector& selector);
  // locateMatching for many labels at once, each asked as `common` with that label, from one pass
  // over the index whatever their number: which labels have a file there, and why the files of
  // the others cannot be used (only for those that have such files), as locateMatching would say.
  // Nothing is kept per label beyond a bit: a call for many thousands stays small.
  struct LocatedEach {
    std::vector<bool> present;                                  // by the label's place
    std::map<std::size_t, std::vector<std::string>> rejected;  // as in Candidates
  };
  std::expected<LocatedEach, StoreFailure> locateEach(const Selector& common, std::span<const std::string_view> labels);

  // Record files read from disk so far. A file already read (or found unreadable) is not read
  // again while its inode, size and change time stay the same.
  std::size_t fileReads() const { return fileReads_.load(); }

  class Transaction {
   public:
    // The records as they stand under the lock, read on first use.
    std::expected<const std::vector<RecordPtr>*, OSStatus> records();
    // Only the records the index lists for the selector.
    std::expected<std::vector<RecordPtr>, OSStatus> records(const Selector& selector);
    // Stores the items as one new record with the next sequence number.
    OSStatus add(std::vector<StoredItem> items);
    // Replaces a record's file with its current items, or removes it when none are left.
    OSStatus rewrite(const Record& record);

   private:
    friend class FileStore;
    Transaction(FileStore& store, int folder) : store_(store), folder_(folder) {}
    FileStore& store_;
    int folder_;
    std::optional<std::vector<RecordPtr>> records_;
  };

  // What update() does when the folder does not exist.
  enum class Missing { create, notFound };

  // Runs a change under the exclusive lock, creating the folder when needed (or answering
  // errSecItemNotFound). When the store cannot be used, `failure` (if given) receives why.
  OSStatus update(const std::function<OSStatus(Transaction&)>& change, Missing missing = Missing::create,
                  StoreFailure* failure = nullptr);

 private:
  // The open store folder; nothing when it does not exist and `create` is false.
  // `status` (if given) receives the folder's status.
  std::expected<std::optional<Fd>, StoreFailure> openFolder(bool create, struct stat* status = nullptr) const;
  std::expected<std::vector<RecordPtr>, StoreFailure> readAllIn(int folder) const;
  OSStatus writeRecord(int folder, const Record& record) const;

 public:
  // What the index says of one item of a record file.
  struct IndexItem {
    std::string itemClass;
    std::optional<std::string> label;
    std::optional<Bytes> tag;
    std::optional<std::string> store;
  };
  using Selector = platform::security::Selector;

 private:
  // The index file mapped into memory (read-only, shared with the page cache, never copied), with
  // the descriptor it was mapped from: a scan of every line reads the file through it instead.
  struct Mapping {
    Mapping(const void* data, std::size_t size, Fd file) : data(data), size(size), file(std::move(file)) {}
    ~Mapping();
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    const void* data;
    std::size_t size;
    Fd file;
  };
  // The index as read so far: its lines as text (each after a '\n', so every line can be found by
  // what it starts with). A lookup searches the text for the value it wants and reads only the
  // lines that hold it; a process therefore never parses the lines it does not need.
  struct Index {
    bool loaded = false;
    ino_t inode = 0;
    off_t parsed = 0;  // bytes of the file up to its last whole line
    std::shared_ptr<const Mapping> mapping;
    std::string_view text = "\n";  // from the '\n' that ends the header to the last whole line
    // Lines and removals ("-" lines) up to `counted` (an offset into `text`), counted only when a
    // writer asks: only writers decide when the index is rewritten, so readers never count.
    std::size_t counted = 0;
    std::size_t lines = 0;
    std::size_t removals = 0;
    std::size_t states = 0;  // "=" lines: all but the last are stale
    std::uint64_t lastSequence = 0;
    std::int64_t folderTime = 0;  // the folder's mtime (ns) as the index last recorded it; 0: none
  };
  using IndexFiles = std::map<std::string, std::vector<IndexItem>, std::less<>>;
  static std::optional<std::pair<std::string, IndexItem>> parseLine(std::string_view line);
  // Every live file of the index with its items (indexMutex_ held).
  IndexFiles liveFiles() const;
  // The lines of the files the selector may match, by file (indexMutex_ held).
  IndexFiles selectLines(const Selector& selector) const;
  // `untrusted`: something is there that is not the user's own private regular file (a link, a
  // FIFO, another user's file, a file others may read or write); it is set aside under the
  // folder's lock and the index built again, as for a missing one.
  enum class IndexState { ready, missing, untrusted, failed };
  // The folder's index read up to date, made first when there is none; indexMutex_ is held on
  // success.
  // `folderTime` is the folder's mtime as the caller found it: when the index recorded another,
  // the folder is brought into the index first (see reconcileIndex).
  std::expected<std::unique_lock<std::mutex>, StoreFailure> loadIndex(int folder, std::int64_t folderTime);
  // Reads what was appended to the index since the last call (all of it after a rewrite).
  // Call with indexMutex_ held.
  IndexState refreshIndex(int folder, StoreFailure* failure);
  // Brings the index's line and removal counts up to date (indexMutex_ held).
  void countIndexLines();
  // Writes the index whole from `files` (under the folder's lock).
  OSStatus writeIndex(int folder, const IndexFiles& files);
  // Appends lines to the index (under the folder's lock) and reads them back in.
  OSStatus appendIndex(int folder, const std::string& lines);
  // Builds the index from the record files when there is none, or none to trust (under the
  // folder's lock); `built` (if given) tells whether it did.
  OSStatus ensureIndex(int folder, StoreFailure* failure, bool* built = nullptr);
  // Moves an untrusted index out of the way (under the folder's lock): a link, FIFO or socket is
  // removed, anything else renamed to ".index.untrusted", never opened. `reason` says what it is.
  OSStatus setAsideIndex(int folder, const std::string& reason, StoreFailure* failure);
  // Adds the record files the index does not list and drops the ones that are gone (under the
  // folder's lock): what a writer that does not keep the index changed.
  void reconcileIndex(int folder);
  // Records the folder's current mtime in the index (under the folder's lock), once the clock
  // has moved past it.
  void recordFolderTime(int folder);
  std::vector<std::string> selectFiles(const Selector& selector) const;  // indexMutex_ held
  // The item lines of the index a scan found, each with a copy of its file's name and of its label
  // as the index writes it (hex, "-" for none).
  struct Scan {
    struct Line {
      std::size_t at = 0;     // where the line starts in the index's text
      std::size_t file = 0;   // where its file's name starts in `names`
      std::size_t label = 0;  // where its label starts in `names`
    };
    std::vector<Line> lines;
    std::string names;  // the copies, each followed by a NUL
    const char* file(const Line& line) const { return names.data() + line.file; }
    const char* label(const Line& line) const { return names.data() + line.label; }
  };
  // The live item lines the selector wants, from one pass over the index's lines: the lines of
  // each file together, files in creation order, a line once however many items of its file the
  // selector wants. The lines are read from `index`, the first `size` bytes of its text, a piece
  // at a time: the index is never mapped whole (which costs far more than reading it where it is
  // large). The lines up to there never change, so no lock is needed.
  std::expected<Scan, StoreFailure> scanIndex(const Mapping& index, std::size_t size, const Selector& selector) const;
  // The record in a file the index names, or why it cannot be used.
  std::expected<RecordPtr, std::string> readIndexed(int folder, const std::string& name) const;
  // Whether a file the index names is there (false when it is gone), or why it cannot be used.
  // `owner` is the effective user, read once by a caller that looks at many files.
  std::expected<bool, std::string> statIndexed(int folder, const char* name, struct stat& info,
                                               uid_t owner = ::geteuid()) const;

  mutable std::mutex indexMutex_;
  Index index_;
  // Answers of selectLines for the index as it stands, so a process that looks up the same key
  // again does not search the index again; dropped whenever the index changes.
  mutable std::map<std::string, IndexFiles, std::less<>> selected_;
  // Temporary files of writers that died are removed by the first write of each process.
  std::atomic<bool> tempsSwept_{false};
  StoreFailure failure(std::string_view reason, std::string_view name = {}) const;
  std::filesystem::path folder_;
  mutable std::atomic<std::size_t> fileReads_{0};

  // Records by file name, with the identity of the file they were read from. Files are only
  // ever replaced by rename, so a file with the same name, inode, size and change time holds the
  // same record, and reading it again can be skipped. A file that was not a record is
  // remembered too (with no record), so one bad file is not read again on every lookup.
  struct Cached {
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t changed = 0;  // ctime in nanoseconds
    RecordPtr record;          // null: not a record
  };
  mutable std::mutex cacheMutex_;
  mutable std::map<std::string, Cached, std::less<>> cache_;
};

}  // namespace platform::security
