/*
 * Checks that readRegularFile returns a regular file's bytes up to a limit and refuses larger
 * files, missing names and things such as fifos, sockets, devices and folders. Those reads go
 * through promptly, which runs them on another thread so that a blocked one shows as a failure.
 * The last test instead calls openRegularFile and readAtMost directly, with two reads on one
 * descriptor.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <chrono>
#include <future>
#include <string>

#include "ScratchFolder.h"
#include "platform/foundation/BoundedFile.h"

namespace platform::foundation {
namespace {

namespace fs = std::filesystem;
using Kind = BoundedFileError::Kind;
using namespace std::chrono_literals;

class BoundedFileTest : public testing::ScratchFolder {
 protected:
  fs::path write(const std::string& name, const std::string& bytes) {
    std::ofstream(folder_ / name, std::ios::binary) << bytes;
    return folder_ / name;
  }
  // Reads on another thread, so a read that blocks fails the test instead of hanging it: after
  // the wait a writer is opened to release the reader.
  static std::expected<std::string, BoundedFileError> promptly(const fs::path& path, std::size_t limit,
                                                               FinalLink link = FinalLink::refuse) {
    // Capturing by reference is sound because get below waits for the thread before the arguments
    // go out of scope.
    auto reading = std::async(std::launch::async, [&] { return readRegularFile(path, limit, link); });
    if (reading.wait_for(5s) != std::future_status::ready) {
      ADD_FAILURE() << path << " blocked the reader";
      // Opening a fifo for reading waits for a writer, so this open lets the reader go on.
      // O_NONBLOCK keeps this open from waiting in its turn.
      UniqueFd writer(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    }
    return reading.get();
  }
};

TEST_F(BoundedFileTest, ReadsARegularFileUpToItsBoundAndRefusesOneByteMore) {
  EXPECT_EQ(promptly(write("empty", ""), 4), "");
  EXPECT_EQ(promptly(write("four", "abcd"), 4), "abcd");
  // One byte over the limit is an error, not a result cut to four bytes.
  const auto five = promptly(write("five", "abcde"), 4);
  ASSERT_FALSE(five);
  EXPECT_EQ(five.error().kind, Kind::tooLarge);
}

TEST_F(BoundedFileTest, ReadsProcFilesThatReportNoSize) {
  struct stat st {};
  ASSERT_EQ(::stat("/proc/self/status", &st), 0);
  // The premise of the test: a reader that trusted st_size would return nothing here, so both the
  // content and the limit must go by the bytes read.
  ASSERT_EQ(st.st_size, 0);
  const auto status = promptly("/proc/self/status", 1 << 20);
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_NE(status->find("TracerPid:"), std::string::npos);
  EXPECT_EQ(promptly("/proc/self/status", 8).error().kind, Kind::tooLarge);
}

TEST_F(BoundedFileTest, AnythingButARegularFileIsRefusedWithoutBlocking) {
  const fs::path fifo = folder_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path socket = folder_ / "socket";
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The last byte stays zero from the initialisation above, so the path is terminated.
  std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  fs::create_directories(folder_ / "folder");
  const fs::path target = write("target", "linked");
  fs::create_symlink(target, folder_ / "link");
  fs::create_symlink(fifo, folder_ / "link to fifo");

  // The link mode decides the outcome where the last name is a link: "link" is refused here and
  // read under follow at the end of the test. A followed link to a fifo is still refused, for what
  // it leads to. In the last case a regular file stands where a folder is needed, and that counts
  // as missing.
  const struct {
    fs::path path;
    FinalLink link;
    Kind kind;
  } cases[] = {
      {fifo, FinalLink::refuse, Kind::notRegularFile},
      {fifo, FinalLink::follow, Kind::notRegularFile},
      {folder_ / "link to fifo", FinalLink::follow, Kind::notRegularFile},
      {socket, FinalLink::follow, Kind::notRegularFile},
      {folder_ / "folder", FinalLink::refuse, Kind::notRegularFile},
      {"/dev/zero", FinalLink::follow, Kind::notRegularFile},
      {folder_ / "link", FinalLink::refuse, Kind::notRegularFile},
      {folder_ / "missing", FinalLink::refuse, Kind::missing},
      {folder_ / "missing" / "below", FinalLink::refuse, Kind::missing},
      {target / "below", FinalLink::refuse, Kind::missing},
  };
  for (const auto& c : cases) {
    const auto read = promptly(c.path, 1 << 20, c.link);
    ASSERT_FALSE(read) << c.path;
    EXPECT_EQ(read.error().kind, c.kind) << c.path << ": " << read.error().text();
  }
  EXPECT_EQ(promptly(folder_ / "link", 64, FinalLink::follow), "linked");
}

TEST_F(BoundedFileTest, ReadAtMostStopsAtItsCountWhateverTheFileHolds) {
  auto fd = openRegularFile(write("long", std::string(100, 'x')));
  ASSERT_TRUE(fd);
  EXPECT_EQ(readAtMost(fd->get(), 10), std::string(10, 'x'));
  // The first call moved the descriptor's offset to 10, so 90 of the 100 bytes remain although
  // 1000 are allowed.
  EXPECT_EQ(readAtMost(fd->get(), 1000)->size(), 90u);
}

}  // namespace
}  // namespace platform::foundation
