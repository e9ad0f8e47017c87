// The manifest's text form: one canonical form, and malformed texts refused.
#include <gtest/gtest.h>

#include "platform/codesign/Manifest.h"

namespace {

using platform::codesign::checkLinksStayInside;
using platform::codesign::Entry;
using platform::codesign::EntryType;
using platform::codesign::Manifest;
using platform::codesign::parseManifest;
using platform::codesign::serializeManifest;

// Feeds manifest texts through the parser and back, then checks where the links of hand-built
// manifests lead. Good texts must parse, answer lookups by unescaped path and serialize to the
// same bytes, while malformed ones must be refused as invalid. The link checks skip the text form
// and build entries directly, so a target the parser would refuse can still reach the link check.
// The string constants build on each other from top to bottom, the order in which one file's
// namespace-scope objects are initialised.
const std::string kHash(64, 'a');

std::string header() { return "corvane-manifest 1\nidentifier com.corvane.app\nteam ABCDE23456\n"; }

// Entries stand in the order of their unescaped bytes: the path with 0xC3 0xA9 comes after "lib",
// although its escaped form starts with "%", which sorts below "l". The link's size of 9 is the
// length of its unescaped target "lib%.so.1", not of the 11 characters written here.
const std::string kGood = header() +
                          "d 0755 0 - .\n"
                          "d 0755 0 - Contents\n"
                          "l 0777 9 - Contents/lib%20link lib%25.so.1\n"
                          "f 0644 0 " + kHash + " Contents/lib%25.so.1\n"
                          "f 0644 1 " + kHash + " Contents/%C3%A9\n"
                          "f 0755 3 " + kHash + " Corvane\n";

TEST(Manifest, ParsesAndWritesBackTheSameText) {
  auto manifest = parseManifest(kGood);
  // Stops the test on a failed parse, since the lines below read the manifest out of the result.
  ASSERT_TRUE(manifest) << manifest.error().message;
  EXPECT_TRUE(manifest->isBundle());
  EXPECT_EQ(manifest->identifier, "com.corvane.app");
  EXPECT_EQ(manifest->teamIdentifier, "ABCDE23456");
  ASSERT_EQ(manifest->entries.size(), 6u);
  // Lookups take the real name with its space, not the "%20" spelling of the text.
  const Entry* link = manifest->find("Contents/lib link");
  ASSERT_NE(link, nullptr);
  EXPECT_EQ(link->type, EntryType::symlink);
  EXPECT_EQ(link->target, "lib%.so.1");
  EXPECT_EQ(link->mode, 0777u);
  EXPECT_NE(manifest->find("Contents/\xc3\xa9"), nullptr);
  EXPECT_EQ(manifest->find("Contents/missing"), nullptr);
  // Equal bytes, not just equal entries: escapes, order and number forms must come out exactly as
  // the parser demands them.
  EXPECT_EQ(serializeManifest(*manifest), kGood);

  // Without a "." entry the manifest describes a lone program: one file entry whose path is a bare
  // name.
  const std::string lone = header() + "f 0755 3 " + kHash + " remover\n";
  auto program = parseManifest(lone);
  ASSERT_TRUE(program) << program.error().message;
  EXPECT_FALSE(program->isBundle());
  EXPECT_EQ(serializeManifest(*program), lone);
}

// The name becomes part of the test's name, so it must be unique and use only letters, digits and
// underscores.
struct Malformed {
  const char* name;
  std::string text;
};

class MalformedManifest : public ::testing::TestWithParam<Malformed> {};

// Does not check which rule refused the text, so a case should break one rule and be right
// elsewhere. The absolute link, for example, gives size 4, the length of "/etc", so its size is
// not at fault.
TEST_P(MalformedManifest, IsRefused) {
  auto manifest = parseManifest(GetParam().text);
  ASSERT_FALSE(manifest);
  EXPECT_EQ(manifest.error().code, platform::codesign::Error::Code::invalid);
  EXPECT_FALSE(manifest.error().message.empty());
}

// Put before other entries, this line makes the text a bundle; without it the rules for a lone
// program apply.
const std::string kRoot = "d 0755 0 - .\n";
const std::string kFile = "f 0644 1 " + kHash + " a\n";

// Near misses show where a rule lies: a team of 9 characters instead of 10, mode 0698 with digits
// beyond octal, a link of size 9 whose target "b" is one byte. "%61" is refused because "a" needs
// no escape, which leaves a path one spelling. "a/b" needs "a" listed before it as a folder.
INSTANTIATE_TEST_SUITE_P(
    Cases, MalformedManifest,
    ::testing::Values(
        Malformed{"empty", ""},
        Malformed{"no_final_line_break", kGood.substr(0, kGood.size() - 1)},
        Malformed{"other_magic", "corvane-manifest 2\n" + kGood.substr(kGood.find('\n') + 1)},
        Malformed{"no_entries", header()},
        Malformed{"bad_identifier", "corvane-manifest 1\nidentifier com corvane\nteam ABCDE23456\n" + kRoot},
        Malformed{"empty_identifier", "corvane-manifest 1\nidentifier \nteam ABCDE23456\n" + kRoot},
        Malformed{"short_team", "corvane-manifest 1\nidentifier a\nteam ABCDE2345\n" + kRoot},
        Malformed{"lower_case_team", "corvane-manifest 1\nidentifier a\nteam abcde23456\n" + kRoot},
        Malformed{"unknown_type", header() + kRoot + "p 0644 0 - a\n"},
        Malformed{"setuid", header() + kRoot + "f 4755 1 " + kHash + " a\n"},
        Malformed{"setgid", header() + kRoot + "d 2755 0 - a\n"},
        Malformed{"mode_not_octal", header() + kRoot + "f 0698 1 " + kHash + " a\n"},
        Malformed{"mode_too_short", header() + kRoot + "f 644 1 " + kHash + " a\n"},
        Malformed{"size_with_sign", header() + kRoot + "f 0644 +1 " + kHash + " a\n"},
        Malformed{"size_leading_zero", header() + kRoot + "f 0644 01 " + kHash + " a\n"},
        Malformed{"size_overflow", header() + kRoot + "f 0644 99999999999999999999999 " + kHash + " a\n"},
        Malformed{"upper_case_hash", header() + kRoot + "f 0644 1 " + std::string(64, 'A') + " a\n"},
        Malformed{"short_hash", header() + kRoot + "f 0644 1 abc a\n"},
        Malformed{"hash_on_folder", header() + kRoot + "d 0755 0 " + kHash + " a\n"},
        Malformed{"folder_with_size", header() + kRoot + "d 0755 4 - a\n"},
        Malformed{"link_without_target", header() + kRoot + "l 0777 1 - a\n"},
        Malformed{"link_size_mismatch", header() + kRoot + "l 0777 9 - a b\n"},
        Malformed{"absolute_link", header() + kRoot + "l 0777 4 - a /etc\n"},
        Malformed{"target_on_file", header() + kRoot + "f 0644 1 " + kHash + " a b\n"},
        Malformed{"dot_dot_path", header() + kRoot + "f 0644 1 " + kHash + " ../a\n"},
        Malformed{"absolute_path", header() + kRoot + "f 0644 1 " + kHash + " /a\n"},
        Malformed{"empty_component", header() + kRoot + "d 0755 0 - a\n" + "f 0644 1 " + kHash + " a//b\n"},
        Malformed{"trailing_slash", header() + kRoot + "d 0755 0 - a/\n"},
        Malformed{"dot_component", header() + kRoot + "d 0755 0 - a\n" + "f 0644 1 " + kHash + " a/./b\n"},
        Malformed{"unescaped_byte", header() + kRoot + "f 0644 1 " + kHash + " \xc3\xa9\n"},
        Malformed{"needless_escape", header() + kRoot + "f 0644 1 " + kHash + " %61\n"},
        Malformed{"lower_case_escape", header() + kRoot + "f 0644 1 " + kHash + " %c3%a9\n"},
        Malformed{"nul_escape", header() + kRoot + "f 0644 1 " + kHash + " a%00\n"},
        Malformed{"cut_escape", header() + kRoot + "f 0644 1 " + kHash + " a%2\n"},
        Malformed{"extra_space", header() + kRoot + "f 0644 1  " + kHash + " a\n"},
        Malformed{"repeated_path", header() + kRoot + kFile + kFile},
        Malformed{"out_of_order", header() + kRoot + "f 0644 1 " + kHash + " b\n" + kFile},
        Malformed{"root_not_first", header() + kFile + kRoot},
        Malformed{"root_as_file", header() + "f 0644 1 " + kHash + " .\n"},
        Malformed{"folder_not_listed", header() + kRoot + "f 0644 1 " + kHash + " a/b\n"},
        Malformed{"parent_is_a_file", header() + kRoot + kFile + "f 0644 1 " + kHash + " a/b\n"},
        Malformed{"lone_folder", header() + "d 0755 0 - a\n"},
        Malformed{"two_lone_files", header() + kFile + "f 0644 1 " + kHash + " b\n"},
        Malformed{"lone_file_in_folder", header() + "f 0644 1 " + kHash + " a/b\n"},
        Malformed{"carriage_return", header() + "d 0755 0 - .\r\n"}),
    [](const ::testing::TestParamInfo<Malformed>& info) { return std::string(info.param.name); });

// Starts from the bundle folder and three nested folders and adds the given links. No files are
// listed, so a target may name something the manifest lacks.
Manifest withLinks(std::vector<std::pair<std::string, std::string>> links) {
  Manifest manifest{"a", "ABCDE23456", {Entry{EntryType::directory, 0755, 0, {}, ".", ""}}};
  for (const char* dir : {"Contents", "Contents/Frameworks", "Contents/Frameworks/deep"}) {
    manifest.entries.push_back(Entry{EntryType::directory, 0755, 0, {}, dir, ""});
  }
  for (auto& [path, target] : links) {
    manifest.entries.push_back(Entry{EntryType::symlink, 0777, target.size(), {}, path, target});
  }
  // The links were appended last, but "Contents/Frameworks/a", for one, belongs before
  // "Contents/Frameworks/deep".
  platform::codesign::sortEntries(manifest.entries);
  return manifest;
}

TEST(Manifest, LinksMustResolveInsideTheBundle) {
  // Climbing is counted from the link's folder. From Contents/Frameworks/deep, three levels down,
  // "../../.." ends at the bundle folder itself, which still counts as inside. A target that does
  // not exist is accepted too.
  const std::vector<std::vector<std::pair<std::string, std::string>>> inside = {
      {{"Contents/Frameworks/lib.so", "lib.so.1"}},
      {{"Contents/Frameworks/deep/up", "../../Info.plist"}},
      {{"Contents/Frameworks/deep/root", "../../.."}},
      {{"Contents/Frameworks/a", "b"}, {"Contents/Frameworks/b", "deep/./c"}},
      {{"Contents/Frameworks/dangling", "missing/file"}},
  };
  for (const auto& links : inside) {
    EXPECT_TRUE(checkLinksStayInside(withLinks(links))) << links.front().first;
  }
  // One climb too many is enough: Contents is one level down and "../.." climbs two; deep is three
  // levels down and its link climbs four.
  const std::vector<std::vector<std::pair<std::string, std::string>>> outside = {
      {{"Contents/up", "../.."}},
      {{"Contents/Frameworks/deep/up", "../../../../etc/passwd"}},
      {{"Contents/abs", "/etc"}},
      // Lexically "Contents/x", but "here" is the bundle folder, so "here/.." is above it.
      {{"here", "."}, {"Contents/trick", "../here/../x"}},
      // Through a link into a deeper folder: "deep/../.." from Contents/Frameworks/deep climbs
      // three levels, not one.
      {{"Contents/d", "Frameworks/deep"}, {"Contents/trick", "d/../../../.."}},
      // A loop never resolves.
      {{"Contents/a", "b"}, {"Contents/b", "a"}},
  };
  for (const auto& links : outside) {
    // Names the last link, because helper links come first and the one that escapes through them
    // comes last.
    EXPECT_FALSE(checkLinksStayInside(withLinks(links))) << links.back().first;
  }
}

}  // namespace
