/*
 * Checks the installer helper's wire format in three layers: the JSON text of requests and
 * replies, the length-prefixed frame around such a text, and the reading and writing of frames on
 * a Unix socket. The encoding tests work on plain strings, while the socket tests share a fixture
 * that gives each test a new connected pair. Failures are compared by error code where the kind of
 * fault matters, so the wording of messages stays free to change.
 */
#include "shared/install/HelperProtocol.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace shared {
namespace {

using Code = HelperProtocolError::Code;

// The sample paths hold a space and double quotes, so the JSON escaping has to survive both
// directions. The literal strings further down also fix key order and spacing.
TEST(HelperProtocol, RequestsRoundTripThroughTheirJson) {
  for (const HelperRequest& request :
       {HelperRequest{InstallAppRequest{"/tmp/x y/Corvane.app"}}, HelperRequest{RemoveHelperRequest{"/a/\"q\"/I.app"}}}) {
    auto parsed = parseRequest(encodeRequest(request));
    ASSERT_TRUE(parsed) << parsed.error().message;
    EXPECT_EQ(*parsed, request);
  }
  EXPECT_EQ(encodeRequest(InstallAppRequest{"/p/A.app"}), R"({"method":"installApp","path":"/p/A.app"})");
  EXPECT_EQ(encodeReply(true), R"({"reply":true})");
  EXPECT_EQ(parseReply(encodeReply(false)), false);
  EXPECT_EQ(parseReply(encodeReply(true)), true);
}

TEST(HelperProtocol, BadRequestsAreRefusedWithTheirReason) {
  // A missing or non-text method counts as notJson, just like a body that does not parse, while a
  // missing, empty, relative, NUL-holding or non-text path is badPath. The last body is only
  // spaces and so is no JSON either, yet it must give tooLarge: the size is judged before the
  // parse.
  const struct {
    std::string body;
    Code code;
  } cases[] = {
      {"", Code::notJson},
      {"not json", Code::notJson},
      {"[1,2]", Code::notJson},
      {R"({"path":"/a"})", Code::notJson},
      {R"({"method":7,"path":"/a"})", Code::notJson},
      {R"({"method":"installApp"})", Code::badPath},
      {R"({"method":"installApp","path":""})", Code::badPath},
      {R"({"method":"installApp","path":"relative/A.app"})", Code::badPath},
      {R"({"method":"installApp","path":"/a\u0000b"})", Code::badPath},
      {R"({"method":"removeHelper","path":5})", Code::badPath},
      {R"({"method":"formatDisk","path":"/a"})", Code::unknownMethod},
      {std::string(kHelperMessageLimit + 1, ' '), Code::tooLarge},
  };
  for (const auto& c : cases) {
    auto parsed = parseRequest(c.body);
    ASSERT_FALSE(parsed) << c.body;
    EXPECT_EQ(parsed.error().code, c.code) << c.body;
  }
  // The reply has to be a JSON boolean; the number 1 is not taken as true.
  EXPECT_FALSE(parseReply(R"({"reply":1})"));
  EXPECT_FALSE(parseReply("{"));
}

TEST(HelperProtocol, FramesAreTakenOffABufferWholeOrNotAtAll) {
  const std::string one = encodeFrame("abc");
  // The explicit size 7 is needed because the literal starts with NUL bytes, where a plain C
  // string would end. The header is the body length, 3, in four bytes with the highest first.
  ASSERT_EQ(one, std::string("\0\0\0\3abc", 7));
  // An empty body still makes a frame of four header bytes, which the decoder must tell apart from
  // having no frame yet.
  const std::string two = one + encodeFrame("");
  auto first = decodeFrame(two);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->body, "abc");
  auto second = decodeFrame(std::string_view(two).substr((*first)->consumed));
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->body, "");
  // Cuts of 0 to 3 bytes end inside the header and cuts of 4 to 6 inside the body. Both give a
  // successful result holding no frame, which means more bytes are needed and is not an error.
  for (std::size_t cut = 0; cut < one.size(); ++cut) {
    auto partial = decodeFrame(std::string_view(one).substr(0, cut));
    ASSERT_TRUE(partial);
    EXPECT_FALSE(*partial) << cut;
  }
  // An oversized length is refused from its header alone, without waiting for the body.
  const std::string huge("\0\1\0\1", 4);
  // The header bytes 0, 1, 0, 1 stand for 65537, which has to be above the limit for this check to
  // hold.
  ASSERT_FALSE(decodeFrame(huge));
  EXPECT_EQ(decodeFrame(huge).error().code, Code::tooLarge);
  // A body of exactly the limit is still accepted; only one byte more is too large.
  auto limit = decodeFrame(encodeFrame(std::string(kHelperMessageLimit, 'x')));
  ASSERT_TRUE(limit && *limit);
}

struct SocketPair : ::testing::Test {
  // The value -1 marks a descriptor that is not open, and TearDown skips it.
  int fds[2] = {-1, -1};
  void SetUp() override { ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0); }
  void TearDown() override {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
  void closeWriter() {
    ::close(fds[0]);
    // Without this reset TearDown would close the same number a second time.
    fds[0] = -1;
  }
};

TEST_F(SocketPair, FramesTravelAndEndsOfStreamAreTold) {
  ASSERT_TRUE(writeFrame(fds[0], R"({"reply":true})"));
  ASSERT_TRUE(writeFrame(fds[0], ""));
  EXPECT_EQ(readFrame(fds[1]), R"({"reply":true})");
  EXPECT_EQ(readFrame(fds[1]), "");
  // The stream now ends between two frames, which is reported as closed and not as truncated.
  closeWriter();
  auto end = readFrame(fds[1]);
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().code, Code::closed);
}

TEST_F(SocketPair, CutFramesAndOversizedHeadersAreErrors) {
  // Keeps 7 of the 10 bytes: the header promises 6 body bytes and only "abc" follows.
  const std::string cut = encodeFrame("abcdef").substr(0, 7);
  ASSERT_EQ(::write(fds[0], cut.data(), cut.size()), static_cast<ssize_t>(cut.size()));
  // The end of the stream is what turns the short body into an error; with the writer open, the
  // reader would wait for the other three bytes.
  closeWriter();
  auto truncated = readFrame(fds[1]);
  ASSERT_FALSE(truncated);
  EXPECT_EQ(truncated.error().code, Code::truncated);

  int again[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, again), 0);
  // The header claims 4294967295 bytes and the writing end stays open, so the refusal has to come
  // from the header alone.
  ASSERT_EQ(::write(again[0], "\xff\xff\xff\xff", 4), 4);
  auto huge = readFrame(again[1]);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().code, Code::tooLarge);
  EXPECT_FALSE(writeFrame(again[0], std::string(kHelperMessageLimit + 1, 'x')));
  ::close(again[0]);
  ::close(again[1]);
}

TEST(HelperProtocol, SocketPathHangsOffThePrefix) {
  EXPECT_EQ(helperSocketPath(""), "/run/corvane/com.corvane.InstallerHelper.sock");
  EXPECT_EQ(helperSocketPath("/tmp/p"), "/tmp/p/run/corvane/com.corvane.InstallerHelper.sock");
  EXPECT_FALSE(connectToHelper("/nonexistent/socket"));
}

}  // namespace
}  // namespace shared
