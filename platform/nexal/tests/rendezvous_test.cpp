// The rendezvous pieces on their own: codes as typed, sealing, the spool's file checks and the
// payload readers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "Rendezvous.h"
#include "TempDir.h"

namespace platform::nexal::detail {
namespace {

// Calls the rendezvous functions directly with fixed inputs. Each test sets up what it needs and
// shares nothing with the others. Where two functions are inverses, the output of one goes
// straight into the other, so seal is checked through unseal and the encoders through their
// decoders. The refusal cases then vary the code, the role, a byte or a JSON member.
TEST(RendezvousCode, NewCodesAndTypedCodes) {
  const std::string code = newCode();
  EXPECT_EQ(normalizeCode(code), code);
  EXPECT_NE(newCode(), code);
  // Spaces and hyphens are dropped, letters are raised to upper case, and exactly nine characters
  // must remain: "AB1 2CD 3E4" loses two spaces and passes, while eight or ten letters fail. An
  // underscore is refused rather than dropped, since "ABCD_EFGHI" without it would have the right
  // nine.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
      {"abc-def-ghi", "ABCDEFGHI"}, {"AB1 2CD 3E4", "AB12CD3E4"}, {" -x9y8z7w6v- ", "X9Y8Z7W6V"},
      {"ABCDEFGH", std::nullopt},   {"ABCDEFGHIJ", std::nullopt}, {"ABCD_EFGHI", std::nullopt},
      {"ABCDÉFGHI", std::nullopt},  {"", std::nullopt},
  };
  for (const auto& [typed, expected] : cases) EXPECT_EQ(normalizeCode(typed), expected) << typed;
}

TEST(RendezvousSeal, OpensOnlyWithTheSameCodeAndRole) {
  const std::string sealed = seal("ABCDEFGHI", SpoolFile::offer, "{\"version\":1}");
  EXPECT_EQ(sealed.find("version"), std::string::npos);
  EXPECT_EQ(unseal("ABCDEFGHI", SpoolFile::offer, sealed), "{\"version\":1}");
  EXPECT_NE(seal("ABCDEFGHI", SpoolFile::offer, "{\"version\":1}"), sealed);  // a fresh nonce each time
  EXPECT_FALSE(unseal("ABCDEFGHJ", SpoolFile::offer, sealed));
  // The role is bound into the seal, so an offer cannot be opened as a request even with the right
  // code.
  EXPECT_FALSE(unseal("ABCDEFGHI", SpoolFile::request, sealed));
  // One flipped bit at the start, near the front, in the middle or in the last byte must each make
  // unseal fail, so no checked region goes unauthenticated.
  for (std::size_t at : {std::size_t{0}, std::size_t{6}, sealed.size() / 2, sealed.size() - 1}) {
    std::string flipped = sealed;
    flipped[at] = static_cast<char>(flipped[at] ^ 0x20);
    EXPECT_FALSE(unseal("ABCDEFGHI", SpoolFile::offer, flipped)) << at;
  }
  EXPECT_FALSE(unseal("ABCDEFGHI", SpoolFile::offer, sealed.substr(0, sealed.size() - 1)));
}

TEST(RendezvousSpool, PrivateFilesPlacedOnce) {
  testing::TempDir temp;
  auto spool = Spool::open(temp.path());
  ASSERT_TRUE(spool);
  struct stat info {};
  ASSERT_EQ(::lstat(spool->folder().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  // With false as the last argument a taken name is an error: the second write reports exists, and
  // the read below still finds "first".
  ASSERT_TRUE(spool->write("ABCDEFGHI", SpoolFile::request, "first", false));
  auto again = spool->write("ABCDEFGHI", SpoolFile::request, "second", false);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, SpoolError::Case::exists);
  EXPECT_EQ(spool->read("ABCDEFGHI", SpoolFile::request), "first");
  ASSERT_EQ(::stat(spool->pathOf("ABCDEFGHI", SpoolFile::request).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // The file's name does not hold the code.
  EXPECT_EQ(spool->pathOf("ABCDEFGHI", SpoolFile::request).filename().string().find("ABCDEFGHI"), std::string::npos);
  EXPECT_EQ(spool->read("ABCDEFGHI", SpoolFile::offer).error().kind, SpoolError::Case::missing);

  // Only the placed file remains: no temporary is left behind.
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(spool->folder())) ++files;
  EXPECT_EQ(files, 1u);
  EXPECT_EQ(Spool::open(std::filesystem::path("relative")).error().kind, SpoolError::Case::unavailable);
}

TEST(RendezvousPayloads, RoundTripsAndRefusals) {
  Profile profile("me", "Me");
  profile.rootFingerprint = "ab";
  profile.chain = {"-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n"};
  profile.created = "2026-12-13T23:06:35.123456+0000";
  EXPECT_EQ(decodeOffer(encodeOffer({profile})), std::vector<Profile>{profile});
  const std::vector<KeyRequest> requests{{"me", std::vector<std::uint8_t>(65, 4)}};
  EXPECT_EQ(decodeRequest(encodeRequest(requests)), requests);
  const std::vector<Endorsement> endorsements{{"me", "pem"}};
  EXPECT_EQ(decodeEndorsements(encodeEndorsements(endorsements)), endorsements);

  // An offer needs version 1 and at least one complete profile: an empty list is refused just like
  // a wrong version, a non-object or cut-off JSON.
  for (const std::string bad : {R"({"version":1,"profiles":[]})", R"({"version":2,"profiles":[]})", "[]", "{",
                                R"({"version":1,"profiles":[{"handle":"me"}]})"})
    EXPECT_FALSE(decodeOffer(bad)) << bad;
  for (const std::string bad : {R"({"version":1,"requests":[{"handle":"me","publicKey":"0404"}]})",
                                R"({"version":1,"requests":[{"handle":1,"publicKey":""}]})", R"({"version":1})"})
    EXPECT_FALSE(decodeRequest(bad)) << bad;
  EXPECT_FALSE(decodeEndorsements(R"({"version":1,"endorsements":[{"handle":"me"}]})"));
}

}  // namespace
}  // namespace platform::nexal::detail
