// The store trusts only its owner: folders, lock files and item files that someone else could
// have put there are refused or skipped, and never used.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/security/Crypto.h"
#include "platform/security/Keychain.h"
#include "support/TestSupport.h"

namespace platform::security {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The ownership case below expects this number spelled out in the error text, so the two must
// change together.
constexpr uid_t kNobody = 65534;

Dictionary keyParameters(const std::string& label) {
  return {{std::string(kSecAttrKeyType), std::string(kSecAttrKeyTypeECSECPrimeRandom)},
          {std::string(kSecAttrKeySizeInBits), std::int64_t{256}},
          {std::string(kSecAttrIsPermanent), true},
          {std::string(kSecAttrLabel), label}};
}

// The query sets no match limit, and `lookup` below reads just the first result.
Dictionary keyQuery(const std::string& label, std::string_view keyClass = kSecAttrKeyClassPrivate) {
  return {{std::string(kSecClass), std::string(kSecClassKey)},
          {std::string(kSecAttrLabel), label},
          {std::string(kSecAttrKeyClass), std::string(keyClass)},
          {std::string(kSecReturnRef), true}};
}

// Reads the file whole and in binary, so a record can be planted elsewhere byte for byte.
std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The temporary stream has closed before the mode is set, so the content is complete and the umask
// has no say in the final mode. The default is 0600, the mode the store gives its own files.
// Writing by size keeps embedded NUL bytes.
void writeText(const fs::path& path, std::string_view text, fs::perms mode = fs::perms::owner_read | fs::perms::owner_write) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(text.data(), static_cast<std::streamsize>(text.size()));
  fs::permissions(path, mode);
}

// The order of a directory listing is unspecified, so callers expect a single file or search by
// name.
std::vector<fs::path> itemFiles(const fs::path& folder) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().extension() == ".item") files.push_back(entry.path());
  return files;
}

// A whole record for `label`, as another keychain wrote it: what someone would plant.
struct Planted {
  std::string name;
  std::string text;
  Bytes point;
};
// A real keychain writes the record, so its format is valid and a refusal must come from where or
// how the file lies. `scratch` must hold no item file beforehand, or the count of one fails; the
// folder itself may be missing.
Planted recordOfAnotherKeychain(const fs::path& scratch, const std::string& label) {
  Keychain other(scratch);
  auto key = other.createRandomKey(keyParameters(label));
  EXPECT_TRUE(key);
  const auto files = itemFiles(scratch);
  EXPECT_EQ(files.size(), 1u);
  return {files.at(0).filename().string(), readText(files.at(0)), crypto::publicPoint(*key)};
}

class StoreTrustTest : public ::testing::Test {
 protected:
  testsupport::TempFolder temp;
  fs::path folder = temp.path() / "keychain";
  Keychain keychain{folder};
  Key own;

  // Creating this pair also creates the folder, its lock and its index, so tests can plant files
  // straight away. A fatal failure here makes gtest skip the test body.
  void SetUp() override {
    auto key = keychain.createRandomKey(keyParameters("own"));
    ASSERT_TRUE(key);
    own = *key;
  }

  // `found` is written just on success, so after any other status it keeps its earlier value.
  OSStatus lookup(const std::string& label, Key* found = nullptr) {
    std::vector<ItemResult> result;
    const OSStatus status = keychain.copyMatching(keyQuery(label), &result);
    if (found && status == errSecSuccess) *found = *result.at(0).ref;
    return status;
  }
};

TEST(StoreFolderTrust, AFolderSomeoneElseControlsIsRefusedByEveryCall) {
  struct Case {
    const char* name;
    // Brings the store path into the bad state before a keychain is opened on it.
    std::function<void(const fs::path& store, const fs::path& scratch)> prepare;
    std::string reason;
    bool needsRoot = false;
  };
  const auto plantedStore = [](const fs::path& at) { recordOfAnotherKeychain(at, "planted"); };
  const Case cases[] = {
      {"link",
       [&](const fs::path& store, const fs::path& scratch) {
         // The link leads to a usable store with a matching key, so following it would make the
         // lookup succeed.
         plantedStore(scratch / "elsewhere");
         fs::create_directory_symlink(scratch / "elsewhere", store);
       },
       "is a symbolic link"},
      {"dangling link", [](const fs::path& store, const fs::path& scratch) { fs::create_directory_symlink(scratch / "nowhere", store); },
       "is a symbolic link"},
      {"group writable",
       [&](const fs::path& store, const fs::path&) {
         plantedStore(store);
         // This replaces the whole mode, giving 0770, while the owner stays the same.
         fs::permissions(store, fs::perms::owner_all | fs::perms::group_all);
       },
       "is writable by its group"},
      {"world writable",
       [&](const fs::path& store, const fs::path&) {
         plantedStore(store);
         // The mode becomes 0703: others may write and enter but not list, and that is already
         // enough for refusal.
         fs::permissions(store, fs::perms::owner_all | fs::perms::others_write | fs::perms::others_exec);
       },
       "is writable by others"},
      {"another owner",
       [&](const fs::path& store, const fs::path&) {
         plantedStore(store);
         // The lock and items change hands with the folder, so the store is consistent in itself.
         // As root can open it regardless of permissions, an explicit owner check has to refuse
         // it.
         for (const auto& path : {store, store / ".lock"}) ASSERT_EQ(::chown(path.c_str(), kNobody, kNobody), 0);
         for (const auto& path : itemFiles(store)) ASSERT_EQ(::chown(path.c_str(), kNobody, kNobody), 0);
       },
       "is owned by uid 65534", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && ::geteuid() != 0) continue;  // only root can give a folder away
    testsupport::TempFolder temp;
    fs::create_directories(temp.path() / "scratch");
    const fs::path store = temp.path() / "store";
    c.prepare(store, temp.path() / "scratch");
    // `lstat` describes a link itself rather than its target. The mode compared later includes the
    // file type, so replacing the link with a folder would be noticed.
    struct stat before {};
    ::lstat(store.c_str(), &before);
    // `fs::exists` follows links: a dangling one counts as zero files, and a live one yields the
    // count in its target.
    const auto filesBefore = fs::exists(store) ? itemFiles(store).size() : 0;

    // Opening the keychain reports nothing; the refusal shows up in each call that follows.
    Keychain keychain(store);
    std::vector<ItemResult> result;
    EXPECT_EQ(keychain.copyMatching(keyQuery("planted"), &result), errSecIO);
    EXPECT_EQ(keychain.remove(keyQuery("planted")), errSecIO);
    const Bytes der = testsupport::makeCertificate({{0x01}, "c", std::nullopt});
    EXPECT_EQ(keychain.add({{std::string(kSecClass), std::string(kSecClassCertificate)},
                            {std::string(kSecValueData), der}}),
              errSecIO);
    auto key = keychain.createRandomKey(keyParameters("new"));
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().code, errSecIO);
    // The message must name both the store and the reason, so a user can tell which folder to
    // correct and how.
    EXPECT_NE(key.error().description.find(store.string()), std::string::npos) << key.error().description;
    EXPECT_NE(key.error().description.find(c.reason), std::string::npos) << key.error().description;

    // Nothing was changed or created: not the mode, not the files, not a link's target.
    struct stat after {};
    ::lstat(store.c_str(), &after);
    // Tightening the mode would hide the problem while leaving planted records in place, so a
    // refusal must leave the folder as it was.
    EXPECT_EQ(after.st_mode, before.st_mode);
    if (fs::exists(store)) {
      EXPECT_EQ(itemFiles(store).size(), filesBefore);
    }
    EXPECT_FALSE(fs::exists(temp.path() / "scratch" / "nowhere"));
  }
}

TEST_F(StoreTrustTest, ItemFilesSomeoneElseCouldHaveWrittenAreSkippedAndKept) {
  struct Case {
    const char* name;
    std::function<void(const Planted&, const fs::path& at)> plant;
    bool needsRoot = false;
  };
  const fs::path outside = temp.path() / "outside";
  const Case cases[] = {
      {"readable by others", [](const Planted& p, const fs::path& at) { writeText(at, p.text, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read); }},
      {"another owner",
       [](const Planted& p, const fs::path& at) {
         // Text and mode are those of a genuine item, which leaves the owner as the sole
         // difference.
         writeText(at, p.text);
         ASSERT_EQ(::chown(at.c_str(), kNobody, kNobody), 0);
       },
       true},
      {"link to a file outside",
       [&](const Planted& p, const fs::path& at) {
         // The target is a valid record with mode 0600 and the right owner, so the link itself
         // must be the ground for skipping it.
         writeText(outside / "target.item", p.text);
         fs::create_symlink(outside / "target.item", at);
       }},
      {"larger than the bound",
       [](const Planted& p, const fs::path& at) { writeText(at, p.text + std::string(2 << 20, ' ')); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && ::geteuid() != 0) continue;
    testsupport::TempFolder scratch;
    fs::create_directories(outside);
    // The scratch folder is new for each case, because the helper expects to find exactly one item
    // file there.
    const Planted planted = recordOfAnotherKeychain(scratch.path(), "planted");
    const fs::path at = folder / planted.name;
    c.plant(planted, at);
    const auto readsBefore = keychain.fileReads();
    EXPECT_EQ(lookup("planted"), errSecItemNotFound);
    // The padding is 2 << 20 = 2097152 spaces. JSON allows blanks after a value, so the text would
    // still parse and size alone rules it out, before any read.
    if (std::string_view(c.name) == "larger than the bound") {
      EXPECT_LE(keychain.fileReads() - readsBefore, 1u);  // only `own`, never the large file
    }
    Key found;
    // Unlike a bad folder, a bad item file does not fail the call: the genuine records beside it
    // stay usable.
    EXPECT_EQ(lookup("own", &found), errSecSuccess);
    EXPECT_EQ(crypto::publicPoint(found), crypto::publicPoint(own));
    EXPECT_TRUE(fs::exists(fs::symlink_status(at)));  // skipped, never deleted
    // Clears the way for the next case. For the link this removes the link and not its target.
    fs::remove(at);
  }
}

TEST_F(StoreTrustTest, AFileThatIsNotARecordIsReadOnceAcrossLookups) {
  ASSERT_EQ(lookup("own"), errSecSuccess);  // `own` is read and remembered
  const Planted planted = recordOfAnotherKeychain(temp.path() / "scratch", "planted");
  // The first text nests 10000 arrays and closes none. In the second, the length 8 counts the NUL
  // and the seven letters after it; without it the suffix would be empty and the file would be a
  // valid record.
  const std::pair<const char*, std::string> bad[] = {
      {"0000000000000007-brackets.item", std::string(10000, '[')},
      // A NUL ends the text for the parser, but the file holds more than one document.
      {"0000000000000008-nul.item", planted.text + std::string("\0garbage", 8)},
  };
  for (const auto& [name, text] : bad) writeText(folder / name, text);
  // Files the index does not list are read once, when the next lookup finds the folder changed
  // behind the index (as it would find a record an older writer added), and never again.
  auto readsBefore = keychain.fileReads();
  EXPECT_EQ(lookup("own"), errSecSuccess);
  // One read for each bad file is the most allowed, as `own` is already in memory.
  EXPECT_LE(keychain.fileReads() - readsBefore, 2u);
  readsBefore = keychain.fileReads();
  // These 40 lookups must cost no read at all, so a file found bad is remembered as such, even
  // when a label is missing and the search comes up empty.
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(lookup("own"), errSecSuccess);
    EXPECT_EQ(lookup("planted"), errSecItemNotFound);
  }
  EXPECT_EQ(keychain.fileReads() - readsBefore, 0u);

  // A listed record turned into something else is read once, and again once it changes.
  const auto files = itemFiles(folder);
  // The listing holds three item files, and `own` is the one that bears neither planted name.
  const auto ownFile = std::find_if(files.begin(), files.end(), [&](const fs::path& p) {
    return p.filename() != bad[0].first && p.filename() != bad[1].first;
  });
  ASSERT_NE(ownFile, files.end());
  const std::string ownText = readText(*ownFile);
  writeText(folder / "replacement", bad[0].second);
  // Renaming swaps in a complete file in one step, so a reader never meets half-written content
  // under the item's name. The temporary name has no `.item` ending and is not taken for a record.
  fs::rename(folder / "replacement", *ownFile);
  readsBefore = keychain.fileReads();
  for (int i = 0; i < 20; ++i) EXPECT_EQ(lookup("own"), errSecItemNotFound);
  EXPECT_EQ(keychain.fileReads() - readsBefore, 1u);
  // `copyMatching` yields just a status, so the damaged file looks like a missing key there;
  // `find` also carries the description that names it.
  auto why = keychain.find(keyQuery("own"));
  ASSERT_FALSE(why);
  EXPECT_EQ(why.error().description, "The keychain file " + ownFile->string() + " is damaged.");
  writeText(folder / "replacement", ownText);
  fs::rename(folder / "replacement", *ownFile);
  EXPECT_EQ(lookup("own"), errSecSuccess);
  // The baseline was not reset: one read for the damaged file plus one for the restored file makes
  // 2, and the `find` call in between added none.
  EXPECT_EQ(keychain.fileReads() - readsBefore, 2u);
}

TEST_F(StoreTrustTest, ANameWithTheLargestSequenceNeverDecidesTheNewestPair) {
  // Another pair for the same handle, named and numbered with the largest sequence number.
  Planted planted = recordOfAnotherKeychain(temp.path() / "scratch", "own");
  json record = json::parse(planted.text);
  record["sequence"] = std::numeric_limits<std::uint64_t>::max();
  // File names begin with the sequence as 16 hex digits. The largest 64-bit value fills all 16
  // with f, and `substr(16)` keeps the rest of the name, so name and content agree.
  const fs::path maxName = folder / ("ffffffffffffffff" + planted.name.substr(16));
  writeText(maxName, record.dump());

  Key found;
  ASSERT_EQ(lookup("own", &found), errSecSuccess);
  // The planted record carries the same label and the highest number, so plain ordering would
  // choose it; the genuine pair must win.
  EXPECT_EQ(crypto::publicPoint(found), crypto::publicPoint(own));
  // The next pair is numbered after the real ones and is the newest; nothing wraps to zero.
  auto newer = keychain.createRandomKey(keyParameters("own"));
  ASSERT_TRUE(newer);
  ASSERT_EQ(lookup("own", &found), errSecSuccess);
  EXPECT_EQ(crypto::publicPoint(found), crypto::publicPoint(*newer));
  EXPECT_FALSE(fs::exists(folder / ("0000000000000000" + planted.name.substr(16))));
  EXPECT_TRUE(fs::exists(maxName));
}

TEST_F(StoreTrustTest, APrivateKeyWithAnotherKeysPointIsNeverUsed) {
  const Planted other = recordOfAnotherKeychain(temp.path() / "scratch", "other");
  const auto files = itemFiles(folder);
  ASSERT_EQ(files.size(), 1u);
  json record = json::parse(readText(files[0]));
  std::string otherPoint;
  const json otherRecord = json::parse(other.text);
  // Values are hex text. An uncompressed P-256 point is 65 bytes, hence 130 digits; a private half
  // puts the 32-byte scalar, 64 digits, in front, hence 194.
  for (const auto& item : otherRecord["items"])
    if (item["value"].get<std::string>().size() == 130) otherPoint = item["value"];
  bool swapped = false;
  for (auto& item : record["items"]) {
    auto value = item["value"].get<std::string>();
    if (value.size() != 194) continue;  // the private half: scalar then point
    // The scalar stays and the point is exchanged, so the value keeps its length and each part is
    // well formed by itself. Comparing the two reveals the mismatch; signatures from such a key
    // would not verify with its stated point.
    item["value"] = value.substr(0, 64) + otherPoint;
    swapped = true;
  }
  ASSERT_TRUE(swapped);
  const fs::path temporary = folder / "replacement";
  writeText(temporary, record.dump());
  fs::rename(temporary, files[0]);

  // The record still parses and matches the query, so the failure appears when the key is decoded,
  // and the status differs from the "not found" given for a damaged file.
  EXPECT_EQ(lookup("own"), errSecDecode);
}

TEST_F(StoreTrustTest, ALinkInPlaceOfTheLockIsNeverFollowed) {
  const fs::path target = temp.path() / "created-by-the-lock";
  fs::remove(folder / ".lock");
  // The link dangles on purpose: opening the lock through it with creation allowed would make the
  // target file, which the check below would detect.
  fs::create_symlink(target, folder / ".lock");
  auto key = keychain.createRandomKey(keyParameters("new"));
  ASSERT_FALSE(key);
  EXPECT_NE(key.error().description.find((folder / ".lock").string() + " is a symbolic link"), std::string::npos)
      << key.error().description;
  // Removal changes the store and needs the lock as well, so it fails just like creation, and
  // `own` survives for the last lookup.
  EXPECT_EQ(keychain.remove(keyQuery("own")), errSecIO);
  EXPECT_FALSE(fs::exists(target));
  EXPECT_EQ(lookup("own"), errSecSuccess);  // readers take no lock
}

}  // namespace
}  // namespace platform::security
