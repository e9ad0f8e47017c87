// The key store's index: a keychain opened afresh (as a new process does) reads the index and the
// one record a lookup needs; every keychain on the folder sees what another one added or removed;
// a folder written before the index existed is indexed once, and records a writer that does not
// keep the index adds later are found; pairs made twice for one handle stay two and keep their
// order; an index that is not the user's own private regular file is set aside unread and built
// again, as a damaged one is.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>

#include "platform/security/Crypto.h"
#include "platform/security/Keychain.h"
#include "support/TestSupport.h"

namespace platform::security {
namespace {

namespace fs = std::filesystem;

Dictionary pairParameters(const std::string& label, std::optional<std::string> store = std::nullopt) {
  Dictionary parameters{{std::string(kSecAttrKeyType), std::string(kSecAttrKeyTypeECSECPrimeRandom)},
                        {std::string(kSecAttrKeySizeInBits), std::int64_t{256}},
                        {std::string(kSecAttrIsPermanent), true},
                        {std::string(kSecAttrLabel), label},
                        {std::string(kSecAttrApplicationTag), bytesOf(label)}};
  if (store) parameters.set(kCorvaneAttrStoreId, *store);
  return parameters;
}

Dictionary query(const std::string& label, std::string_view limit = kSecMatchLimitOne) {
  return {{std::string(kSecClass), std::string(kSecClassKey)},
          {std::string(kSecAttrLabel), label},
          {std::string(kSecAttrApplicationTag), bytesOf(label)},
          {std::string(kSecAttrKeyClass), std::string(kSecAttrKeyClassPublic)},
          {std::string(kSecReturnRef), true},
          {std::string(kSecMatchLimit), std::string(limit)}};
}

Bytes pointOf(Keychain& keychain, const std::string& label) {
  auto found = keychain.find(query(label));
  return found ? crypto::publicPoint(*found->at(0).ref) : Bytes{};
}

class KeyIndexTest : public ::testing::Test {
 protected:
  testsupport::TempFolder temp;
  fs::path folder = temp.path() / "keychain";
};

TEST_F(KeyIndexTest, AFreshKeychainReadsOnlyTheRecordItNeeds) {
  Keychain writer(folder);
  std::vector<Bytes> points;
  for (int i = 0; i < 20; ++i) {
    auto key = writer.createRandomKey(pairParameters("k" + std::to_string(i)));
    ASSERT_TRUE(key);
    points.push_back(crypto::publicPoint(*key));
  }
  Keychain fresh(folder);
  EXPECT_EQ(pointOf(fresh, "k17"), points[17]);
  EXPECT_EQ(fresh.fileReads(), 1u);
  EXPECT_FALSE(fresh.find(query("absent")));
  EXPECT_EQ(fresh.fileReads(), 1u);

  // Changes made through one keychain are seen by the other, which reads only what is new.
  ASSERT_EQ(writer.remove({{std::string(kSecClass), std::string(kSecClassKey)}, {std::string(kSecAttrLabel), std::string("k17")}}),
            errSecSuccess);
  auto added = writer.createRandomKey(pairParameters("late"));
  ASSERT_TRUE(added);
  EXPECT_EQ(fresh.find(query("k17")).error().code, errSecItemNotFound);
  EXPECT_EQ(pointOf(fresh, "late"), crypto::publicPoint(*added));
  EXPECT_EQ(fresh.fileReads(), 2u);
}

TEST_F(KeyIndexTest, LocatingAKeyReadsNoFile) {
  Keychain writer(folder);
  ASSERT_TRUE(writer.createRandomKey(pairParameters("here")));
  Keychain fresh(folder);
  auto named = [](const std::string& label) {
    return Dictionary{{std::string(kSecClass), std::string(kSecClassKey)}, {std::string(kSecAttrLabel), label}};
  };
  EXPECT_TRUE(fresh.locate(named("here")));
  auto absent = fresh.locate(named("absent"));
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().code, errSecItemNotFound);
  EXPECT_EQ(fresh.fileReads(), 0u);
}

TEST_F(KeyIndexTest, ASecondPairUnderOneHandleIsKeptInCreationOrder) {
  Keychain writer(folder);
  auto first = writer.createRandomKey(pairParameters("twice"));
  auto second = writer.createRandomKey(pairParameters("twice"));
  ASSERT_TRUE(first && second);
  Keychain fresh(folder);
  auto all = fresh.find(query("twice", kSecMatchLimitAll));
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ(crypto::publicPoint(*all->at(0).ref), crypto::publicPoint(*first));
  EXPECT_EQ(crypto::publicPoint(*all->at(1).ref), crypto::publicPoint(*second));
  EXPECT_EQ(pointOf(fresh, "twice"), crypto::publicPoint(*second));  // a single lookup takes the newest
}

TEST_F(KeyIndexTest, AFolderWithoutAnIndexIsIndexedOnceOnFirstUse) {
  Bytes kept;
  {
    Keychain writer(folder);
    ASSERT_TRUE(writer.createRandomKey(pairParameters("a", "store-1")));
    auto key = writer.createRandomKey(pairParameters("b", "store-2"));
    ASSERT_TRUE(key);
    kept = crypto::publicPoint(*key);
  }
  // As an older version left it: records only.
  fs::remove(folder / ".index");
  Keychain reader(folder);
  EXPECT_EQ(pointOf(reader, "b"), kept);
  EXPECT_TRUE(fs::exists(folder / ".index"));
  // Keys are found by their store too.
  auto ofStore = reader.find({{std::string(kSecClass), std::string(kSecClassKey)},
                              {std::string(kCorvaneAttrStoreId), std::string("store-1")},
                              {std::string(kSecReturnAttributes), true},
                              {std::string(kSecMatchLimit), std::string(kSecMatchLimitAll)}});
  ASSERT_TRUE(ofStore);
  ASSERT_EQ(ofStore->size(), 2u);  // both halves of "a"
  EXPECT_TRUE(ofStore->at(0).attributes->is(kSecAttrLabel, "a"));
}

// The record file in `folder` whose name starts with the sequence number.
fs::path recordNumbered(const fs::path& folder, int sequence) {
  char prefix[20];
  std::snprintf(prefix, sizeof prefix, "%016x-", sequence);
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().filename().string().starts_with(prefix)) return entry.path();
  return {};
}

TEST_F(KeyIndexTest, RecordsAWriterWithoutTheIndexChangedAreSeenByTheIndex) {
  Keychain writer(folder);
  ASSERT_TRUE(writer.createRandomKey(pairParameters("a")));
  ASSERT_TRUE(writer.createRandomKey(pairParameters("gone")));
  Keychain reader(folder);
  ASSERT_FALSE(pointOf(reader, "a").empty());

  // A record numbered 3, made in another folder, comes in as an older version writes one: under
  // the folder's lock, the index untouched; and that version removes "gone".
  const fs::path other = temp.path() / "other";
  Bytes late;
  {
    Keychain elsewhere(other);
    ASSERT_TRUE(elsewhere.createRandomKey(pairParameters("x")));
    ASSERT_TRUE(elsewhere.createRandomKey(pairParameters("y")));
    auto key = elsewhere.createRandomKey(pairParameters("late"));
    ASSERT_TRUE(key);
    late = crypto::publicPoint(*key);
  }
  {
    const int lock = ::open((folder / ".lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    const fs::path record = recordNumbered(other, 3);
    fs::copy_file(record, folder / record.filename());
    fs::remove(recordNumbered(folder, 2));
    ::close(lock);
  }

  EXPECT_EQ(pointOf(reader, "late"), late);  // a keychain that had read the index before
  Keychain fresh(folder);
  EXPECT_EQ(pointOf(fresh, "late"), late);
  EXPECT_FALSE(fresh.find(query("gone")));
  auto next = writer.createRandomKey(pairParameters("next"));  // numbered after the newcomer
  ASSERT_TRUE(next);
  EXPECT_FALSE(recordNumbered(folder, 4).empty());

  // Nothing changed since: a new keychain reads the index and its records only, and writes nothing.
  const auto indexSize = fs::file_size(folder / ".index");
  Keychain again(folder);
  EXPECT_EQ(pointOf(again, "late"), late);
  EXPECT_EQ(pointOf(again, "next"), crypto::publicPoint(*next));
  EXPECT_EQ(again.fileReads(), 2u);
  EXPECT_EQ(fs::file_size(folder / ".index"), indexSize);
}

TEST_F(KeyIndexTest, AnIndexOfMostlyRemovedRecordsIsWrittenAfresh) {
  Keychain keychain(folder);
  ASSERT_TRUE(keychain.createRandomKey(pairParameters("stays")));
  const Dictionary gone{{std::string(kSecClass), std::string(kSecClassKey)}, {std::string(kSecAttrLabel), std::string("gone")}};
  for (int i = 0; i < 60; ++i) {
    ASSERT_TRUE(keychain.createRandomKey(pairParameters("gone")));
    ASSERT_EQ(keychain.remove(gone), errSecSuccess);
  }
  // 180 lines were written; what is left is far fewer.
  std::ifstream index(folder / ".index");
  EXPECT_LT(std::count(std::istreambuf_iterator<char>(index), std::istreambuf_iterator<char>(), '\n'), 100);
  Keychain fresh(folder);
  EXPECT_FALSE(pointOf(fresh, "stays").empty());
  EXPECT_FALSE(fresh.find(query("gone")));
}

std::string contentsOf(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeFile(const fs::path& file, const std::string& text) {
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

// Writes at `file` an index of a folder that holds nothing, up to date with `folder` as it stands
// once the file is there: a store that trusted it would find no key.
void writeEmptyIndex(const fs::path& file, const fs::path& folder) {
  writeFile(file, "");
  struct stat info {};
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  writeFile(file, "corvane-keychain-index 1\n=\t" +
                      std::to_string(std::int64_t{info.st_mtim.tv_sec} * 1'000'000'000 + info.st_mtim.tv_nsec) + "\n");
}

Dictionary certificateQuery(const std::string& label) {
  return {{std::string(kSecClass), std::string(kSecClassCertificate)},
          {std::string(kSecAttrLabel), label},
          {std::string(kSecReturnData), true}};
}

// What is put in place of a keychain's index, and what must become of it.
struct BadIndex {
  std::string name;
  // Replaces folder/.index (the index as the store wrote it is at `good`).
  std::function<void(const fs::path& folder, const fs::path& good)> plant;
  // Checks what became of what was planted, once the keys were used.
  std::function<void(const fs::path& folder)> check = [](const fs::path&) {};
  std::string logged;  // the end of the line the store logs; empty: nothing is logged
};

class BadIndexTest : public KeyIndexTest {
 protected:
  std::vector<std::string> lines;
  void SetUp() override {
    Keychain::setLogHandler([this](const std::string& line) { lines.push_back(line); });
  }
  void TearDown() override { Keychain::setLogHandler(nullptr); }

  // Two key pairs and a certificate, then the index replaced: afterwards a new keychain (as a new
  // process) finds all three and adds a key, and the next one finds that from the rebuilt index.
  void expectKeysUsableAfter(const BadIndex& bad) {
    SCOPED_TRACE(bad.name);
    lines.clear();
    const fs::path root = temp.path() / bad.name;
    const fs::path keys = root / "keychain";
    Bytes a, b;
    const Bytes cert = testsupport::makeCertificate({{0x07}, "cert", std::nullopt});
    {
      Keychain writer(keys);
      auto first = writer.createRandomKey(pairParameters("a"));
      auto second = writer.createRandomKey(pairParameters("b"));
      ASSERT_TRUE(first && second);
      a = crypto::publicPoint(*first);
      b = crypto::publicPoint(*second);
      ASSERT_EQ(writer.add({{std::string(kSecClass), std::string(kSecClassCertificate)}, {std::string(kSecValueData), cert}}),
                errSecSuccess);
    }
    const fs::path good = root / "written.index";
    fs::rename(keys / ".index", good);
    bad.plant(keys, good);

    // A lookup that waited on what was planted (a FIFO nobody writes to) ends the program rather
    // than hanging the run.
    struct Deadline {
      Deadline() { ::alarm(60); }
      ~Deadline() { ::alarm(0); }
    } deadline;
    Keychain user(keys);
    EXPECT_EQ(pointOf(user, "a"), a);
    EXPECT_EQ(pointOf(user, "b"), b);
    auto found = user.find(certificateQuery("cert"));
    ASSERT_TRUE(found) << found.error().description;
    EXPECT_EQ(found->at(0).data, cert);
    auto added = user.createRandomKey(pairParameters("c"));
    ASSERT_TRUE(added) << added.error().description;

    Keychain next(keys);
    EXPECT_EQ(pointOf(next, "c"), crypto::publicPoint(*added));
    EXPECT_EQ(next.fileReads(), 1u);  // from the index: only the record it names is read
    struct stat info {};
    ASSERT_EQ(::lstat((keys / ".index").c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(info.st_uid, ::geteuid());
    bad.check(keys);
    if (bad.logged.empty()) {
      EXPECT_TRUE(lines.empty()) << lines.front();
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0], "The keychain file " + (keys / ".index").string() + " " + bad.logged);
    }
  }
};

TEST_F(BadIndexTest, AnIndexNotTheUsersOwnPrivateFileIsSetAsideUnreadAndBuiltAgain) {
  int held = -1;  // the test's own end of the FIFO that has bytes waiting in it
  const std::string waiting = "corvane-keychain-index 1\n";
  const BadIndex cases[] = {
      {"link to a good index elsewhere",
       [this](const fs::path& folder, const fs::path&) {
         const fs::path elsewhere = temp.path() / "elsewhere.index";
         fs::create_symlink(elsewhere, folder / ".index");
         writeEmptyIndex(elsewhere, folder);
         fs::permissions(elsewhere, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
       },
       [this](const fs::path& folder) {
         const fs::path elsewhere = temp.path() / "elsewhere.index";
         EXPECT_EQ(contentsOf(elsewhere).find("+\t"), std::string::npos);  // never written through
         EXPECT_FALSE(fs::exists(folder / ".index.untrusted"));
       },
       "is a symbolic link. Removed it; the index is built again from the item files."},
      {"FIFO nobody writes to",  // opening it to read would wait for a writer for ever
       [](const fs::path& folder, const fs::path&) { ASSERT_EQ(::mkfifo((folder / ".index").c_str(), 0600), 0); },
       [](const fs::path&) {},
       "is not a regular file. Removed it; the index is built again from the item files."},
      {"FIFO with bytes waiting",
       [&](const fs::path& folder, const fs::path&) {
         ASSERT_EQ(::mkfifo((folder / ".index").c_str(), 0600), 0);
         held = ::open((folder / ".index").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
         ASSERT_GE(held, 0);
         ASSERT_EQ(::write(held, waiting.data(), waiting.size()), static_cast<ssize_t>(waiting.size()));
       },
       [&](const fs::path&) {
         char buffer[64] = {};
         EXPECT_EQ(::read(held, buffer, sizeof buffer), static_cast<ssize_t>(waiting.size()));  // none taken
         ::close(held);
       },
       "is not a regular file. Removed it; the index is built again from the item files."},
      {"socket",
       [](const fs::path& folder, const fs::path&) {
         const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         const std::string path = (folder / ".index").string();
         ASSERT_LT(path.size(), sizeof address.sun_path);
         std::copy(path.begin(), path.end(), address.sun_path);
         ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
         ::close(fd);
       },
       [](const fs::path&) {},
       "is not a regular file. Removed it; the index is built again from the item files."},
      {"group-writable file",
       [](const fs::path& folder, const fs::path&) {
         writeEmptyIndex(folder / ".index", folder);
         ::chmod((folder / ".index").c_str(), 0620);
       },
       [](const fs::path& folder) {
         EXPECT_EQ(contentsOf(folder / ".index.untrusted").find("+\t"), std::string::npos);
       },
       "is open to others. Renamed it to .index.untrusted; the index is built again from the item files."},
      {"file cut inside its header",
       [](const fs::path& folder, const fs::path& good) {
         writeFile(folder / ".index", contentsOf(good).substr(0, 10));
         ::chmod((folder / ".index").c_str(), 0600);
       },
       [](const fs::path& folder) { EXPECT_FALSE(fs::exists(folder / ".index.untrusted")); },
       ""},
      {"file cut inside the certificate's line",
       [](const fs::path& folder, const fs::path& good) {
         const std::string text = contentsOf(good);
         writeFile(folder / ".index", text.substr(0, text.rfind("\n+\t") + 12));
         ::chmod((folder / ".index").c_str(), 0600);
       },
       [](const fs::path&) {},
       ""},
  };
  for (const auto& bad : cases) expectKeysUsableAfter(bad);
}

// Another user's index, even one that reads well, is never read: set aside as it is.
TEST_F(BadIndexTest, AnotherUsersIndexIsSetAsideUnread) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root; run the tests as root to cover it";
  expectKeysUsableAfter({"another user's file",
                         [](const fs::path& folder, const fs::path&) {
                           writeEmptyIndex(folder / ".index", folder);
                           ::chmod((folder / ".index").c_str(), 0600);
                           ASSERT_EQ(::chown((folder / ".index").c_str(), 65534, 65534), 0);
                         },
                         [](const fs::path& folder) {
                           struct stat info {};
                           ASSERT_EQ(::stat((folder / ".index.untrusted").c_str(), &info), 0);
                           EXPECT_EQ(info.st_uid, 65534u);
                           EXPECT_EQ(contentsOf(folder / ".index.untrusted").find("+\t"), std::string::npos);
                         },
                         "is owned by uid 65534. Renamed it to .index.untrusted; the index is built again from the item "
                         "files."});
}

}  // namespace
}  // namespace platform::security
