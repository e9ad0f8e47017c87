// Signing and checking bundles and lone programs with test-made keys.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "CodesignTestSupport.h"
#include "platform/codesign/CodeSign.h"

namespace {

using namespace codesigntest;
using platform::codesign::Entry;
using platform::codesign::EntryType;
using platform::codesign::Error;
using platform::codesign::Key;
using platform::codesign::Manifest;
using platform::codesign::verifyPath;

// Signs bundles and lone programs in temporary folders, then checks that they verify untouched and
// are refused once changed. Each test makes its own folder, so tests share only the keys from the
// support header. The tamper cases follow a fixed order: sign, change, verify, then compare the
// refusal's message with the expected reason. Cases about nested code also sign the outer bundle
// again, as its manifest covers the nested bundle's files. The remaining tests cover unreadable
// and special paths, the signer's own refusals, escaped names, signatures for lone programs and
// key loading.
TEST(CodeSignature, ASignedBundleVerifiesAndNamesItsIdentifierAndTeam) {
  TempFolder temp;
  const fs::path app = makeSignedBundle(temp.path());
  auto checked = verifyPath(app.string(), testKey(), kAppIdentifier);
  ASSERT_TRUE(checked) << checked.error().message;
  EXPECT_EQ(checked->identifier, kAppIdentifier);
  // The team is derived from the signing key: it is the key's fingerprint, ten characters long
  // like the team field in the manifest's header.
  EXPECT_EQ(checked->teamIdentifier, testKey().fingerprint());
  EXPECT_EQ(checked->teamIdentifier.size(), 10u);
  // Without an expected identifier the signature and contents are still checked, but a bundle of
  // any name passes.
  EXPECT_TRUE(verifyPath(app.string(), testKey(), std::nullopt));
  // The nested login item is a signed bundle of its own.
  EXPECT_TRUE(verifyPath((app / "Contents/LoginItems/Agent").string(), testKey(), kAgentIdentifier));
  // Every file is listed, the signature files themselves excepted.
  ASSERT_NE(checked->find("Contents/Frameworks/libDemo.so"), nullptr);
  EXPECT_EQ(checked->find("Contents/Frameworks/libDemo.so")->target, "libDemo.so.1");
  // The nested bundle's signature files are ordinary files to the outer manifest, so the nested
  // bundle must be signed first; signing it later changes files the outer signature covers.
  EXPECT_NE(checked->find("Contents/LoginItems/Agent/Contents/CodeSignature/Manifest"), nullptr);
  // A manifest cannot list itself, since its own hash would have to be part of the text being
  // hashed.
  EXPECT_EQ(checked->find("Contents/CodeSignature/Manifest"), nullptr);
}

// One way to spoil a signed bundle or to check it with the wrong expectations. The last two
// members have defaults that match how the bundle was signed, so a case names them only when it
// varies them.
struct Tamper {
  const char* name;
  const char* reason;  // part of the refusal's message
  // Runs after signing and before verifying, with the bundle's folder.
  std::function<void(const fs::path& app)> change;
  std::optional<std::string> expectedIdentifier = kAppIdentifier;
  // Held by pointer, so the key must outlive the case.
  const Key* key = &testKey();
};

// GoogleTest finds this through the parameter's namespace, so it must stay beside the type.
// Without it, a failure would print the struct's raw bytes.
void PrintTo(const Tamper& tamper, std::ostream* out) { *out << tamper.name; }

class TamperedBundle : public ::testing::TestWithParam<Tamper> {};

TEST_P(TamperedBundle, IsRefused) {
  TempFolder temp;
  const fs::path app = makeSignedBundle(temp.path());
  // A failed ASSERT inside a change marks the test as failed but returns only from the change; the
  // check below still runs.
  GetParam().change(app);
  auto checked = verifyPath(app.string(), *GetParam().key, GetParam().expectedIdentifier);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().code, Error::Code::invalid) << checked.error().message;
  // Ties the refusal to its cause. Without this, a case would also pass when some other rule
  // happened to refuse the bundle.
  EXPECT_NE(checked.error().message.find(GetParam().reason), std::string::npos) << checked.error().message;
}

// Re-signs the outer bundle after a change below the nested one, so only the nested check sees it.
void resignOuter(const fs::path& app) { ASSERT_TRUE(platform::codesign::signPath(app.string(), kAppIdentifier, testKey())); }

// Reads the result without testing it, so call it only while the bundle's manifest is present and
// well formed.
Manifest manifestOf(const fs::path& app) { return *platform::codesign::parseManifest(readFile(app / platform::codesign::kManifestPath)); }

// Two cases change nothing on disk: they verify an intact bundle with another key or another
// expected identifier. The case signed by the other key keeps the manifest's text and replaces
// only who signed it.
INSTANTIATE_TEST_SUITE_P(
    Cases, TamperedBundle,
    ::testing::Values(
        Tamper{"unsigned", "not signed", [](const fs::path& app) { fs::remove(app / platform::codesign::kManifestPath); }},
        Tamper{"unsigned_signature_file", "not signed", [](const fs::path& app) { fs::remove(app / platform::codesign::kManifestSignaturePath); }},
        Tamper{"other_key", "does not verify", [](const fs::path&) {}, kAppIdentifier, &otherKey()},
        Tamper{"signed_by_other_key", "does not verify", [](const fs::path& app) { writeSignedManifest(app, manifestOf(app), otherKey()); }},
        Tamper{"wrong_identifier", "identifier", [](const fs::path&) {}, "com.corvane.other"},
        Tamper{"changed_byte", "contents differ",
               [](const fs::path& app) {
                 // The file must be longer than 40000 bytes for this index. Its size and mode stay
                 // as listed, so only the hash can reveal the change.
                 std::string text = readFile(app / "Contents/Frameworks/libDemo.so.1");
                 text[40000] = 'y';
                 writeFile(app / "Contents/Frameworks/libDemo.so.1", text);
               }},
        Tamper{"changed_manifest_byte", "does not verify",
               [](const fs::path& app) {
                 std::string text = readFile(app / platform::codesign::kManifestPath);
                 // "identifier " is 11 characters long, so this overwrites the first letter of the
                 // identifier. The text keeps its form, and the refusal expected is the
                 // signature's, not the one for a wrong identifier.
                 text[text.find("identifier ") + 11] = 'x';
                 writeFile(app / platform::codesign::kManifestPath, text);
               }},
        Tamper{"added_file", "not in the manifest", [](const fs::path& app) { writeFile(app / "Contents/extra", ""); }},
        Tamper{"added_file_beside_signature", "not in the manifest", [](const fs::path& app) { writeFile(app / "Contents/CodeSignature/other", "x"); }},
        Tamper{"added_folder", "not in the manifest", [](const fs::path& app) { fs::create_directory(app / "Contents/Plugins"); }},
        Tamper{"removed_file", "missing", [](const fs::path& app) { fs::remove(app / "Contents/Info.plist"); }},
        Tamper{"mode_change", "mode differs", [](const fs::path& app) { ::chmod((app / "Test").c_str(), 0775); }},
        Tamper{"root_mode_change", "mode differs", [](const fs::path& app) { ::chmod(app.c_str(), 0777); }},
        Tamper{"setuid", "set-user-ID", [](const fs::path& app) { ::chmod((app / "Test").c_str(), 04755); }},
        Tamper{"setgid_folder", "set-group-ID", [](const fs::path& app) { ::chmod((app / "Contents").c_str(), 02755); }},
        Tamper{"retargeted_link", "link target differs",
               [](const fs::path& app) {
                 // Removes the link itself, not the library it points to; creating the new link
                 // would fail while the old name exists.
                 fs::remove(app / "Contents/Frameworks/libDemo.so");
                 // From Contents/Frameworks this leads to Contents/Info.plist, inside the bundle,
                 // so the refusal must come from comparing targets and not from the rule against
                 // leaving it.
                 fs::create_symlink("../Info.plist", app / "Contents/Frameworks/libDemo.so");
               }},
        Tamper{"link_in_place_of_file", "type or mode differs",
               [](const fs::path& app) {
                 fs::remove(app / "Contents/Info.plist");
                 // The target is the bundle's own program, a listed file, so the link is wrong
                 // only in standing where a regular file was signed.
                 fs::create_symlink("../Test", app / "Contents/Info.plist");
               }},
        Tamper{"signature_file_is_a_link", "not signed",
               [](const fs::path& app) {
                 // The genuine manifest stays reachable through the link, so a reader that
                 // followed links would find a text matching its signature.
                 fs::rename(app / platform::codesign::kManifestPath, app / "Contents/M");
                 fs::create_symlink("../M", app / platform::codesign::kManifestPath);
               }},
        Tamper{"escaping_link_signed_anyway", "leaves the bundle",
               [](const fs::path& app) {
                 fs::create_symlink("../../../../etc", app / "Contents/Frameworks/escape");
                 Manifest manifest = manifestOf(app);
                 // The entry matches the link on disk: "../../../../etc" is 15 bytes, four climbs
                 // of 3 plus "etc". From Contents/Frameworks, two levels down, four climbs end two
                 // levels above the bundle.
                 manifest.entries.push_back(Entry{EntryType::symlink, 0777, 15, {}, "Contents/Frameworks/escape", "../../../../etc"});
                 platform::codesign::sortEntries(manifest.entries);
                 // Signs the edited manifest directly, so the signature is valid and only the rule
                 // about links can refuse the bundle.
                 writeSignedManifest(app, manifest);
               }},
        Tamper{"fifo", "FIFO", [](const fs::path& app) { ASSERT_EQ(::mkfifo((app / "Contents/pipe").c_str(), 0644), 0); }},
        Tamper{"fifo_in_place_of_listed_file", "FIFO",
               [](const fs::path& app) {
                 // The path stays listed, so this differs from the case above, where the FIFO is a
                 // name the manifest does not have.
                 fs::remove(app / "Contents/Info.plist");
                 ASSERT_EQ(::mkfifo((app / "Contents/Info.plist").c_str(), 0644), 0);
               }},
        Tamper{"nested_changed_outer_resigned", "nested code differs",
               [](const fs::path& app) {
                 // Keeps the mode 0755, so the contents are what differ. After the outer signing,
                 // the outer manifest holds the new hash and the nested one still holds the old.
                 writeFile(app / "Contents/LoginItems/Agent/Agent", "other agent bytes", 0755);
                 resignOuter(app);
               }},
        Tamper{"nested_file_added_outer_resigned", "nested code lists other files",
               [](const fs::path& app) {
                 // The outer manifest will list this file after signing again, while the nested
                 // manifest does not.
                 writeFile(app / "Contents/LoginItems/Agent/Contents/extra", "x");
                 resignOuter(app);
               }},
        Tamper{"nested_signed_by_other_key", "nested code",
               [](const fs::path& app) {
                 // The nested bundle is now consistent under its own key, but nested code must
                 // verify with the same key as the outer bundle.
                 ASSERT_TRUE(platform::codesign::signPath((app / "Contents/LoginItems/Agent").string(), kAgentIdentifier, otherKey()));
                 resignOuter(app);
               }}),
    [](const ::testing::TestParamInfo<Tamper>& info) { return std::string(info.param.name); });

// The separate code lets a caller tell a path that could not be read from code that was examined
// and refused.
TEST(CodeSignature, AMissingPathIsUnreadableNotInvalid) {
  TempFolder temp;
  auto checked = verifyPath((temp.path() / "Missing.app").string(), testKey(), std::nullopt);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().code, Error::Code::unreadable);
}

TEST(CodeSignature, APathThatIsNeitherFolderNorFileIsRefusedWithoutOpeningIt) {
  TempFolder temp;
  // Opening a FIFO without a writer would block; opening a device could act on it.
  ASSERT_EQ(::mkfifo((temp.path() / "pipe").c_str(), 0644), 0);
  for (const std::string& path : {(temp.path() / "pipe").string(), std::string("/dev/null")}) {
    auto checked = verifyPath(path, testKey(), std::nullopt);
    ASSERT_FALSE(checked) << path;
    EXPECT_EQ(checked.error().code, Error::Code::invalid) << path;
  }
}

// Each fault is put in alone and undone before the next, so a refusal cannot come from an earlier
// one. The signing that succeeds at the end shows that the folder itself was acceptable.
TEST(CodeSignature, TheSignerRefusesWhatTheVerifierWouldRefuse) {
  TempFolder temp;
  const fs::path app = temp.path() / "Bad.app";
  writeFile(app / "Test", "x", 0755);
  fs::create_symlink("/etc/passwd", app / "absolute");
  EXPECT_FALSE(platform::codesign::signPath(app.string(), kAppIdentifier, testKey()));
  fs::remove(app / "absolute");
  ASSERT_EQ(::mkfifo((app / "pipe").c_str(), 0644), 0);
  EXPECT_FALSE(platform::codesign::signPath(app.string(), kAppIdentifier, testKey()));
  fs::remove(app / "pipe");
  ::chmod((app / "Test").c_str(), 04755);
  EXPECT_FALSE(platform::codesign::signPath(app.string(), kAppIdentifier, testKey()));
  ::chmod((app / "Test").c_str(), 0755);
  EXPECT_FALSE(platform::codesign::signPath(app.string(), "bad identifier", testKey()));
  // A key loaded from public PEM can verify but has no private half to sign with.
  auto publicOnly = Key::fromPem(testKey().publicPem());
  ASSERT_TRUE(publicOnly);
  EXPECT_FALSE(platform::codesign::signPath(app.string(), kAppIdentifier, *publicOnly));
  EXPECT_TRUE(platform::codesign::signPath(app.string(), kAppIdentifier, testKey()));
}

// These characters have a meaning in the manifest's text: a space parts fields, a line break ends
// an entry and "%" starts an escape, so "per%cent" has to be written as "per%25cent". Bytes beyond
// ASCII are escaped as well.
TEST(CodeSignature, NamesThatNeedEscapingSurviveSigning) {
  TempFolder temp;
  const fs::path app = temp.path() / "Odd.app";
  writeFile(app / "with space", "a");
  writeFile(app / "per%cent", "b");
  writeFile(app / "line\nbreak", "c");
  writeFile(app / "\xc3\xa9t\xc3\xa9", "d");
  // The target needs escaping too, as it is a field of its own after the path.
  fs::create_symlink("with space", app / "link to space");
  auto signedManifest = platform::codesign::signPath(app.string(), kAppIdentifier, testKey());
  ASSERT_TRUE(signedManifest) << signedManifest.error().message;
  EXPECT_TRUE(verifyPath(app.string(), testKey(), kAppIdentifier));
  EXPECT_NE(signedManifest->find("line\nbreak"), nullptr);
  EXPECT_EQ(signedManifest->find("link to space")->target, "with space");
}

TEST(CodeSignature, ResigningReplacesTheEarlierSignature) {
  TempFolder temp;
  const fs::path app = makeSignedBundle(temp.path());
  writeFile(app / "Contents/Info.plist", "<plist><dict><key>new</key></dict></plist>\n");
  // The old signature must fail first; otherwise the success after signing again would prove
  // nothing.
  EXPECT_FALSE(verifyPath(app.string(), testKey(), kAppIdentifier));
  resignOuter(app);
  EXPECT_TRUE(verifyPath(app.string(), testKey(), kAppIdentifier));
}

// The signature file stands beside the program, named after it with ".sig" added, and is enough to
// check the program without a bundle around it.
TEST(CodeSignature, ALoneProgramCarriesItsIdentifierInItsSignatureFile) {
  TempFolder temp;
  const fs::path program = temp.path() / "remover";
  writeFile(program, "remover program bytes", 0755);
  ASSERT_TRUE(platform::codesign::signPath(program.string(), "com.corvane.test.remover", testKey()));
  ASSERT_TRUE(fs::exists(temp.path() / "remover.sig"));
  EXPECT_TRUE(verifyPath(program.string(), testKey(), "com.corvane.test.remover"));
  EXPECT_FALSE(verifyPath(program.string(), testKey(), "com.corvane.test.other"));
  EXPECT_FALSE(verifyPath(program.string(), otherKey(), std::nullopt));

  // The same bytes under another name, or with another mode, are not the signed program.
  fs::copy_file(program, temp.path() / "renamed");
  fs::copy_file(temp.path() / "remover.sig", temp.path() / "renamed.sig");
  // The copied signature file still lists the path "remover", which is not the name being checked.
  EXPECT_FALSE(verifyPath((temp.path() / "renamed").string(), testKey(), std::nullopt));
  ::chmod(program.c_str(), 0777);
  EXPECT_FALSE(verifyPath(program.string(), testKey(), std::nullopt));
  ::chmod(program.c_str(), 0755);

  // A copy held in memory checks against the signature file's text.
  const std::string sigText = readFile(temp.path() / "remover.sig");
  const int memory = ::memfd_create("remover", MFD_CLOEXEC);
  ASSERT_GE(memory, 0);
  const std::string bytes = readFile(program);
  ASSERT_EQ(::write(memory, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  // Writing left the descriptor's position at the end of the file, so the check cannot depend on
  // reading from the current position.
  EXPECT_TRUE(platform::codesign::verifyLoneFile(memory, sigText, testKey(), "com.corvane.test.remover"));
  ASSERT_EQ(::write(memory, "!", 1), 1);
  EXPECT_FALSE(platform::codesign::verifyLoneFile(memory, sigText, testKey(), "com.corvane.test.remover"));
  // A file that grows far past the signed size (here to a terabyte of holes) is read only one
  // byte past it: refused at once, never hashed to its end.
  ASSERT_EQ(::ftruncate(memory, off_t{1} << 40), 0);
  EXPECT_FALSE(platform::codesign::verifyLoneFile(memory, sigText, testKey(), "com.corvane.test.remover"));
  ::close(memory);

  // The new text has the same 21 bytes in length and the same mode, so only the hash tells it from
  // the signed one.
  writeFile(program, "remover program bytez", 0755);
  EXPECT_FALSE(verifyPath(program.string(), testKey(), std::nullopt));
  fs::remove(temp.path() / "remover.sig");
  auto unsignedProgram = verifyPath(program.string(), testKey(), std::nullopt);
  ASSERT_FALSE(unsignedProgram);
  // The program itself can be read, so a missing signature file counts as invalid, unlike a
  // missing path.
  EXPECT_EQ(unsignedProgram.error().code, Error::Code::invalid);
}

TEST(CodeSignature, KeysLoadFromPemAndRefuseOtherKinds) {
  auto privateKey = Key::fromPem(*testKey().privatePem());
  ASSERT_TRUE(privateKey);
  EXPECT_TRUE(privateKey->hasPrivate());
  // The fingerprint comes out the same after a trip through PEM, so a reloaded key still matches
  // the team in existing manifests.
  EXPECT_EQ(privateKey->fingerprint(), testKey().fingerprint());
  auto publicKey = Key::fromPem(testKey().publicPem());
  ASSERT_TRUE(publicKey);
  EXPECT_FALSE(publicKey->hasPrivate());
  EXPECT_NE(testKey().fingerprint(), otherKey().fingerprint());
  // Three depths of failure: no text, text without a PEM frame, and a PEM frame whose body is not
  // a key.
  for (const char* bad : {"", "not a key", "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n"}) {
    auto key = Key::fromPem(bad);
    ASSERT_FALSE(key) << bad;
    EXPECT_EQ(key.error().code, Error::Code::badKey);
  }
  // A P-256 key is not a signing key here.
  EVP_PKEY* ec = EVP_EC_gen("P-256");
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, ec);
  char* data = nullptr;
  // The pointer leads into the BIO's own buffer, which is not a C string, so the size has to go
  // with it and the BIO must stay alive until the key has been tried.
  const long size = BIO_get_mem_data(bio, &data);
  // The PEM is well formed and holds a real public key, so the refusal rests on the kind of key
  // alone.
  EXPECT_FALSE(Key::fromPem(std::string_view(data, static_cast<std::size_t>(size))));
  BIO_free(bio);
  EVP_PKEY_free(ec);
}

}  // namespace
